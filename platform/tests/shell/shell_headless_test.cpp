// The shell's shared rules, driven through the headless backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/shell.h"
#include "platform/shell/url_check.h"
#include "platform/shell/web_engine.h"
#include "tests/support/threads.h"

namespace platform::shell {
namespace {

using headless::HeadlessApp;
using headless::HeadlessOptions;

// Builds the headless app that most tests here drive. Setup runs inside build() on the calling
// thread, which becomes the app's main thread, so a window made in setup can be looked up as soon
// as this returns. A null setup gives an app without windows.
std::shared_ptr<HeadlessApp> make_app(std::function<base::Status(App&)> setup = nullptr,
                                      HeadlessOptions headless = {}) {
  // EXPECT rather than ASSERT further down, because a gtest ASSERT can only be used in a function
  // that returns void.
  BuildOptions options;
  options.config.product_name = "Test";
  options.setup = std::move(setup);
  auto made = HeadlessApp::build(std::move(options), std::move(headless));
  EXPECT_TRUE(made.ok()) << made.error();
  return *made;
}

// Sets only what the tests read back; visibility, centring and focus keep the defaults of
// WindowOptions. An empty url is accepted and leaves the window without a first page to load.
WindowOptions window_options(std::string label, std::string url = "") {
  WindowOptions o;
  o.label = std::move(label);
  o.title = "Title";
  o.url = std::move(url);
  o.inner_size = {1320, 860};
  o.min_inner_size = Size{960, 640};
  return o;
}

// Collects run events (main thread) for later checks.
struct RunLog {
  // The code is optional because an exit request raised by closing the last window carries none,
  // while exit(7) is logged with 7.
  std::vector<std::pair<RunEventKind, std::optional<int>>> events;
  // The returned function holds a pointer to this log, so the log must outlive run(). Each event
  // is stored before extra sees it, so a request that extra then prevents is still in the list.
  RunEventHandler handler(std::function<void(App&, RunEvent&)> extra = nullptr) {
    return [this, extra](App& app, RunEvent& e) {
      events.emplace_back(e.kind(), e.exit_code());
      if (extra) extra(app, e);
    };
  }
};

// A wait with a bound, for answers that arrive on other threads.
template <class T>
T get_within(std::future<T>& f) {
  // Ten seconds is far more than an answer should need; the bound only turns a hang into a
  // reported failure.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    // There is no T to return without an answer, and f.get() would block for good, so the process
    // stops here.
    std::abort();
  }
  // get() empties the future, so this can be called once for each one.
  return f.get();
}

// Task 1 is queued by setup during the build and task 2 by another thread afterwards, which fixes
// their order before the loop starts. Task 2 asks for the exit and then posts task 3, which lands
// behind the exit and must not run.
TEST(ShellLoop, RunsPostedTasksInOrderOnTheMainThreadAndDropsPostsAfterTheEnd) {
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  auto app = make_app([&](App& a) {
    // Posted during setup: waits for the loop.
    a.post([&] { order.push_back(1); });
    return base::ok_status();
  });
  std::thread other([&] {
    app->post([&] {
      all_on_main = all_on_main && app->is_main_thread();
      order.push_back(2);
      app->exit(7);
      app->post([&] { order.push_back(3); });
    });
  });
  // Joined before run(), so task 2 is certainly in the queue when the loop starts. Without its
  // exit(7) the loop would have nothing to end it.
  other.join();
  RunLog log;
  EXPECT_EQ(app->run(log.handler()), 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));  // 3 was queued behind the exit and dropped
  EXPECT_TRUE(all_on_main);
  // Exactly two events: the request, which a handler could still prevent, and then the final exit
  // with the same code.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0], std::make_pair(RunEventKind::exit_requested, std::optional<int>(7)));
  EXPECT_EQ(log.events[1], std::make_pair(RunEventKind::exit, std::optional<int>(7)));

  // Once run() has returned, the calls that need a loop report false instead of queueing work that
  // nobody would run.
  bool ran = false;
  EXPECT_FALSE(app->post([&] { ran = true; }));
  EXPECT_FALSE(app->exit(1));
  EXPECT_FALSE(app->request_terminate());
  EXPECT_FALSE(ran);
}

// The first request, with code 0, is prevented, and a second one with the restart code is made
// from inside the handler. The handler is asked again for that one and lets it pass, so the
// refused 0 must not leak into the result of run().
TEST(ShellLoop, PreventedExitRequestKeepsTheLoopAndALaterOneEndsIt) {
  auto app = make_app();
  int requests = 0;
  RunLog log;
  app->post([&] { app->exit(0); });
  const int code = app->run(log.handler([&](App& a, RunEvent& e) {
    if (e.kind() != RunEventKind::exit_requested) return;
    // Only the first request is refused. Refusing each one and asking again would keep the loop
    // alive for good.
    if (++requests == 1) {
      e.prevent_exit();
      a.exit(kRestartExitCode);
    }
  }));
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(code, kRestartExitCode);
  EXPECT_EQ(log.events.back(), std::make_pair(RunEventKind::exit,
                                               std::optional<int>(kRestartExitCode)));
}

// Each row scripts the hook's answers and checks through the exit code who ended the loop: 0 means
// the quit did, 42 means the loop survived the quit and the marker task ended it.
TEST(ShellTerminate, RepliesDecideWhetherTheLoopEnds) {
  struct Case {
    const char* name;
    std::vector<TerminateReply> replies;  // the hook's answers, in order
    std::optional<bool> settle;           // reply_should_terminate after the first request
    int requests;                         // quit requests made
    bool ends;                            // the loop ends through the quit
    int hook_calls;
  } cases[] = {
      {"now", {TerminateReply::now}, std::nullopt, 1, true, 1},
      {"cancel then now", {TerminateReply::cancel, TerminateReply::now}, std::nullopt, 2, true, 2},
      {"later settled yes", {TerminateReply::later}, true, 1, true, 1},
      {"later settled no", {TerminateReply::later}, false, 1, false, 1},
      // A request while a later answer is open is not asked again.
      {"later then request", {TerminateReply::later}, std::nullopt, 2, false, 1},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    int calls = 0;
    app->set_should_terminate([&](App&) {
      // The index is held at the last entry, so a hook called more often than the script expects
      // repeats its last answer instead of reading past the vector. With cancel and now, call 0
      // gives cancel and call 1 gives now. The surplus call still shows up in the count checked
      // below.
      const auto reply = c.replies[std::min<std::size_t>(calls, c.replies.size() - 1)];
      ++calls;
      return reply;
    });
    app->post([&] {
      // The requests are made back to back in one task. In the last row the second arrives while
      // the first still waits for its reply, which is why two requests give one hook call.
      for (int i = 0; i < c.requests; ++i) app->request_terminate();
      // Settles the open later answer: true ends the loop with 0, and false lets it run on to the
      // marker.
      if (c.settle) app->reply_should_terminate(*c.settle);
      // Whatever is still running after the requests ends with a marker code.
      app->post([&] { app->post([&] { app->exit(42); }); });
    });
    RunLog log;
    const int code = app->run(log.handler());
    EXPECT_EQ(code, c.ends ? 0 : 42) << c.name;
    EXPECT_EQ(calls, c.hook_calls) << c.name;
    // A terminate ends the loop without an exit request.
    if (c.ends) {
      // One event only, whereas the marker's exit(42) goes through an exit request first. Rows
      // that end by the marker are therefore left out of this check.
      EXPECT_EQ(log.events.size(), 1u) << c.name;
    }
  }
}

// A missing hook counts as consent, and run() takes a null event handler.
TEST(ShellTerminate, WithoutAHookAQuitRequestEndsTheLoop) {
  auto app = make_app();
  app->post([&] { app->request_terminate(); });
  EXPECT_EQ(app->run(nullptr), 0);
}

// Each signal gets a fresh app, so that both the installing and the removal of the handler are
// seen for it. The disposition and the thread count are taken before the app exists, to have a
// state to compare with once the loop is over.
TEST(ShellTerminate, QuitSignalsReachTheHookWhileTheLoopRunsOnly) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const std::size_t threads_before = testsupport::thread_count();
    struct sigaction before {};
    // A null new action makes sigaction only read the current disposition.
    sigaction(signo, nullptr, &before);
    auto app = make_app();
    bool first = true;
    app->set_should_terminate([&](App&) {
      first = false;
      return TerminateReply::now;
    });
    // Raised from a task so that the loop is already running and its handler is in place. Under
    // the default disposition any of these three signals would end the test process.
    app->post([signo] { ::raise(signo); });
    EXPECT_EQ(app->run(nullptr), 0) << signo;
    // The flag turns false only inside the hook, so this proves that the signal went through the
    // hook and did not end the loop some other way.
    EXPECT_FALSE(first) << signo;
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler) << "handler left behind for " << signo;
    EXPECT_TRUE(testsupport::thread_count_back_to(threads_before))
        << testsupport::thread_count() << " threads, " << threads_before
        << " before: the signal watcher ended with the loop";
  }
}

TEST(ShellWindows, CreateRecordsTheOptionsAndLoadsTheFirstUrlThroughTheHandler) {
  std::vector<std::string> asked;
  auto app = make_app([&](App& a) {
    auto o = window_options("main", "http://127.0.0.1:47321/__qb/blank");
    // The first page load is put to this handler just like later navigations. It writes to asked,
    // which is declared before the app and so outlives it.
    o.on_navigation = [&](const std::string& url) {
      asked.push_back(url);
      return true;
    };
    auto w = a.create_window(std::move(o));
    EXPECT_TRUE(w.ok()) << w.error();
    return base::ok_status();
  });
  // The exit is posted from within a task, so it goes to the back of the queue and work already
  // waiting there gets its turn first.
  app->post([&] { app->post([&] { app->exit(0); }); });
  app->run(nullptr);
  // The record stays readable after the loop has ended, which lets the checks run without racing
  // the main thread.
  auto r = app->record("main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Title");
  EXPECT_EQ(r->inner_size.width, 1320);
  ASSERT_TRUE(r->min_inner_size);
  EXPECT_EQ(r->min_inner_size->height, 640);
  EXPECT_TRUE(r->centered);
  EXPECT_TRUE(r->visible);
  EXPECT_EQ(r->url, "http://127.0.0.1:47321/__qb/blank");
  EXPECT_EQ(asked, std::vector<std::string>{"http://127.0.0.1:47321/__qb/blank"});
}

// Each row breaks one rule and names a part of the expected message, so a row cannot pass because
// some other check refused it. The window made first is what turns the second row into a duplicate
// label.
TEST(ShellWindows, RejectsBadLabelsAndUrls) {
  auto app = make_app();
  ASSERT_TRUE(app->create_window(window_options("main")).ok());
  struct Case {
    const char* label;
    const char* url;
    const char* error_part;
  } cases[] = {
      {"", "", "label"},
      {"main", "", "already exists"},
      {"other", "no scheme here", "not an absolute URL"},
      {"other", "http://a/\x01", "control character"},
  };
  for (const auto& c : cases) {
    auto made = app->create_window(window_options(c.label, c.url));
    ASSERT_FALSE(made.ok()) << c.label << " " << c.url;
    EXPECT_NE(made.error().find(c.error_part), std::string::npos) << made.error();
  }
  auto w = app->window("main");
  ASSERT_TRUE(w);
  // The explicit length of 10 covers the nine characters of the address and the NUL after them.
  // Without it the string would stop before the NUL and be a valid address.
  EXPECT_FALSE(w->load_url(std::string("http://a/\0b", 10)).ok());
  EXPECT_EQ(app->window("none"), nullptr);
}

TEST(ShellWindows, CloseRequestIsPreventableAndTheLastCloseAsksToExit) {
  auto app = make_app([](App& a) {
    EXPECT_TRUE(a.create_window(window_options("main")).ok());
    return base::ok_status();
  });
  // This pointer is kept past the close on purpose: the label is forgotten once the window closes,
  // but a holder can still call the object and must get an error back.
  auto w = app->window("main");
  int close_requests = 0;
  w->on_event([&](Window& win, WindowEvent& e) {
    if (e.kind() != WindowEventKind::close_requested) return;
    // The first close is refused and the window parked instead; the second is let through. As it
    // closes the only window, the app then asks to exit.
    if (++close_requests == 1) {
      e.prevent_close();
      EXPECT_TRUE(win.set_parked(true).ok());
    }
  });
  app->post([&] {
    app->simulate_close_request("main");
    // The checks sit in a task of their own so that the first close request has been dealt with
    // before they read the record.
    app->post([&] {
      auto r = app->record("main");
      EXPECT_FALSE(r->closed);
      EXPECT_TRUE(r->parked);
      EXPECT_TRUE(r->visible);  // parking never hides
      app->simulate_close_request("main");
    });
  });
  RunLog log;
  EXPECT_EQ(app->run(log.handler()), 0);
  EXPECT_EQ(close_requests, 2);
  ASSERT_FALSE(log.events.empty());
  // The request comes from the last close and not from exit(), so it carries no code; run() then
  // returns 0.
  EXPECT_EQ(log.events[0], std::make_pair(RunEventKind::exit_requested, std::optional<int>()));
  EXPECT_TRUE(app->record("main")->closed);
  EXPECT_EQ(app->window("main"), nullptr);
  auto st = w->show();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "window closed");
}

TEST(ShellWindows, OperationsFromOtherThreadsRunOnTheMainThreadAndFailOnceTheLoopEnded) {
  auto app = make_app([](App& a) {
    auto o = window_options("main");
    o.on_navigation = [&a](const std::string& url) {
      EXPECT_TRUE(a.is_main_thread()) << url;
      return url.find("refuse") == std::string::npos;
    };
    EXPECT_TRUE(a.create_window(std::move(o)).ok());
    return base::ok_status();
  });
  auto w = app->window("main");
  std::thread worker;
  app->post([&] {
    // The thread is started from a task, so the loop is running when its calls arrive. The task
    // must not wait for it, since each carried call needs this same main thread; the join comes
    // after run().
    worker = std::thread([&] {
      EXPECT_TRUE(w->hide().ok());
      // Seeing the change at once shows that hide() returns only after the main thread has done
      // the work.
      EXPECT_FALSE(app->record("main")->visible);
      EXPECT_TRUE(w->set_focus().ok());  // also shows it, as a window system would
      EXPECT_TRUE(w->load_url("data:text/html,ok").ok());
      EXPECT_TRUE(w->load_url("https://refuse.example/").ok());  // refusal is the handler's
      EXPECT_TRUE(w->remove_injected_scripts());
      EXPECT_FALSE(w->disable_occlusion_detection());
      auto made = app->create_window(window_options("second"));
      EXPECT_TRUE(made.ok());
      app->post([&] { app->exit(0); });
    });
  });
  app->run(nullptr);
  worker.join();
  auto r = app->record("main");
  EXPECT_TRUE(r->visible);
  EXPECT_TRUE(r->focused);
  EXPECT_TRUE(r->scripts_removed);
  EXPECT_EQ(r->url, "data:text/html,ok");
  // A refused address is listed here and leaves url at the last page that was accepted.
  EXPECT_EQ(r->refused, std::vector<std::string>{"https://refuse.example/"});

  // After the loop: the call is refused at once instead of waiting for a main thread.
  std::thread late([&] {
    // The window was never closed, so the message names the ended loop and not a closed window.
    auto st = w->show();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "the event loop has ended");
  });
  late.join();
}

TEST(ShellWindows, NavigationNewWindowAndDownloadEventsReachTheHandlers) {
  std::vector<std::string> new_windows;
  std::vector<DownloadEvent> downloads;
  auto app = make_app([&](App& a) {
    auto o = window_options("main", "data:text/html,start");
    // A prefix test: rfind from position 0 can only match at the start. The https address is
    // therefore refused and the data pages are let through.
    o.on_navigation = [](const std::string& url) { return url.rfind("data:", 0) == 0; };
    o.on_new_window = [&](const std::string& url) { new_windows.push_back(url); };
    o.on_download = [&](const DownloadEvent& e) {
      downloads.push_back(e);
      return true;
    };
    EXPECT_TRUE(a.create_window(std::move(o)).ok());
    return base::ok_status();
  });
  app->simulate_navigation("main", "https://example.com/");
  app->simulate_navigation("main", "data:text/html,next");
  app->simulate_new_window("main", "https://example.com/popup");
  DownloadEvent finished{DownloadEvent::Kind::finished, "http://127.0.0.1:1/f.bin",
                         std::filesystem::path("/tmp/f.bin"), true};
  app->simulate_download("main", finished);
  app->post([&] { app->exit(0); });
  app->run(nullptr);
  auto r = app->record("main");
  EXPECT_EQ(r->url, "data:text/html,next");
  EXPECT_EQ(r->refused, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.com/popup"});
  EXPECT_EQ(r->new_windows, new_windows);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].destination, std::filesystem::path("/tmp/f.bin"));
  EXPECT_TRUE(downloads[0].success);
}

TEST(ShellWindows, FocusAndReopenEventsReachTheHandlers) {
  auto app = make_app([](App& a) {
    auto o = window_options("main");
    // The window starts without focus so that the first set_focus() below is a real change and
    // raises an event.
    o.focused = false;
    EXPECT_TRUE(a.create_window(std::move(o)).ok());
    return base::ok_status();
  });
  std::vector<bool> focus;
  app->window("main")->on_event([&](Window&, WindowEvent& e) {
    if (e.kind() == WindowEventKind::focused) focus.push_back(e.focused());
  });
  // A simulated change is delivered even though the window has no focus already, which accounts
  // for the leading false in the expected list.
  app->simulate_focus("main", false);
  app->post([&] { app->window("main")->set_focus(); });  // gains focus: one event
  app->post([&] { app->window("main")->set_focus(); });  // already focused: none
  app->simulate_reopen();
  app->post([&] { app->post([&] { app->exit(0); }); });
  RunLog log;
  app->run(log.handler());
  EXPECT_EQ(focus, (std::vector<bool>{false, true}));
  EXPECT_EQ(log.events[0].first, RunEventKind::reopen);
}

// A page whose web process ends is reloaded; the third end within a minute shows the window's
// plain page instead, so a page that keeps crashing does not reload in a loop. The plain page
// stays when its own process ends later (reloading it would show an empty window), until the
// program loads a page again.
TEST(ShellPageEnds, ReloadedUntilTheThirdEndWithinAMinuteThenThePlainPageShows) {
  // The minute is measured on this clock, so the test can move through three minutes without
  // waiting.
  auto clock = std::make_shared<base::FakeClock>();
  BuildOptions options;
  options.clock = clock;
  options.setup = [](App& a) {
    auto o = window_options("main", "https://example.invalid/page");
    // The colour is red, green, blue and then alpha, so the page's style carries 05060a and drops
    // the last byte.
    o.background_rgba = 0x05060aff;
    // Holds characters that must be escaped and a blank line that must split the text into two
    // paragraphs.
    o.page_lost_text = "It ended <3 times> & stopped.\n\nRerun to resume.";
    EXPECT_TRUE(a.create_window(std::move(o)).ok());
    return base::ok_status();
  };
  auto made = HeadlessApp::build(std::move(options));
  ASSERT_TRUE(made.ok()) << made.error();
  auto app = *made;
  std::vector<PageEnd> ends;
  app->window("main")->on_event([&](Window&, WindowEvent& e) {
    if (e.kind() == WindowEventKind::page_ended) ends.push_back(e.page_end());
  });
  // The ends fall at 0, 59, 61, 62, 64, 184 and 185 seconds. At 61 the one at 0 has dropped out,
  // leaving 2; at 62 those at 59, 61 and 62 make 3, and reloading stops. At 184 the count is back
  // to 1, but the plain page is showing, so there is still no reload. At 185 the program has
  // loaded a page again, and a count of 2 allows one.
  struct Step {
    std::chrono::seconds after;  // since the step before
    PageEndReason reason;
    bool reloaded;
    int within_span;
    bool program_loads_first = false;  // the program loads a page of its own before this end
  } steps[] = {
      {std::chrono::seconds(0), PageEndReason::crashed, true, 1},
      {std::chrono::seconds(59), PageEndReason::out_of_memory, true, 2},
      {std::chrono::seconds(2), PageEndReason::crashed, true, 2},  // the first is a minute old
      {std::chrono::seconds(1), PageEndReason::ended_by_shell, false, 3},
      {std::chrono::seconds(2), PageEndReason::crashed, false, 4},
      {std::chrono::seconds(120), PageEndReason::crashed, false, 1},  // the plain page's own end
      {std::chrono::seconds(1), PageEndReason::crashed, true, 2, true},
  };
  const std::string later_page = "https://example.invalid/later";
  for (const auto& step : steps) {
    if (step.program_loads_first) {
      app->post([&] { EXPECT_TRUE(app->window("main")->load_url(later_page).ok()); });
    }
    // The clock moves in a posted task so that it advances between the simulated ends, in queue
    // order; advancing it here would put all the ends at the final time. The step's delay is
    // copied because the task runs after this loop is over.
    app->post([&clock, after = step.after] { clock->advance(after); });
    app->simulate_page_end("main", step.reason);
  }
  app->post([&] { app->exit(0); });
  app->run(nullptr);

  ASSERT_EQ(ends.size(), std::size(steps));
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(ends[i].reason, steps[i].reason) << i;
    EXPECT_EQ(ends[i].reloaded, steps[i].reloaded) << i;
    EXPECT_EQ(ends[i].ends_within_span, steps[i].within_span) << i;
  }
  const auto r = app->record("main");
  // One for each step marked as reloaded: the first three and the last.
  EXPECT_EQ(r->reloads, 4);
  EXPECT_EQ(r->url, later_page);
  // The program's text, escaped, in paragraphs on the window's colour; no script.
  EXPECT_NE(r->plain_page.find("<p>It ended &lt;3 times&gt; &amp; stopped.</p><p>Rerun to resume.</p>"),
            std::string::npos)
      << r->plain_page;
  EXPECT_NE(r->plain_page.find("background:#05060a"), std::string::npos) << r->plain_page;
  EXPECT_EQ(r->plain_page.find("<script"), std::string::npos);
  // The count is mentioned only where it is the reason for not reloading. The sixth end has a
  // count of 1 and is not reloaded because the plain page was showing, so its text gives no
  // number.
  EXPECT_EQ(page_end_log_text(ends[0]), "the web process crashed; the page is reloaded");
  EXPECT_EQ(page_end_log_text(ends[3]),
            "the web process was ended by the program; 3 ends within a minute: the page is not reloaded again");
  EXPECT_EQ(page_end_log_text(ends[5]), "the web process crashed; the page is not reloaded again");
}

// The program may change what the plain page says (the installer's says the install finished):
// a later plain page shows the new text, and one that shows already is shown again with it.
TEST(ShellPageEnds, ANewPlainPageTextShowsNextTimeAndAtOnceWhenThePlainPageShows) {
  BuildOptions options;
  // Never advanced, so the three crashes below share one moment and the third brings up the plain
  // page.
  options.clock = std::make_shared<base::FakeClock>();
  options.setup = [](App& a) {
    auto o = window_options("main", "https://example.invalid/page");
    o.page_lost_text = "Still running.";
    EXPECT_TRUE(a.create_window(std::move(o)).ok());
    return base::ok_status();
  };
  auto made = HeadlessApp::build(std::move(options));
  ASSERT_TRUE(made.ok()) << made.error();
  auto app = *made;
  std::vector<std::string> seen;  // the plain page after each step
  // Posted as a task between the steps, so each entry holds the plain page as it stood at that
  // point of the queue.
  const auto note = [&] { seen.push_back(app->record("main")->plain_page); };
  app->post([&] { EXPECT_TRUE(app->window("main")->set_page_lost_text("Finished <ok>.").ok()); });
  app->post(note);  // the page still runs: nothing shown
  for (int i = 0; i < 3; ++i) app->simulate_page_end("main", PageEndReason::crashed);
  app->post(note);
  app->post([&] { EXPECT_TRUE(app->window("main")->set_page_lost_text("Finished with errors.").ok()); });
  app->post(note);
  app->post([&] { app->exit(0); });
  app->run(nullptr);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "");
  EXPECT_NE(seen[1].find("<p>Finished &lt;ok&gt;.</p>"), std::string::npos) << seen[1];
  // No further page end came before this entry, so the new text can only have appeared because
  // setting it showed the page again.
  EXPECT_NE(seen[2].find("<p>Finished with errors.</p>"), std::string::npos) << seen[2];
}

TEST(ShellDialogs, AnswerArrivesOnAnotherThreadClosedUnlessSet) {
  struct Case {
    std::optional<DialogAnswer> set;
    DialogAnswer expected;
  } cases[] = {
      {std::nullopt, DialogAnswer::closed},
      {DialogAnswer::ok, DialogAnswer::ok},
      {DialogAnswer::cancel, DialogAnswer::cancel},
  };
  for (const auto& c : cases) {
    const std::size_t threads_before = testsupport::thread_count();
    auto app = make_app();
    // Left unset in the first row, where the dialog must report itself as closed.
    if (c.set) app->set_dialog_answer(*c.set);
    std::promise<std::pair<DialogAnswer, bool>> answered;
    MessageDialog d{DialogKind::warning, "Quit?", "2 job(s) running", "Quit", "Keep Running", ""};
    EXPECT_TRUE(app->show_message_dialog(d, [&](DialogAnswer a) {
      answered.set_value({a, app->is_main_thread()});
      // The answer is what ends the loop here, so run() returning already means that the callback
      // was called.
      app->exit(0);
    }));
    app->run(nullptr);
    auto f = answered.get_future();
    const auto [answer, on_main] = get_within(f);
    EXPECT_EQ(answer, c.expected);
    EXPECT_FALSE(on_main);
    auto shown = app->dialogs_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Quit?");
    EXPECT_EQ(shown[0].cancel_label, "Keep Running");
    EXPECT_FALSE(app->show_message_dialog(d, nullptr));  // the loop has ended
    // Dropping the app joins the thread that gave the answer. It has to happen before the threads
    // are counted, and before the promise used by the callback goes away.
    app.reset();
    EXPECT_TRUE(testsupport::thread_count_back_to(threads_before))
        << testsupport::thread_count() << " threads, " << threads_before
        << " before: the answer's thread is joined with the app";
  }
}

// A call carried to a main thread that does not get to it fails after its bound, measured on the
// app's clock, instead of waiting for good.
TEST(ShellWindows, CallsCarriedToAStuckMainThreadFailWithATimeout) {
  auto clock = std::make_shared<base::FakeClock>();
  BuildOptions options;
  options.config.product_name = "Test";
  options.clock = clock;
  options.setup = [](App& a) {
    auto made = a.create_window(window_options("main"));
    // A failed window is handed back as the setup's error, so the build fails instead of the test
    // going on without a window.
    return made.ok() ? base::ok_status() : base::err(made.error());
  };
  auto made = HeadlessApp::build(std::move(options), {});
  ASSERT_TRUE(made.ok()) << made.error();
  auto app = *made;
  auto w = app->window("main");
  base::Status shown = base::ok_status();
  // This task holds the main thread until the caller is joined, while the caller waits for that
  // same thread. Only the time limit can break the wait, so without it the test would hang here.
  app->post([&] {
    // The main thread is busy in this task while the other thread's call waits for it.
    std::thread caller([&] { shown = w->hide(); });
    std::atomic<bool> done{false};
    std::thread mover([&] {
      // The clock moves in small steps because the moment the caller starts waiting is unknown,
      // and a single jump could come before it. At one second per 5 ms, the 1000 rounds cover 1000
      // seconds of the app's time in about five real ones.
      for (int i = 0; i < 1000 && !done; ++i) {
        clock->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    caller.join();
    // Set only after the caller has returned, so the clock keeps moving for as long as the call
    // may still be waiting.
    done = true;
    mover.join();
    app->exit(0);
  });
  app->run(nullptr);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.code(), base::ErrCode::timeout) << shown.error();
}

// The wanted name must equal the engine's key, or that key with Enabled added; case counts and a
// shared beginning is not enough. An empty key is refused even though adding the suffix to it
// would give exactly the wanted name.
TEST(ShellPreferences, FeatureKeysMatchWithAndWithoutTheEnabledSuffix) {
  struct Case {
    const char* engine;
    const char* wanted;
    bool match;
  } cases[] = {
      {"WebGPU", "WebGPUEnabled", true},
      {"WebGPUEnabled", "WebGPUEnabled", true},
      {"HiddenPageDOMTimerThrottlingAutoIncreases", "HiddenPageDOMTimerThrottlingAutoIncreases",
       true},
      {"HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases", false},
      {"WebGPUHDR", "WebGPUEnabled", false},
      {"", "Enabled", false},
      {"webgpu", "WebGPUEnabled", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feature_key_matches(c.engine, c.wanted), c.match) << c.engine << " / " << c.wanted;
  }
}

TEST(ShellPreferences, OnlyListedSwitchesAreRecordedAndReachTheWindow) {
  HeadlessOptions h;
  // Stands in for an engine that offers two feature keys and one older setter, so that both
  // accepted and refused switches can be tried.
  h.preferences = [] {
    return WebPreferences(std::vector<std::string>{"WebGPU", "PageVisibilityBasedProcessSuppression"},
                          {"_setHiddenPageDOMTimerThrottlingEnabled:"});
  };
  auto app = make_app(nullptr, h);
  auto prefs = app->web_preferences();
  EXPECT_TRUE(prefs.set_feature("WebGPU", true));
  // set_feature() wants the key exactly as listed; the suffix rule of feature_key_matches() is not
  // applied here.
  EXPECT_FALSE(prefs.set_feature("WebGPUEnabled", true));
  EXPECT_TRUE(prefs.set_legacy("_setHiddenPageDOMTimerThrottlingEnabled:", false));
  EXPECT_FALSE(prefs.set_legacy("_setOther:", false));
  auto o = window_options("main");
  o.preferences = prefs;
  ASSERT_TRUE(app->create_window(std::move(o)).ok());
  auto r = app->record("main");
  // Only the accepted calls are recorded, so the two refused switches are absent from the window.
  EXPECT_EQ(r->features, (std::vector<std::pair<std::string, bool>>{{"WebGPU", true}}));
  EXPECT_EQ(r->legacy, (std::vector<std::pair<std::string, bool>>{
                           {"_setHiddenPageDOMTimerThrottlingEnabled:", false}}));

  // With no feature list at all, each feature is refused, even one that the list above accepted.
  WebPreferences none(std::nullopt, {});
  EXPECT_FALSE(none.set_feature("WebGPU", true));
}

TEST(ShellPreferences, TheDefaultListIsTheRealEngines) {
  auto app = make_app();
  auto prefs = app->web_preferences();
  ASSERT_TRUE(prefs.feature_keys());
  // A reference into prefs, which must stay alive while the keys are searched.
  const auto& keys = *prefs.feature_keys();
  for (const char* key : {"WebGPU", "HiddenPageDOMTimerThrottling",
                          "HiddenPageDOMTimerThrottlingAutoIncreases",
                          "PageVisibilityBasedProcessSuppression"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  EXPECT_TRUE(prefs.legacy_set().empty());
  EXPECT_FALSE(prefs.has_legacy_setter("_setHiddenPageDOMTimerThrottlingEnabled:"));
}

TEST(ShellBuild, PicksHeadlessOnlyWithoutANamedDisplayAndReportsSetupErrors) {
  const char* display = std::getenv("DISPLAY");
  // The value is copied because changing the environment can invalidate the pointer from getenv.
  // Afterwards the pointer itself only tells whether the variable was set.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  std::thread::id setup_thread;
  BuildOptions options;
  options.setup = [&](App& app) {
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.is_main_thread());
    return base::ok_status();
  };
  auto made = build(options);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)->backend_name(), "headless");
  EXPECT_EQ(setup_thread, std::this_thread::get_id());

  // Asking for the window backend by name turns off the fallback: with no display the build fails
  // instead of going headless.
  options.backend = Backend::gtk;
  auto gtk = build(options);
  ASSERT_FALSE(gtk.ok());
  EXPECT_NE(gtk.error().find("no display"), std::string::npos) << gtk.error();

  // A named display that cannot be opened is an error, not a start without a window. (This test
  // carries no window backend, so the error may also be that it cannot be loaded; the app's own
  // test sees the display's message.)
  int number = 77;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  // The search above skips each display number whose socket exists, so this names a display with
  // no socket behind it: if 77 is taken, 78 is tried next.
  const std::string unopenable = ":" + std::to_string(number);
  ::setenv("DISPLAY", unopenable.c_str(), 1);
  options.backend = Backend::automatic;
  auto named = build(options);
  ASSERT_FALSE(named.ok());
  // A display was named, so the error must not claim that there is none.
  EXPECT_EQ(named.error().find("no display"), std::string::npos) << named.error();
  ::unsetenv("DISPLAY");

  options.backend = Backend::headless;
  // A setup error must end the build and come back with its text unchanged.
  options.setup = [](App&) -> base::Status { return base::err("web root missing"); };
  auto failed = build(options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "web root missing");

  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(ShellResources, ResourceFolderSitsBesideTheExecutablesFolder) {
  auto dir = resource_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // Two steps up from the executable and then down: /a/bin/app gives /a/Resources.
  EXPECT_EQ(*dir, exe.parent_path().parent_path() / "Resources");
}

TEST(ShellWebEngine, VersionIsWebKitGtksOwnNumbering) {
  const std::string v = web_engine_version();
  // The pattern alone would also accept a Safari-style number such as 605.1.15. The check on the
  // first dot refuses that, as its dot is at index 3, while 2.44.1 has it at 1.
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
  // No Safari-style branch: the part before the first dot is short.
  EXPECT_LT(v.find('.'), 3u) << v;
}

TEST(ShellUrls, AcceptsSchemesAndRefusesControlCharacters) {
  struct Case {
    // A std::string and not a C string, so that the last row can carry a NUL inside its length.
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:47321/", true},
      {"data:text/html,<p>x y</p>", true},
      {"about:blank", true},
      {"qbapp://localhost/index.html", true},
      {"x-apple.systempreferences:com.apple", true},
      {"", false},
      {"/relative/path", false},
      {":nothing", false},
      {"1http://a", false},
      {"ht tp://a", false},
      {"http://a/\n", false},
      {std::string("http://a/\0", 10), false},
  };
  // A scheme must start with a letter and may hold dots and hyphens but no space. After the colon
  // a space is accepted, as in the data row, while a newline or a NUL is refused.
  for (const auto& c : cases) EXPECT_EQ(check_absolute_url(c.url).ok(), c.ok) << c.url;
}

}  // namespace
}  // namespace platform::shell
