#include "app/src/native/app_globals.h"

namespace app {

bool AppGlobals::set(std::weak_ptr<platform::shell::App> app, std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  if (owned_) return false;
  owned_ = std::make_unique<AppGlobalsValue>(AppGlobalsValue{std::move(app), std::move(state)});
  value_.store(owned_.get());
  return true;
}

AppGlobals& app_globals() {
  // Never destroyed: threads may still read it while the process ends.
  static AppGlobals* globals = new AppGlobals;
  return *globals;
}

}  // namespace app
