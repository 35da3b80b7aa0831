#pragma once
// A real window manager (openbox) on the test's X display ($DISPLAY, as xvfb-run sets it), and
// what a user does through it: closing a window from its title bar, bringing it back from the task
// bar. Kept apart from the tests: Xlib's macros clash with C++ names.
#include <chrono>
#include <optional>

namespace testsupport {

class WindowManager {
 public:
  // Starts openbox and waits (bounded) until it manages the screen; running() tells.
  WindowManager();
  ~WindowManager();  // stops it and waits for it
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

  // Returns once the window manager has handled every request and event sent to the X server
  // before the call (a request it answers, waited for with a bound); false on time-out.
  bool sync(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // EWMH requests, as a task bar or a title bar's close button sends them (source: the user).
  bool close(unsigned long window);
  bool activate(unsigned long window);
  // The window the window manager says has the focus (_NET_ACTIVE_WINDOW), if any.
  std::optional<unsigned long> active_window();
  // Whether the keyboard focus is in `window` or one of its children (X's own answer).
  bool has_focus(unsigned long window);

 private:
  int pid_ = -1;
  bool running_ = false;
};

}  // namespace testsupport
