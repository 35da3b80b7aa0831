// quellbrook-z1u4: start-up in a fixed order, then the main thread belongs to the event loop.
#include <unistd.h>

#include "app/src/cloud/cloud_context.h"
#include "app/src/common/log.h"
#include "app/src/runtime_startup.h"
#include "app/src/server/page_setup.h"
#include "app/src/shell/app_state.h"
#include "app/src/shell/fatal_startup.h"
#include "app/src/shell/start_steps.h"
#include "app/src/shell/system_facts.h"
#include "app/src/shell/webkit_floor.h"
#include "platform/shell/shell.h"

int main() {
  // 1. Log file.
  app::open_log_file();

  // 2-4. System facts, the start line and the notes of the test switches.
  const app::SystemFacts facts = app::read_system_facts();
  app::log_start_line(facts);
  app::log_test_notes(facts, app::facts_overrides_from_env());

  // 5. Web-engine floor: ends the process below it.
  app::check_webkit_floor(facts, app::selftest_flag());

  // 6-7. Page server port and page token.
  const app::PageServerBinding page = app::bind_page_server();
  const std::string page_token = app::make_page_token();

  // 8-10. App state, its activity watchdog, the self-test value.
  auto app_state = app::make_app_state(facts);
  app::start_activity_watchdog(app_state);
  const auto selftest = app::selftest_value();

  // 11-13. Key store, cloud HTTP agent, the cloud context.
  auto cloud = app::start_cloud_context();

  // 14-20. Runtime port, key, hotspot state, the runtime record and its listeners.
  auto runtime = app::start_runtime_service();

  // Window setup, first steps: the web bundle, the meta block and the page-server threads.
  auto served = app::start_page_server({page_token, selftest, app_state, cloud, runtime, page.server,
                                        page.port, platform::shell::resource_dir()});
  if (!served) app::fatal_startup("window setup: " + served.error());

  // No window program yet: the main thread waits while the service threads work.
  for (;;) ::pause();
}
