#include "platform/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text/media_type.h"
#include "platform/shell/gtk/x11_focus.h"
#include "platform/shell/gtk_backend.h"
#include "platform/shell/web_engine.h"

namespace platform::shell::gtk {
namespace {

constexpr int kResponseOk = 1;
constexpr int kResponseCancel = 2;
constexpr const char* kWindowKey = "qb-shell-window";
constexpr const char* kDownloadFailedKey = "qb-shell-download-failed";
constexpr const char* kDialogKey = "qb-shell-dialog-key";
// The script world the shell runs its own questions to the page in.
constexpr const char* kShellScriptWorld = "qb-shell";
// How long a navigation waits for the page to say whether it embeds that address.
constexpr guint kEmbeddedProbeBoundMs = 3000;
// Body of a function of `url`: true when an element of the page, or of a frame of it that it can
// read, embeds exactly that address.
constexpr const char* kEmbeddedProbe = R"js(
const embeds = (doc, depth) => {
  for (const el of doc.querySelectorAll('iframe, frame, object, embed')) {
    const address = el.src || el.data || '';
    if (address === url || (url === 'about:srcdoc' && el.hasAttribute('srcdoc'))) return true;
    let inner = null;
    try { inner = el.contentDocument; } catch (e) {}
    if (inner && depth < 16 && embeds(inner, depth + 1)) return true;
  }
  return false;
};
return embeds(document, 0);
)js";

int points(double v) { return static_cast<int>(std::lround(v)); }

// The web view takes the bare type of an asset: no charset parameter.
std::string mime_for(std::string_view path) { return std::string(base::media_type_essence(base::content_type_for(path))); }

struct AssetTable {
  std::map<std::string, std::string, std::less<>> files;
  std::string csp;  // sent with every asset when not empty
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<const AssetTable*>(data);
  const auto& assets = table.files;
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  if (it == assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The table lives as long as the scheme registration, so the bytes are used in place.
  GBytes* bytes = g_bytes_new_static(it->second.data(), it->second.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
  const std::string mime = mime_for(path);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!table.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", table.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Whether a GPU can draw for the web engine: a DRM render node this process may open, and Mesa not
// told to draw in software. Without one WebKit composites with Mesa's software renderer, whose web
// process crashed (SIGILL in WebKit, swrast threads beside it) in repeated installs and burned
// several cores while the installer's backdrop animated; such windows draw without compositing.
bool hardware_acceleration_available() {
  static const bool available = [] {
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (software && *software && std::string_view(software) != "0") return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
  }();
  return available;
}

// The window's own background in the page's colour, so its first paint (before the web view has
// drawn a frame) is that colour rather than the theme's.
void paint_background(GtkWidget* window, std::uint32_t rgba) {
  // Whole numbers only: GTK runs under the user's locale, whose decimal mark CSS would not read.
  const unsigned alpha = (rgba & 0xff) * 1000 / 255;
  char css[112];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %u.%03u); background-image: none; }",
                (rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, alpha / 1000, alpha % 1000);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

std::optional<std::filesystem::path> destination_path(const char* destination) {
  if (!destination || !*destination) return std::nullopt;
  std::string text = destination;
  if (text.rfind("file://", 0) == 0) {
    gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
    if (!file) return std::nullopt;
    std::filesystem::path path(file);
    g_free(file);
    return path;
  }
  return std::filesystem::path(text);
}

}  // namespace

bool display_named() { return shell::display_named(); }

// ---- Window ---------------------------------------------------------------------------------

class GtkShellWindow : public Window {
 public:
  GtkShellWindow(GtkShellApp& app, WindowOptions& options) : Window(app, options.label, options) {}
  ~GtkShellWindow() override { destroy_widgets(); }

  void build(const WindowOptions& o, WebKitWebContext* context) {
    WebKitSettings* settings = webkit_settings_new();
    if (!hardware_acceleration_available()) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!o.preferences.features_set().empty()) {
      WebKitFeatureList* list = webkit_settings_get_all_features();
      const gsize n = list ? webkit_feature_list_get_length(list) : 0;
      for (const auto& [key, enabled] : o.preferences.features_set()) {
        for (gsize i = 0; i < n; ++i) {
          WebKitFeature* feature = webkit_feature_list_get(list, i);
          const char* id = webkit_feature_get_identifier(feature);
          if (id && key == id) {
            webkit_settings_set_feature_enabled(settings, feature, enabled);
            break;
          }
        }
      }
      if (list) webkit_feature_list_unref(list);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const PageCommandsConfig& api = app().config().page_commands;
    if (!api.global_name.empty()) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
      g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                       G_CALLBACK(&GtkShellWindow::on_page_call), this);
      // Only the program's own pages get the object; the native side checks the page again.
      const std::string script =
          "if (location.protocol === \"" + std::string(kAssetScheme) + ":\") {\n" +
          page_commands_script(api,
                          "(function () { var h = window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers." +
                              std::string(kChannel) +
                              "; return function (t) { return h ? h.postMessage(t) : Promise.reject(\"no channel\"); }; })()") +
          "}\n";
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    content_ = content;
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                         settings, "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    if (o.background_rgba) {
      const std::uint32_t c = *o.background_rgba;
      GdkRGBA rgba{((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                   (c & 0xff) / 255.0};
      webkit_web_view_set_background_color(view_, &rgba);
    }
    size_ = o.inner_size;
    min_size_ = o.min_inner_size;
    resizable_ = o.resizable;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (o.background_rgba) paint_background(window_, *o.background_rgba);
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), points(o.inner_size.width),
                                points(o.inner_size.height));
    if (o.min_inner_size) {
      GdkGeometry geometry{};
      geometry.min_width = points(o.min_inner_size->width);
      geometry.min_height = points(o.min_inner_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), o.resizable);
    if (o.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    activation_ = watch_activation_requests(window_, &GtkShellWindow::on_activation_request, this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroyed), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);
    gtk_widget_add_events(window_, GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(&GtkShellWindow::on_property), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);

    gtk_widget_show(GTK_WIDGET(view_));
    if (o.visible) {
      gtk_widget_show(window_);
      if (o.focused) gtk_window_present(GTK_WINDOW(window_));
    }
    if (!o.url.empty()) webkit_web_view_load_uri(view_, o.url.c_str());
  }

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // A download of this window's web view has started.
  void download_started(WebKitDownload* download) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::requested;
    event.url = request_uri(webkit_download_get_request(download));
    if (!deliver_download(event)) {
      webkit_download_cancel(download);
      return;
    }
    // The download may outlive the window; its signals reach the window only while it exists.
    auto* weak = new std::weak_ptr<Window>(weak_from_this());
    g_signal_connect_data(
        download, "failed",
        G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
          g_object_set_data(G_OBJECT(d), kDownloadFailedKey, GINT_TO_POINTER(1));
        }),
        nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        download, "finished", G_CALLBACK(&GtkShellWindow::on_download_finished), weak,
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); },
        GConnectFlags(0));
  }

 protected:
  base::Status show_impl() override {
    gtk_widget_show(window_);
    return base::ok_status();
  }
  base::Status hide_impl() override {
    gtk_widget_hide(window_);
    return base::ok_status();
  }
  base::Status focus_impl() override {
    gtk_window_present(GTK_WINDOW(window_));
    return base::ok_status();
  }
  base::Status set_parked_impl(bool parked) override {
    // Opacity and input shape only: the window stays mapped, so WebKit keeps the page visible.
    parked_ = parked;
    gtk_widget_set_opacity(window_, parked ? 0.0 : 1.0);
    // A window manager hands the focus back to the last window that took it once the focus is
    // given up; a parked window does not take it, so it stays parked until the user asks for it.
    gtk_window_set_accept_focus(GTK_WINDOW(window_), !parked);
    if (parked) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, empty);
      cairo_region_destroy(empty);
      // Typing must not reach a page nobody sees; focusing the window again un-parks it.
      give_up_keyboard_focus(window_);
    } else {
      gtk_widget_input_shape_combine_region(window_, nullptr);
    }
    return base::ok_status();
  }
  base::Status load_url_impl(const std::string& url) override {
    webkit_web_view_load_uri(view_, url.c_str());
    return base::ok_status();
  }
  bool remove_injected_scripts_impl() override {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    if (!content) return false;
    webkit_user_content_manager_remove_all_scripts(content);
    return true;
  }
  bool disable_occlusion_detection_impl() override { return false; }
  void destroy_impl() override { destroy_widgets(); }

  // The view keeps the address of the page whose process ended; loading it starts a new one.
  base::Status reload_page_impl() override {
    const std::string uri = uri_of_view();
    if (uri.empty()) return base::err("the window showed no page");
    own_load_ = uri;
    webkit_web_view_load_uri(view_, uri.c_str());
    return base::ok_status();
  }
  base::Status show_plain_page_impl(const std::string& html) override {
    own_load_ = "about:blank";
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    return base::ok_status();
  }

  base::Status set_title_impl(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return base::ok_status();
  }
  base::Status set_size_impl(Size size) override {
    size_ = size;
    if (resizable_) hold_size_until_reached();
    apply_size_hints();
    gtk_window_resize(GTK_WINDOW(window_), points(size.width), points(size.height));
    return base::ok_status();
  }
  base::Status set_min_size_impl(std::optional<Size> size) override {
    min_size_ = size;
    apply_size_hints();
    return base::ok_status();
  }
  base::Status set_resizable_impl(bool resizable) override {
    resizable_ = resizable;
    apply_size_hints();
    return base::ok_status();
  }
  base::Status set_always_on_top_impl(bool on_top) override {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return base::ok_status();
  }
  base::Status set_decorations_impl(bool decorated) override {
    gtk_window_set_decorated(GTK_WINDOW(window_), decorated);
    return base::ok_status();
  }
  base::Status set_position_impl(PhysicalPosition p, Anchor anchor) override {
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    if (anchor == Anchor::top_left) {
      corner_.reset();
      gtk_window_move(GTK_WINDOW(window_), p.x / scale, p.y / scale);
      return base::ok_status();
    }
    corner_ = PinnedCorner{p.x / scale + points(size_.width), p.y / scale + points(size_.height), {}};
    place_at_corner();
    return base::ok_status();
  }
  base::Status center_impl() override {
    corner_.reset();
    GdkMonitor* monitor = monitor_of_window();
    if (!monitor) return base::ok_status();
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // The size just asked for counts even when the window system has not applied it yet.
    w = std::max(w, points(size_.width));
    h = std::max(h, points(size_.height));
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return base::ok_status();
  }
  base::Status minimize_impl() override {
    gtk_window_iconify(GTK_WINDOW(window_));
    return base::ok_status();
  }
  base::Status toggle_maximize_impl() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return base::ok_status();
  }
  base::Status start_dragging_impl() override {
    if (!press_) return base::err("no mouse button is held on the window");
    corner_.reset();  // where the user drags it, it stays
    gtk_window_begin_move_drag(GTK_WINDOW(window_), press_->button, press_->x, press_->y, press_->time);
    press_.reset();
    return base::ok_status();
  }
  base::Result<std::optional<Monitor>> current_monitor_impl() override {
    GdkMonitor* monitor = monitor_of_window();
    if (!monitor) return std::optional<Monitor>();
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return std::optional<Monitor>(Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                                          static_cast<double>(scale)});
  }
  void page_event_impl(const std::string& event, const nlohmann::json& payload) override {
    if (!view_ || !own_page()) return;
    const std::string script = page_event_script(app().config().page_commands, event, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  static std::string request_uri(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
  }

  bool own_page() const { return view_ && is_asset_url(uri_of_view()); }
  std::string uri_of_view() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

  GdkMonitor* monitor_of_window() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  // What the window manager's frame adds on each side, in logical pixels; zeros without a frame.
  struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
  };
  FrameExtents frame_extents() const {
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return {};
    GdkRectangle frame;
    gdk_window_get_frame_extents(native, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(native, &x, &y);
    const int w = gdk_window_get_width(native);
    const int h = gdk_window_get_height(native);
    return {std::max(0, x - frame.x), std::max(0, frame.x + frame.width - x - w), std::max(0, y - frame.y),
            std::max(0, frame.y + frame.height - y - h)};
  }

  // Places the frame's top-left so that the frame's bottom-right lands on the pinned corner, with
  // the size last set and the frame the window manager draws now. A frame that changes later
  // (decorations dropped or restored, a border kept) places it again; a window manager that puts
  // it elsewhere is not fought: each frame and size is tried once.
  void place_at_corner() {
    const FrameExtents e = frame_extents();
    const int w = points(size_.width);
    const int h = points(size_.height);
    corner_->placed_for = {e, w, h};
    gtk_window_move(GTK_WINDOW(window_), corner_->x - w - e.left - e.right, corner_->y - h - e.top - e.bottom);
  }
  void frame_may_have_changed() {
    if (!corner_) return;
    const PlacedFor now{frame_extents(), points(size_.width), points(size_.height)};
    if (!(now == corner_->placed_for)) place_at_corner();
  }
  static gboolean on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->holding_size() && event->configure.width == points(self->size_.width) &&
        event->configure.height == points(self->size_.height)) {
      self->stop_holding_size();
    }
    self->frame_may_have_changed();
    return FALSE;
  }

  // A resizable window asked for a new size is held at it (equal minimum and maximum) until the
  // window system reports it. GTK forgets the size it was asked for once it has sent the request;
  // a report of an older size that crosses it (the window manager applying the new minimum to
  // the old size, say) is then taken as the window's size, and GTK asks for that size again. The
  // hold keeps every request GTK makes, and what the window manager allows, at the size asked
  // for. A window manager that will not give that size gets the window back resizable after a
  // while, at whatever size it chose.
  // The hold lasts as long as its timer.
  bool holding_size() const { return hold_timer_ != 0; }
  void hold_size_until_reached() {
    (void)drop_hold_timer();
    hold_timer_ = g_timeout_add_seconds(
        kSizeHoldSeconds,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShellWindow*>(data);
          self->hold_timer_ = 0;
          self->apply_size_hints();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void stop_holding_size() {
    if (drop_hold_timer()) apply_size_hints();
  }
  bool drop_hold_timer() {
    if (hold_timer_ == 0) return false;
    g_source_remove(hold_timer_);
    hold_timer_ = 0;
    return true;
  }
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
    if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
      static_cast<GtkShellWindow*>(self)->frame_may_have_changed();
    }
    return FALSE;
  }

  // A window that is not resizable, or is held at a size, is pinned by equal minimum and maximum
  // sizes: GTK's own non-resizable mode would shrink it to what the web view asks for.
  void apply_size_hints() {
    GdkGeometry geometry{};
    int mask = 0;
    if (!resizable_ || holding_size()) {
      geometry.min_width = geometry.max_width = points(size_.width);
      geometry.min_height = geometry.max_height = points(size_.height);
      mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (min_size_) {
      geometry.min_width = points(min_size_->width);
      geometry.min_height = points(min_size_->height);
      mask = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GdkWindowHints(mask));
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      w->press_ = Press{static_cast<int>(event->button), static_cast<int>(event->x_root),
                        static_cast<int>(event->y_root), event->time};
    }
    return FALSE;
  }

  // A call from the page. Only the program's own page is heard; the answer goes back as the
  // envelope text, on the main thread.
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->closed() || !self->own_page() || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "page commands are taken only from the program's own pages");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string envelope = text ? text : "";
    g_free(text);
    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      }
    };
    auto pending = std::shared_ptr<Pending>(
        new Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    std::weak_ptr<App> app = self->app().weak_from_this();
    self->deliver_page_call(envelope, [app, pending](PageAnswer answer) {
      auto strong = app.lock();
      if (!strong) return;
      auto text = page_answer_text(answer);
      strong->post([pending, text] {
        JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      });
    });
    return TRUE;
  }

  void destroy_widgets() {
    GtkWidget* window = let_go_of_widgets();
    if (window) gtk_widget_destroy(window);
  }

  // Stops hearing from the widgets and forgets them; the top-level window, for the caller to
  // destroy when it is not being destroyed already.
  GtkWidget* let_go_of_widgets() {
    (void)drop_hold_timer();
    unwatch_activation_requests(activation_);
    activation_ = nullptr;
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, this);
      content_ = nullptr;
    }
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
      view_ = nullptr;
    }
    GtkWidget* window = window_;
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      window_ = nullptr;
    }
    return window;
  }

  // The top-level window is being destroyed by someone else than this window (the window system
  // reported its X window gone, and GTK destroys the widget): the widgets must not be used past
  // this point, so the window closes.
  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    auto self_ref = self->shared_from_this();
    (void)self->let_go_of_widgets();
    self->deliver_destroyed();
  }

  // The user picked the window in the task bar: a parked window cannot take the focus that would
  // tell it so, so the request is passed on as the user asking for the app again.
  static void on_activation_request(void* data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->parked_ && !self->closed()) self->deliver_reopen();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    auto self_ref = self->shared_from_this();
    PageEndReason reason = PageEndReason::crashed;
    if (why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) reason = PageEndReason::out_of_memory;
    if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) reason = PageEndReason::ended_by_shell;
    self->deliver_page_end(reason);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->deliver_close_request();
    return TRUE;  // the shell destroys the window itself when the close is not prevented
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->deliver_focus(true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->deliver_focus(false);
    return FALSE;
  }

  // WebKitGTK asks about the loads of frames the page embeds too, and tells which frame a load is
  // for only once its response arrives; by then the request has gone out, and a main-frame load
  // that has started has already cut the page's running requests. So every navigation is judged
  // before it starts:
  //  - one the user started (a gesture, a clicked link, a sent form) is asked at once;
  //  - any other (a script or a meta refresh, the shell's own loads, a frame's src) is asked unless
  //    the page shows it embeds a frame with that address, which then loads unasked (see
  //    judge_unless_embedded);
  //  - a redirect hop goes on: its navigation was judged, and its answer is below.
  // A main-frame answer whose address was not asked (the end of a redirect chain, a frame address
  // the page also navigated to) is asked there. A scheme the web view cannot load is refused
  // without asking when nobody clicked for it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    auto self_ref = self->shared_from_this();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const std::string url = request_uri(webkit_response_policy_decision_get_request(response));
      std::vector<std::string> asked;
      asked.swap(self->asked_main_);
      if (std::find(asked.begin(), asked.end(), url) != asked.end()) return FALSE;
      if (self->decide_navigation(url)) return FALSE;  // WebKit's own handling goes on
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url = request_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->decide_new_window(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The shell's own load after the page ended: the page the window showed, or the plain page.
    if (!self->own_load_.empty() && url == self->own_load_) {
      self->own_load_.clear();
      self->settle_navigation(decision, url, /*embedded=*/false);
      return TRUE;
    }
    if (user_started(action)) {
      self->settle_navigation(decision, url, /*embedded=*/false);
      return TRUE;
    }
    // The web view cannot show such an address, so it never loads here; the handler still judges
    // it as it would a clicked one (a mail address goes to the mail program).
    if (!loadable_scheme(url)) {
      if (!self->closed()) (void)self->decide_navigation(url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (webkit_navigation_action_is_redirect(action)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    self->judge_unless_embedded(decision, url);
    return TRUE;
  }

  // A page script opening a window (window.open) asks here rather than through a new-window
  // decision. No window is made: the handler hears of it and the script gets none.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    auto self_ref = self->shared_from_this();
    self->decide_new_window(request_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  // Uses or ignores a held navigation: a frame the page embeds loads; anything else is the
  // window's own navigation and goes to the handler.
  void settle_navigation(WebKitPolicyDecision* decision, const std::string& url, bool embedded) {
    if (closed()) {
      webkit_policy_decision_ignore(decision);
    } else if (embedded) {
      webkit_policy_decision_use(decision);
    } else if (decide_navigation(url)) {
      asked_main_.push_back(url);
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
  }

  // A navigation nobody clicked for, held while the page is asked (in a script world of the
  // shell's own, which the page's scripts cannot reach) whether it embeds a frame, object or
  // embed element with that address, in itself or in the frames it can read. A frame that the
  // page cannot read (another origin) is not looked into: its own navigations are taken for the
  // window's. Settled by the answer, or as the window's own navigation when none comes in time.
  void judge_unless_embedded(WebKitPolicyDecision* decision, const std::string& url) {
    struct Held {
      std::weak_ptr<Window> window;
      WebKitPolicyDecision* decision;
      std::string url;
      bool settled = false;
      guint timer = 0;
      ~Held() { g_object_unref(decision); }
      void settle(bool embedded) {
        if (settled) return;
        settled = true;
        auto w = window.lock();
        if (!w) {
          webkit_policy_decision_ignore(decision);
          return;
        }
        static_cast<GtkShellWindow&>(*w).settle_navigation(decision, url, embedded);
      }
    };
    using Shared = std::shared_ptr<Held>;
    auto held = std::make_shared<Held>();
    held->window = weak_from_this();
    held->decision = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    held->url = url;

    held->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kEmbeddedProbeBoundMs,
        [](gpointer data) -> gboolean {
          auto& h = *static_cast<Shared*>(data);
          h->timer = 0;
          h->settle(false);
          return G_SOURCE_REMOVE;
        },
        new Shared(held), [](gpointer data) { delete static_cast<Shared*>(data); });

    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "url", "s", url.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, kEmbeddedProbe, -1, g_variant_dict_end(&args), kShellScriptWorld, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shared> h(static_cast<Shared*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          const bool embedded = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          g_clear_error(&error);
          if ((*h)->timer) {
            g_source_remove((*h)->timer);
            (*h)->timer = 0;
          }
          (*h)->settle(embedded);
        },
        new Shared(held));
  }

  static bool user_started(WebKitNavigationAction* action) {
    if (webkit_navigation_action_is_user_gesture(action)) return true;
    switch (webkit_navigation_action_get_navigation_type(action)) {
      case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        return true;
      default:
        return false;
    }
  }

  // Schemes whose loads reach a response (or need none), so the response check sees them.
  static bool loadable_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = g_ascii_tolower(c);
    static const std::string kAsset(kAssetScheme);
    for (const char* s : {"http", "https", "data", "blob", "about", "file"}) {
      if (scheme == s) return true;
    }
    return scheme == kAsset;
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || window->closed()) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    event.url = request_uri(webkit_download_get_request(download));
    event.success = g_object_get_data(G_OBJECT(download), kDownloadFailedKey) == nullptr;
    event.destination = destination_path(webkit_download_get_destination(download));
    static_cast<GtkShellWindow&>(*window).deliver_download(event);
  }

  struct Press {
    int button;
    int x;
    int y;
    guint32 time;
  };
  static constexpr const char* kChannel = "qbShell";
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  Size size_;
  std::optional<Size> min_size_;
  bool resizable_ = true;
  guint hold_timer_ = 0;  // while a size is held: see hold_size_until_reached
  static constexpr guint kSizeHoldSeconds = 5;
  std::optional<Press> press_;  // the last left-button press, for a drag the page starts
  // A bottom-right position: the frame's corner in logical root coordinates, and the frame and
  // size it was last placed for.
  struct PlacedFor {
    FrameExtents frame;
    int width = 0;
    int height = 0;
    bool operator==(const PlacedFor&) const = default;
  };
  struct PinnedCorner {
    int x = 0;
    int y = 0;
    PlacedFor placed_for;
  };
  std::optional<PinnedCorner> corner_;
  ActivationWatch* activation_ = nullptr;
  bool parked_ = false;
  // Main-frame navigations already asked (and allowed) whose answer has not come yet.
  std::vector<std::string> asked_main_;
  // The address of the shell's own load after the page ended, until its navigation is decided.
  std::string own_load_;
};

GtkWidget* native_window(Window& window) {
  auto* w = dynamic_cast<GtkShellWindow*>(&window);
  return w ? w->widget() : nullptr;
}

WebKitWebView* native_web_view(Window& window) {
  auto* w = dynamic_cast<GtkShellWindow*>(&window);
  return w ? w->view() : nullptr;
}

// ---- App ------------------------------------------------------------------------------------

GtkShellApp::GtkShellApp(AppConfig config) : App(std::move(config), "gtk") {}

base::Result<std::shared_ptr<GtkShellApp>> GtkShellApp::build(BuildOptions options) {
  if (!display_named()) return base::err("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  auto app = std::make_shared<GtkShellApp>(std::move(options.config));
  if (auto st = app->init(); !st) return base::err(st.error());
  app->use_clock(std::move(options.clock));
  if (auto st = app->run_setup(options.setup); !st) return base::err(st.error());
  return app;
}

base::Status GtkShellApp::init() {
  const AppConfig& c = config();
  if (!c.main_binary_name.empty()) g_set_prgname(c.main_binary_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return base::err("cannot open the display " + shell::named_display());
  if (!c.product_name.empty() && !g_get_application_name()) {
    g_set_application_name(c.product_name.c_str());
  }
  loop_ = g_main_loop_new(nullptr, FALSE);

  // The engine's stored data keeps the macOS layout under HOME.
  const char* home = std::getenv("HOME");
  if (home && *home && !c.identifier.empty()) {
    const std::filesystem::path h(home);
    const std::string data = (h / "Library" / "WebKit" / c.identifier).string();
    const std::string cache = (h / "Library" / "Caches" / c.identifier / "WebKit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context_ = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAssetScheme).c_str(), &serve_asset,
      new AssetTable{c.assets, c.content_security_policy},
      [](gpointer data) { delete static_cast<AssetTable*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), std::string(kAssetScheme).c_str());
  // Module scripts are fetched in CORS mode; the assets are their own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context_), std::string(kAssetScheme).c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShellApp::on_download_started),
                   this);

  if (c.icon && c.icon->width > 0 && c.icon->height > 0 &&
      c.icon->rgba.size() == static_cast<std::size_t>(c.icon->width) * c.icon->height * 4) {
    GBytes* bytes = g_bytes_new(c.icon->rgba.data(), c.icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  c.icon->width, c.icon->height,
                                                  c.icon->width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  return base::ok_status();
}

GtkShellApp::~GtkShellApp() {
  {
    std::lock_guard lock(wake_mu_);
    if (wake_source_) g_source_remove(wake_source_);
    wake_source_ = 0;
  }
  for (GtkWidget* dialog : dialogs_) gtk_widget_destroy(dialog);
  dialogs_.clear();
  close_all_windows();
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
  if (loop_) g_main_loop_unref(loop_);
}

void GtkShellApp::run_loop_impl() { g_main_loop_run(loop_); }

void GtkShellApp::quit_loop_impl() { g_main_loop_quit(loop_); }

void GtkShellApp::wake_impl() {
  std::lock_guard lock(wake_mu_);
  if (wake_source_) return;
  wake_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShellApp::on_wake, this, nullptr);
}

int GtkShellApp::on_wake(void* data) {
  auto* self = static_cast<GtkShellApp*>(data);
  {
    std::lock_guard lock(self->wake_mu_);
    self->wake_source_ = 0;
  }
  self->drain_tasks();
  return G_SOURCE_REMOVE;
}

void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, void*) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* window = view ? static_cast<GtkShellWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey))
                      : nullptr;
  if (window && !window->closed()) window->download_started(download);
}

base::Result<std::shared_ptr<Window>> GtkShellApp::create_window_impl(WindowOptions& options) {
  auto window = std::make_shared<GtkShellWindow>(*this, options);
  window->build(options, context_);
  return std::shared_ptr<Window>(window);
}

void GtkShellApp::show_dialog_impl(const MessageDialog& dialog,
                                   std::function<void(DialogAnswer)> answered) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == DialogKind::warning) type = GTK_MESSAGE_WARNING;
  if (dialog.kind == DialogKind::error) type = GTK_MESSAGE_ERROR;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE,
                                             "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), config().product_name.c_str());
  // The confirming button comes first and is the default, drawn as the suggested action so the
  // user sees what Return does; it also takes the focus, since Return activates a focused button
  // before the default one.
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), kResponseOk);
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  if (!dialog.cancel_label.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), kResponseCancel);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kResponseOk);
  gtk_widget_grab_focus(ok);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);

  struct Pending {
    GtkShellApp* app;
    std::function<void(DialogAnswer)> answered;
  };
  g_signal_connect_data(
      widget, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        DialogAnswer answer = DialogAnswer::closed;
        if (response == kResponseOk) answer = DialogAnswer::ok;
        if (response == kResponseCancel) answer = DialogAnswer::cancel;
        auto answered = std::move(pending->answered);
        pending->app->dialogs_.erase(GTK_WIDGET(d));
        gtk_widget_destroy(GTK_WIDGET(d));  // frees `pending`
        if (answered) answered(answer);
      }),
      new Pending{this, std::move(answered)},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  if (!dialog.key.empty()) g_object_set_data_full(G_OBJECT(widget), kDialogKey, g_strdup(dialog.key.c_str()), g_free);
  dialogs_.insert(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

bool GtkShellApp::present_dialog_impl(const std::string& key) {
  for (GtkWidget* dialog : dialogs_) {
    const char* k = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), kDialogKey));
    if (k && key == k) {
      gtk_window_present(GTK_WINDOW(dialog));
      return true;
    }
  }
  return false;
}

void GtkShellApp::open_dialog_impl(Window& parent, const OpenDialogRequest& request,
                                   std::function<void(OpenDialogAnswer)> answered) {
  GtkWidget* owner = native_window(parent);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), owner ? GTK_WINDOW(owner) : nullptr,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (!request.default_path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(request.default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
    }
  }
  struct Pending {
    std::function<void(OpenDialogAnswer)> answered;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        OpenDialogAnswer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          std::vector<std::string> paths;
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<const char*>(n->data));
          }
          g_slist_free_full(names, g_free);
          answer = std::move(paths);
        }
        auto answered = std::move(pending->answered);
        pending->answered = nullptr;
        if (answered) answered(std::move(answer));
        g_object_unref(d);  // the reference taken when it was made; frees `pending`
      }),
      new Pending{std::move(answered)}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

WebPreferences GtkShellApp::web_preferences_impl() const {
  return WebPreferences(web_engine_feature_keys(), {});
}

}  // namespace platform::shell::gtk
