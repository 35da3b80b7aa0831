#pragma once
// The terminal the installer runs in: whether a stream is one, and Ctrl-C for a program that ends
// its own work (stops its transfers, keeps what they wrote) instead of dying mid-write.
namespace platform {

// True when the file descriptor is a terminal.
bool is_terminal(int fd);

// From this call on, SIGINT, SIGTERM and SIGHUP (the terminal closed, the SSH connection
// dropped) set the interrupted flag instead of ending the process; a second SIGINT or SIGTERM
// ends it the default way, a repeated SIGHUP does not. Call on the main thread before any other
// thread starts, so that every thread inherits the same disposition.
void watch_interrupts();

// True once SIGINT, SIGTERM or SIGHUP arrived after watch_interrupts. Thread-safe.
bool interrupted();

}  // namespace platform
