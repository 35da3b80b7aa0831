// Build tool: decodes a PNG into raw RGBA rows (top to bottom) so the app can carry its window
// icon as static pixels. Usage: icon_pixels <in.png> <out.rgba> <width> <height>; fails unless
// the image has exactly that size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: icon_pixels <in.png> <out.rgba> <width> <height>\n");
    return 2;
  }
  const int want_w = std::atoi(argv[3]);
  const int want_h = std::atoi(argv[4]);
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!image) {
    std::fprintf(stderr, "icon_pixels: %s: %s\n", argv[1], error ? error->message : "unreadable");
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  g_object_unref(image);
  const int w = gdk_pixbuf_get_width(rgba);
  const int h = gdk_pixbuf_get_height(rgba);
  if (w != want_w || h != want_h || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    std::fprintf(stderr, "icon_pixels: %s is %dx%d, not %dx%d\n", argv[1], w, h, want_w, want_h);
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  for (int y = 0; y < h; ++y) {
    out.write(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride), w * 4);
  }
  g_object_unref(rgba);
  out.close();
  if (!out) {
    std::fprintf(stderr, "icon_pixels: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
