#include "app/src/native/fatal_startup.h"
#include "app/src/common/quick_exit.h"

#include <cstdlib>
#include <string>

#include "app/src/common/log.h"

namespace app {

std::string fatal_alert_text(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c == '"') c = '\'';
  }
  return text;
}

void fatal_startup(platform::Env& env, std::string_view message) {
  logf("fatal: {}", message);
  env.show_critical_alert("Quellbrook could not start", fatal_alert_text(message), {"OK"});
  // Threads already started (the watchdog, page threads) hold nothing that needs flushing.
  quick_exit_now(1);
}

}  // namespace app
