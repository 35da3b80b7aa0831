// The idle-sleep hold on Linux: logind's Inhibit("idle", ...) hands back a descriptor; the
// inhibitor lasts while the descriptor is open.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/system/power.h"
#include "platform/system/power_plugin.h"

namespace platform {
namespace {

constexpr int kBusCallTimeoutMs = 3000;

std::string bus_text(std::string_view s) {
  std::string out(s);
  // D-Bus strings must be UTF-8 without NUL; these texts are compiled in, so this only guards.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return "?";
  return out;
}

// The lock guards only the bus handle and the descriptor table; the bus calls (up to 3 s each)
// run outside it, so a release or a second hold never waits behind a slow Inhibit.
class LogindPowerBackend : public PowerBackend {
 public:
  ~LogindPowerBackend() override {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, fd] : fds_) ::close(fd);
    if (bus_) g_object_unref(bus_);
  }

  std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) override {
    GDBusConnection* bus = connection();  // a reference of our own
    if (!bus) return std::nullopt;
    const char* what = type == "PreventSystemSleep" ? "sleep" : "idle";
    const std::string who = bus_text(name);
    const std::string why = bus_text(type);
    GError* error = nullptr;
    GUnixFDList* out_fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", what, who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &out_fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      if (out_fds) g_object_unref(out_fds);
      return std::nullopt;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (out_fds) {
      fd = g_unix_fd_list_get(out_fds, index, &error);  // a duplicate we own
      g_clear_error(&error);
      g_object_unref(out_fds);
    }
    if (fd < 0) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    const std::uint32_t id = next_id_++;
    fds_[id] = fd;
    return id;
  }

  void release_assertion(std::uint32_t id) override {
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = fds_.find(id);
      if (it == fds_.end()) return;
      fd = it->second;
      fds_.erase(it);
    }
    ::close(fd);
  }

 private:
  // The system bus with a reference for the caller (unref it), connected on first use and
  // again after it closed; null without a bus. Connecting happens outside the lock.
  GDBusConnection* connection() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (bus_ && g_dbus_connection_is_closed(bus_)) {
        g_object_unref(bus_);
        bus_ = nullptr;
      }
      if (bus_) return G_DBUS_CONNECTION(g_object_ref(bus_));
    }
    GError* error = nullptr;
    GDBusConnection* made = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_clear_error(&error);
    if (!made) return nullptr;
    // A vanished bus must not end the app.
    g_dbus_connection_set_exit_on_close(made, FALSE);
    std::lock_guard<std::mutex> g(mu_);
    if (!bus_) {
      bus_ = made;
    } else {
      g_object_unref(made);  // another call connected first
    }
    return G_DBUS_CONNECTION(g_object_ref(bus_));
  }

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, int> fds_;
};

std::shared_ptr<PowerBackend> make_logind_backend() { return std::make_shared<LogindPowerBackend>(); }

const PowerPlugin kLogind{&make_logind_backend};

}  // namespace

}  // namespace platform

extern "C" __attribute__((visibility("default"))) const platform::PowerPlugin* qb_power_logind() {
  return &platform::kLogind;
}
