// The machine's idle-sleep hold: the logind backend, loaded with its module when the first hold
// is taken (a start that never holds never maps GIO).
#include "platform/plugins/plugin.h"
#include "platform/system/power.h"
#include "platform/system/power_plugin.h"

// Linked in when the program carries the backend itself; null otherwise.
extern "C" const platform::PowerPlugin* qb_power_logind() __attribute__((weak));

namespace platform {
namespace {

class OnDemandPowerBackend final : public PowerBackend {
 public:
  std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) override {
    auto* b = backend(true);
    return b ? b->create_assertion(type, name) : std::nullopt;
  }
  void release_assertion(std::uint32_t id) override {
    if (auto* b = backend(false)) b->release_assertion(id);
  }

 private:
  // Without the module (or a system bus) no assertion is taken, as the logind backend says.
  PowerBackend* backend(bool load) {
    std::lock_guard<std::mutex> g(mu_);
    if (!made_ && load) {
      made_ = true;
      if (const PowerPlugin* p = plugin_.get()) backend_ = p->make();
    }
    return backend_.get();
  }
  std::mutex mu_;
  bool made_ = false;
  std::shared_ptr<PowerBackend> backend_;
  Plugin<PowerPlugin> plugin_{"qb-power-logind.so", "qb_power_logind", qb_power_logind};
};

}  // namespace

std::shared_ptr<PowerBackend> system_power_backend() {
  static std::shared_ptr<PowerBackend> backend = std::make_shared<OnDemandPowerBackend>();
  return backend;
}

}  // namespace platform
