/*
 * Starts openbox as a child process and talks to it over one Xlib connection that every call
 * shares. Requests travel as client messages to the root window. What the manager has done is read
 * back from properties on the root and client windows, or asked of the X server itself. A sent
 * request is only queued for the manager, so a caller runs sync() or polls before relying on its
 * effect. Without a display, each query gives its empty result and each request false.
 */
#include "tests/support/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/eventually.h"

namespace testsupport {
namespace {

// Opened on the first call and kept until the process ends; a failed open is remembered too, so
// later calls return null without another try.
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
  // With XA_WINDOW as the required type, a property of another type comes back with no items and
  // fails the n == 1 test.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1 && format == 32) {
    // Xlib hands over format 32 items as C longs, even where a long has 64 bits, so the buffer is
    // read as unsigned long and not as a 32-bit integer.
    out = *reinterpret_cast<unsigned long*>(data);
  }
  // Xlib can allocate a buffer even for an empty value, so freeing depends on the pointer alone
  // and not on the test above.
  if (data) XFree(data);
  return out;
}

// Goes by the returned type, which is None only when the property does not exist; a property with
// an empty value still counts as present.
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
  // The event reaches clients that selected either mask on the root, as a window manager does. A
  // nonzero status means the event was sent, not that the manager acted on it.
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
  // If exec fails, _exit ends the child without running the exit handlers and stdio flushes it
  // copied from the parent. The parent then notices only by the wait below running out.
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
                   // The root property names a window, and that window must name itself: if the
                   // root says 0x400003, 0x400003 must say 0x400003 too. A missing second property
                   // compares unequal, so the wait goes on.
                   return check && window_property(d, *check, "_NET_SUPPORTING_WM_CHECK") == check;
                 },
                 std::chrono::seconds(20)) &&
             sync();
}

WindowManager::~WindowManager() {
  // The shared connection stays open after this object, so the server would keep the panel on the
  // screen unless it is destroyed here.
  if (panel_ != 0 && display()) {
    XDestroyWindow(display(), panel_);
    XSync(display(), False);
  }
  // pid_ is -1 when nothing was started, and kill(-1) would signal every process the user may
  // signal. The waitpid reaps the child, so no zombie remains.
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
  // The bound is checked between rounds only, so a last round of up to 500 ms can run past it. A
  // bound of zero sends nothing and returns false.
  while (!answered && std::chrono::steady_clock::now() < until) {
    XSetWindowAttributes attrs{};
    // Each round uses a new window, so a property found on it can only answer this round's
    // request. It is never mapped, so it does not turn up as a client.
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
  // This message carries the timestamp first and the source second; _NET_ACTIVE_WINDOW below has
  // them the other way round.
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
  // A manager may publish None when no window is active; that becomes nullopt, the same as a
  // missing property.
  if (w && *w == None) return std::nullopt;
  return w;
}

bool WindowManager::has_focus(unsigned long window) {
  Display* d = display();
  if (!d) return false;
  Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  // Climbs from the focused window towards the root, since a toolkit may give the focus to a child
  // of its top-level window. None and PointerRoot are special focus values, not windows, and must
  // not reach XQueryTree.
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

namespace {

// A list of windows the manager publishes on the root window (_NET_CLIENT_LIST and its stacking
// form), in its order.
std::vector<Window> root_window_list(Display* d, const char* name) {
  std::vector<Window> list;
  XSync(d, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 1024 windows are read; a missing property leaves
  // the list empty.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1024, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<const Window*>(data);
    list.assign(windows, windows + n);
  }
  if (data) XFree(data);
  return list;
}

}  // namespace

std::vector<unsigned long> WindowManager::stacking_order() {
  Display* d = display();
  if (!d) return {};
  const auto order = root_window_list(d, "_NET_CLIENT_LIST_STACKING");
  return {order.begin(), order.end()};
}

// Compares the exact bytes of _NET_WM_NAME, so a window with only the older WM_NAME is not found.
// With equal titles the first in the manager's list wins. The read stops at 256 units of 4 bytes,
// so a title over 1024 bytes cannot match.
std::optional<unsigned long> WindowManager::client_titled(const std::string& title) {
  Display* d = display();
  if (!d) return std::nullopt;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (const Window client : root_window_list(d, "_NET_CLIENT_LIST")) {
    Atom type;
    int format;
    unsigned long len = 0, after = 0;
    unsigned char* name = nullptr;
    const bool named = XGetWindowProperty(d, client, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, utf8, &type,
                                          &format, &len, &after, &name) == Success &&
                       name && std::string(reinterpret_cast<char*>(name), len) == title;
    if (name) XFree(name);
    if (named) return client;
  }
  return std::nullopt;
}

// Works once per object: panel_ stays set even when the wait at the end fails, so a second call
// returns false. On a 1280x800 screen, a height of 40 puts the panel at y 760 with a strut of 40
// spanning x 0 to 1279, and the wait ends when the work area's bottom is 760.
bool WindowManager::reserve_bottom(int height) {
  Display* d = display();
  if (!d || panel_ != 0) return false;
  const int screen_w = DisplayWidth(d, DefaultScreen(d));
  const int screen_h = DisplayHeight(d, DefaultScreen(d));
  XSetWindowAttributes attrs{};
  const Window panel = XCreateWindow(d, DefaultRootWindow(d), 0, screen_h - height, screen_w, height, 0,
                                     CopyFromParent, InputOutput, CopyFromParent, 0, &attrs);
  panel_ = panel;
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the start and end of each along its edge.
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_w - 1};
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  // The older form of the strut is just the four widths, so it takes the first four values of the
  // same array.
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  // Mapped only after the type and struts are set, so the manager finds them when it first takes
  // on the window.
  XMapWindow(d, panel);
  XSync(d, False);
  return eventually([&] {
    auto area = work_area();
    return area && area->bottom() == screen_h - height;
  });
}

std::optional<ScreenRect> WindowManager::work_area() {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<ScreenRect> out;
  // The property holds four numbers per desktop; reading four units from offset 0 yields the first
  // desktop's x, y, width and height.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 4 && format == 32) {
    const auto* v = reinterpret_cast<const long*>(data);
    out = ScreenRect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }
  if (data) XFree(data);
  return out;
}

std::optional<ScreenRect> WindowManager::client_rect(unsigned long window) {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  // The position in the attributes is relative to the parent, which is the frame once the manager
  // has reparented the window. Translating the window's own origin gives screen coordinates: a
  // client at (1, 20) in a borderless frame at (100, 50) gives (101, 70).
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return ScreenRect{x, y, a.width, a.height};
}

std::optional<ScreenRect> WindowManager::outer_frame(unsigned long window) {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  // Up to the window whose parent is the root: the manager's frame (the client itself without one).
  Window w = window;
  for (;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    // The parent is None only when the window passed in is the root itself.
    if (parent == root || parent == None) break;
    w = parent;
  }
  Window root = None;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  // The position is relative to the parent, here the root, so it needs no translation. A width of
  // 400 with a border of 1 is reported as 402.
  if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  // X's position is the border's outer corner; its size leaves the border out.
  return ScreenRect{x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
}

bool WindowManager::has_state(unsigned long window, const char* state) {
  Display* d = display();
  if (!d) return false;
  XSync(d, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // States are compared as atoms; a name nobody has used yet gets a new atom, which simply matches
  // nothing.
  const Atom wanted = XInternAtom(d, state, False);
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format,
                         &n, &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

std::optional<SizeLimits> WindowManager::size_limits(unsigned long window) {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  XSizeHints hints{};
  long supplied = 0;
  // A window without the property gives nullopt, unlike one whose hints set no limits, which gives
  // all zeros.
  if (!XGetWMNormalHints(d, window, &hints, &supplied)) return std::nullopt;
  SizeLimits out;
  // Only fields whose flag is set count. A client that sets just a minimum of 300x200 gives {300,
  // 200, 0, 0}; the maximum is filled in separately so that it leaves the minimum alone.
  if (hints.flags & PMinSize) out = {hints.min_width, hints.min_height, 0, 0};
  if (hints.flags & PMaxSize) {
    out.max_width = hints.max_width;
    out.max_height = hints.max_height;
  }
  return out;
}

}  // namespace testsupport
