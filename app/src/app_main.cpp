// quellbrook-z1u4: start-up in a fixed order, then the main thread belongs to the event loop.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/src/cloud/cloud_context.h"
#include "app/src/common/log.h"
#include "app/src/runtime_startup.h"
#include "app/src/native/app_state.h"
#include "app/src/native/fatal_startup.h"
#include "app/src/native/run_events.h"
#include "app/src/native/shell_context.h"
#include "app/src/native/start_steps.h"
#include "app/src/native/system_facts.h"
#include "app/src/native/webkit_floor.h"
#include "app/src/window_setup.h"
#include "base/sync/thread.h"
#include "platform/env/env.h"
#include "platform/shell/shell.h"
#include "platform/system/heap.h"

int main() {
  // Every call into the system goes through this one.
  platform::Env& env = platform::system_env();
  // The threads of the request pools come and go: with a heap arena each, their freed memory
  // would stay resident spread over dozens of arenas, growing with every burst of requests.
  platform::limit_heap_arenas(4);

  // 1. Log file.
  app::open_log_file(env);

  // 2-4. System facts, the start line and the notes of the test switches.
  const app::SystemFacts facts = app::read_system_facts(env);
  app::log_start_line(facts);
  app::log_test_notes(facts, app::facts_overrides_from_env(env));

  // 5. Web-engine floor: ends the process below it.
  app::check_webkit_floor(env, facts, app::selftest_flag(env));

  // 6-7. Page server port and page token.
  const app::PageServerBinding page = app::bind_page_server(env);
  const std::string page_token = app::make_page_token(env);

  // 8-10. App state, its activity watchdog, the self-test value.
  auto app_state = app::make_app_state(env, facts);
  app::start_activity_watchdog(*app_state);
  const auto selftest = app::selftest_value(env);

  // 11-13. Key store, cloud HTTP agent, the cloud context.
  auto cloud = app::start_cloud_context(env);

  // 14-20. Runtime port, key, hotspot state, the runtime record and its listeners: bound, the
  // connection cap fitted to what the app then holds (the app ends here when too few descriptors
  // are left to serve), then listening.
  auto bound = app::bind_runtime_service(env);
  if (!bound) app::end_process(1);  // no key can be made: the reason is logged
  app::fit_connections_or_end(env);
  auto runtime = app::start_runtime_service(std::move(*bound));

  // 21-22. The application context, made on a thread of its own with an 8 MiB stack.
  auto context = base::run_on_own_thread(8 * base::kMiB, [] { return app::shell_context(app::compiled_assets()); });
  if (!context || !*context) {
    std::fprintf(stderr, "quellbrook: cannot make the application context: %s\n",
                 context ? context->error().c_str() : context.error().c_str());
    std::exit(101);
  }

  // 23. The window program: building it runs the window setup on this thread.
  const app::WindowSetup setup{page_token, selftest, app_state, cloud, runtime, page.server, page.port};
  platform::shell::BuildOptions options;
  options.config = std::move(**context);
  options.setup = [&setup](platform::shell::App& a) { return app::on_setup(a, setup); };
  auto built = platform::shell::build(std::move(options));
  if (!built) app::fatal_startup(env, "web-view shell: " + built.error());

  // 24. The event loop owns the main thread until the app ends; only this thread ends it.
  app::hold_process_end();
  const int code = (*built)->run(app::run_event_handler(app_state));
  app::end_process(code);
}
