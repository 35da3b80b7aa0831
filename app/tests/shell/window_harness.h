#pragma once
// A headless app with the window "main", the app's window handlers, quit gate and run events
// over a test AppState whose clock holds every sleep until the test lets it pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/src/shell/app_globals.h"
#include "app/src/shell/app_state.h"
#include "platform/env/fake_env.h"
#include "app/src/shell/quit_gate.h"
#include "app/src/shell/run_events.h"
#include "app/tests/shell/log_capture.h"
#include "platform/shell/headless/headless_shell.h"
#include "tests/support/eventually.h"

namespace app::testing {

// A fake clock whose sleeps wait for the test: each sleep is recorded, then held until release().
class GateClock : public base::FakeClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    requested_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    lock.unlock();
    advance(d);
  }
  // A timed wait (the app's timers) is a sleep of its own: recorded and held the same way. The
  // waiter's lock is let go meanwhile, so others can hand it work.
  void wait_for(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) override {
    lock.unlock();
    sleep_for(d);
    lock.lock();
  }
  // Waits (a few seconds at most, against a hang) until `n` sleeps have been asked for.
  bool wait_sleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return requested_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // Lets one waiting (or the next) sleep end.
  void release() {
    std::lock_guard lock(mu_);
    ++passes_;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> requested_;
  int passes_ = 0;
};

using testsupport::eventually;

class WindowApp : public ::testing::Test {
 protected:
  void SetUp() override { window_parked().store(false); }
  void TearDown() override {
    // Timers the gate still holds end now, while everything they use is there.
    for (int i = 0; i < 16; ++i) clock->release();
    state->timers.stop();
  }

  // Builds the app with the quit gate installed; `globals_set` false leaves the app globals empty.
  void build(bool globals_set = true) {
    platform::shell::BuildOptions options;
    options.config.product_name = "Window Test";
    options.setup = [this, globals_set](platform::shell::App& a) -> base::Status {
      platform::shell::WindowOptions o;
      o.label = kMainWindowLabel;
      o.title = "Quellbrook";
      auto window = a.create_window(std::move(o));
      if (!window) return base::err(window.error());
      (*window)->on_event(on_window_event);
      if (globals_set) globals.set(a.weak_from_this(), state);
      install_quit_gate(a, globals);
      return base::ok_status();
    };
    auto made = platform::shell::headless::HeadlessApp::build(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    app = *made;
  }

  // Runs the event loop here while `driver` acts from another thread; the loop's exit code.
  int run(std::function<void()> driver) {
    std::thread t(std::move(driver));
    const int code = app->run(run_event_handler(state, [this] {
      std::lock_guard lock(fallback_mu);
      ++fallbacks;
    }));
    t.join();
    return code;
  }

  // Returns once everything posted to the loop before it has run.
  void sync() {
    std::promise<void> done;
    ASSERT_TRUE(app->post([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  platform::shell::headless::WindowRecord main_record() {
    return app->record(kMainWindowLabel).value_or(platform::shell::headless::WindowRecord{});
  }

  int fallback_count() {
    std::lock_guard lock(fallback_mu);
    return fallbacks;
  }

  LogCapture log;
  // The fake machine, on the gate clock.
  platform::FakeEnv env;
  std::shared_ptr<platform::FakePowerBackend> power = env.power_backend;
  std::shared_ptr<GateClock> clock = gate_clock(env);
  std::shared_ptr<AppState> state = std::make_shared<AppState>(SystemFacts{}, env);

 private:
  static std::shared_ptr<GateClock> gate_clock(platform::FakeEnv& env) {
    auto gate = std::make_shared<GateClock>();
    env.fake_clock = gate;
    return gate;
  }

 protected:
  AppGlobals globals;
  std::shared_ptr<platform::shell::headless::HeadlessApp> app;
  std::mutex fallback_mu;
  int fallbacks = 0;
};

}  // namespace app::testing
