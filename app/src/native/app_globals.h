#pragma once
// The app handle and the shared AppState for code that the shell calls outside any handler that
// could carry them (the quit gate). Written once by the window setup, never changed afterwards.
#include <atomic>
#include <memory>
#include <mutex>

#include "app/src/native/app_state.h"
#include "platform/shell/shell.h"

namespace app {

struct AppGlobalsValue {
  std::weak_ptr<platform::shell::App> app;  // weak: the app's last reference stays on the main thread
  std::shared_ptr<AppState> state;
};

class AppGlobals {
 public:
  // The first value wins; later ones are dropped (false). Any thread.
  bool set(std::weak_ptr<platform::shell::App> app, std::shared_ptr<AppState> state);
  // Null until set; afterwards the same value for the life of this object. Any thread, no lock.
  const AppGlobalsValue* get() const { return value_.load(); }

 private:
  std::mutex mu_;
  std::unique_ptr<AppGlobalsValue> owned_;
  std::atomic<const AppGlobalsValue*> value_{nullptr};
};

// The process's one record.
AppGlobals& app_globals();

}  // namespace app
