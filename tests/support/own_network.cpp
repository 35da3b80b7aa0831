// qb-own-network: runs a test in a network namespace of its own, so that no other program's
// sockets (a listener, or any program's outgoing connection whose ephemeral port happens to be
// one of them) can hold the fixed ports the test binds.
//
//   qb-own-network [--reserve FIRST-LAST] -- COMMAND [ARG...]
//   qb-own-network --probe        (exit 0 when a namespace can be made here; else the reason)
//
// As root the namespace is made directly; otherwise inside a user namespace that maps only the
// caller's own user and group onto themselves, so the test keeps its ids (and gains no
// privilege: it is exec'd without capabilities). The namespace's loopback is brought up, and the
// reserved ports are taken out of its ephemeral range, so that not even the test's own client
// connections can land on them. Everything the command starts (a virtual X display included:
// start xvfb-run inside, since X11's abstract sockets are per network namespace) shares it. The
// namespace ends with the last process in it.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int fail(const std::string& what, int err) {
  std::fprintf(stderr, "qb-own-network: %s: %s\n", what.c_str(), std::strerror(err));
  return 125;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// A network namespace of our own: directly with the privilege for it, else in a user namespace
// of our own with the caller's ids mapped onto themselves.
int enter_namespace() {
  if (::unshare(CLONE_NEWNET) == 0) return 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return fail("cannot make a network namespace", errno);
  if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT) return fail("/proc/self/setgroups", errno);
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) {
    return fail("/proc/self/uid_map", errno);
  }
  if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return fail("/proc/self/gid_map", errno);
  }
  return 0;
}

// A new namespace's loopback interface is down until brought up.
int loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  const int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : fail("bringing up the loopback interface", err);
}

bool port_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dash && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: qb-own-network [--reserve FIRST-LAST] -- COMMAND [ARG...]\n"
                       "       qb-own-network --probe\n");
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reserve;
  bool probe = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--probe") {
      probe = true;
    } else if (a == "--reserve" && i + 1 < argc && port_range(argv[i + 1])) {
      reserve = argv[++i];
    } else if (a == "--") {
      ++i;
      break;
    } else {
      return usage();
    }
  }
  if (!probe && i >= argc) return usage();

  if (const int rc = enter_namespace(); rc != 0) return rc;
  if (const int rc = loopback_up(); rc != 0) return rc;
  if (!reserve.empty() && !write_file("/proc/sys/net/ipv4/ip_local_reserved_ports", reserve)) {
    return fail("reserving ports " + reserve, errno);
  }
  if (probe) return 0;
  ::execvp(argv[i], argv + i);
  return fail(std::string("cannot run ") + argv[i], errno);
}
