#include "tests/support/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/eventually.h"

namespace testsupport {
namespace {

Display* display() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

std::optional<unsigned long> window_property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1 && format == 32) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return out;
}

bool has_property(Display* d, Window w, const char* name) {
  Atom type = None;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4, False, AnyPropertyType, &type,
                                        &format, &n, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

// A client message to the root window, as EWMH has clients ask the window manager.
bool send_to_root(Display* d, Window about, const char* message, long l0, long l1) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = about;
  e.xclient.message_type = XInternAtom(d, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  return sent != 0;
}

constexpr long kSourceUser = 2;  // EWMH source indication: a pager or task bar, for the user

}  // namespace

WindowManager::WindowManager() {
  Display* d = display();
  if (!d || ::access("/usr/bin/openbox", X_OK) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // Managing once the check window is up (EWMH), and answering requests.
  running_ = eventually(
                 [&] {
                   XSync(d, False);
                   auto check = window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
                   return check && window_property(d, *check, "_NET_SUPPORTING_WM_CHECK") == check;
                 },
                 std::chrono::seconds(20)) &&
             sync();
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool WindowManager::sync(std::chrono::milliseconds bound) {
  Display* d = display();
  if (!d) return false;
  // The window manager answers a frame-extents request by setting a property on the window; it
  // handles what reaches it in order, so everything sent before has been handled by then.
  // While it starts up it drops such requests, so an unanswered one is sent again.
  const auto until = std::chrono::steady_clock::now() + bound;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    XSetWindowAttributes attrs{};
    const Window probe = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, 0, &attrs);
    send_to_root(d, probe, "_NET_REQUEST_FRAME_EXTENTS", 0, 0);
    answered = eventually(
        [&] {
          XSync(d, False);
          return has_property(d, probe, "_NET_FRAME_EXTENTS");
        },
        std::chrono::milliseconds(500));
    XDestroyWindow(d, probe);
    XSync(d, False);
  }
  return answered;
}

bool WindowManager::close(unsigned long window) {
  Display* d = display();
  return d && send_to_root(d, window, "_NET_CLOSE_WINDOW", CurrentTime, kSourceUser);
}

bool WindowManager::activate(unsigned long window) {
  Display* d = display();
  return d && send_to_root(d, window, "_NET_ACTIVE_WINDOW", kSourceUser, CurrentTime);
}

std::optional<unsigned long> WindowManager::active_window() {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  auto w = window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  if (w && *w == None) return std::nullopt;
  return w;
}

bool WindowManager::has_focus(unsigned long window) {
  Display* d = display();
  if (!d) return false;
  Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  while (w != None && w != PointerRoot) {
    if (w == window) return true;
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

}  // namespace testsupport
