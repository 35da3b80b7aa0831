#pragma once
// A real window manager (openbox) on the test's X display ($DISPLAY, as xvfb-run sets it), and
// what a user does through it: closing a window from its title bar, bringing it back from the task
// bar. Kept apart from the tests: Xlib's macros clash with C++ names.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A rectangle on the screen, in X's pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool contains(const ScreenRect& r) const {
    return r.x >= x && r.y >= y && r.right() <= right() && r.bottom() <= bottom();
  }
  bool operator==(const ScreenRect&) const = default;
};

// The sizes a client asks its window to keep (WM_NORMAL_HINTS); 0 where it asks none.
struct SizeLimits {
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool operator==(const SizeLimits&) const = default;
};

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

  // The client windows the manager lists, bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<unsigned long> stacking_order();
  // The client window the manager lists (_NET_CLIENT_LIST) under the title `title`, if any.
  std::optional<unsigned long> client_titled(const std::string& title);
  // Keeps `height` pixels along the bottom of the screen for itself, as a task bar does (a dock
  // window with a strut), while this object lives; true once the work area leaves them out.
  bool reserve_bottom(int height);
  // The work area the manager publishes (_NET_WORKAREA, first desktop).
  std::optional<ScreenRect> work_area();
  // What X holds for a client window: its own rectangle on the screen, and the rectangle of the
  // outermost window holding it (the manager's frame, its X border included).
  std::optional<ScreenRect> client_rect(unsigned long window);
  std::optional<ScreenRect> outer_frame(unsigned long window);
  // Whether the manager lists `state` (such as "_NET_WM_STATE_ABOVE") in the window's
  // _NET_WM_STATE.
  bool has_state(unsigned long window, const char* state);
  std::optional<SizeLimits> size_limits(unsigned long window);

 private:
  int pid_ = -1;
  bool running_ = false;
  unsigned long panel_ = 0;
};

}  // namespace testsupport
