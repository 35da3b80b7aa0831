// quellbrook-z1u4: start-up in a fixed order, then the main thread belongs to the event loop.
#include <unistd.h>

#include "app/src/common/log.h"
#include "app/src/runtime_startup.h"

int main() {
  // 1. Log file.
  app::open_log_file();

  // 14-20. Runtime port, key, hotspot state, the runtime record and its listeners.
  auto runtime = app::start_runtime_service();

  // No window program yet: the main thread waits while the service threads work.
  for (;;) ::pause();
}
