/*
 * Finds, drives and photographs another program's window through Xlib, for tests that look at the
 * app from outside. All calls share one lazily opened display connection whose error handler
 * swallows X errors, so a vanished window shows up as an empty or false result. Callers first get
 * a window id by title and then pass it to the other functions. Pictures are packed RGB bytes,
 * which can be saved as PNG or examined for the moment a page first appears.
 */
#include "tests/e2e/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace testsupport::x11 {
namespace {

// A window may go away between finding it and asking about it: the request then fails (and says
// so by its result) instead of ending the test, as Xlib's default handler would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Opened once and kept for the life of the process. A failed open is kept too, as null, and each
// public function that needs the display checks for it.
Display* display() {
  static Display* d = [] {
    XSetErrorHandler(&ignore_x_error);
    return XOpenDisplay(nullptr);
  }();
  return d;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. A window without the first property
// still yields Success, but with null data, hence the second condition.
std::optional<std::string> title_of(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    std::string t(reinterpret_cast<char*>(data), n);
    XFree(data);
    return t;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return std::nullopt;
}

// Goes depth first and returns the first viewable match. With depth 2 it looks at the root's
// children and two levels below them, which reaches windows that a window manager has wrapped in a
// frame.
std::optional<Window> search(Display* d, Window parent, const std::string& title, int depth) {
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        title_of(d, children[i]) == title) {
      found = children[i];
    } else if (depth > 0) {
      found = search(d, children[i], title, depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<unsigned long> find_window(const std::string& title) {
  Display* d = display();
  if (!d) return std::nullopt;
  XSync(d, False);
  auto w = search(d, DefaultRootWindow(d), title, 2);
  if (!w) return std::nullopt;
  return *w;
}

// Sends the message a window manager sends for its close button, so the app decides what closing
// means. True says only that the event was sent, not that the app acted on it.
bool request_close(unsigned long window) {
  Display* d = display();
  if (!d) return false;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return sent;
}

bool focus(unsigned long window) {
  Display* d = display();
  if (!d) return false;
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

// Nullopt also covers a window that has no opacity set, which is drawn opaque; 0 is fully
// transparent.
std::optional<unsigned long> opacity(unsigned long window) {
  Display* d = display();
  if (!d) return std::nullopt;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
  if (XGetWindowProperty(d, window, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
          Success ||
      !data || n == 0) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands over 32-bit items as longs, which may be 64 bits wide, so only the low half counts.
  const unsigned long v = *reinterpret_cast<unsigned long*>(data) & 0xffffffffUL;
  XFree(data);
  return v;
}

std::optional<Picture> capture(unsigned long window) {
  Display* d = display();
  if (!d) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Picture p;
  p.width = a.width;
  p.height = a.height;
  p.rgb.reserve(static_cast<std::size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long px = XGetPixel(image, x, y);
      // The shifts expect red, green and blue in 8 bits each from the top down: 0x336699 gives
      // 0x33, 0x66, 0x99.
      p.rgb.push_back(static_cast<std::uint8_t>((px & image->red_mask) >> 16));
      p.rgb.push_back(static_cast<std::uint8_t>((px & image->green_mask) >> 8));
      p.rgb.push_back(static_cast<std::uint8_t>(px & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return p;
}

bool save_png(const Picture& picture, const std::string& path) {
  // The pixbuf borrows the picture's bytes without copying or freeing them, so the picture must
  // outlive it. Rows are packed, hence a stride of width times 3.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                               picture.width, picture.height, picture.width * 3,
                                               nullptr, nullptr);
  if (!pixbuf) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Takes pictures without pause until one has more than 8 colours, which counts as the page. If
// time runs out first, page stays empty and the counts remain.
FirstPaint watch_first_paint(const std::string& title, int seconds) {
  FirstPaint seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long window = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (window == 0) window = find_window(title).value_or(0);
    std::optional<Picture> shot;
    if (window != 0) shot = capture(window);
    if (!shot) {
      window = 0;  // not there yet, or gone again
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::set<std::uint32_t> colours;
    bool light = false;
    for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3) {
      // Nine colours settle the question, so the set stops growing there.
      if (colours.size() <= 8) {
        colours.insert(std::uint32_t{shot->rgb[i]} << 16 | std::uint32_t{shot->rgb[i + 1]} << 8 | shot->rgb[i + 2]);
      }
      light = light || shot->rgb[i] > 0x40 || shot->rgb[i + 1] > 0x40 || shot->rgb[i + 2] > 0x40;
    }
    if (colours.size() > 8) {
      seen.page = std::move(shot);
      return seen;
    }
    ++seen.before_page;
    // Adds one per picture with a light pixel, however many it has.
    seen.light_before_page += light;
  }
  return seen;
}

}  // namespace testsupport::x11
