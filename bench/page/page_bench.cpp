// bench/page: what the installer's page costs the machine while it animates.
//
// The installer's window program (the real page over the real engine, offline, in a sandbox
// folder) in WebKit's default mode, on the display it is given (run it under xvfb-run for a
// virtual one). In alternating windows of time it shows
//   1. a blank page (the reference),
//   2. the installer's page with its backdrop animating,
//   3. the same page with reduced motion asked for (GTK's animations off, which the page reads as
//      prefers-reduced-motion),
// and samples the CPU time of the window's web processes. It prints the median of each, in cores
// (CPU seconds per second), and each page's figure beside the blank page's.
// Usage: xvfb-run -a -s "-screen 0 1600x1200x24" bench_page [rounds] [seconds per window]
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/window/window_app.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tests/support/web_process.h"
#include "tests/support/webkit_page.h"

namespace {

namespace fs = std::filesystem;

// CPU seconds used so far by the web processes under this one.
double web_cpu_seconds() {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : testsupport::web_processes_of(::getpid())) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after "pid (comm)".
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

// The web processes' CPU, in cores, over `seconds` of the loop running.
double cores_over(int seconds) {
  const double before = web_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  testsupport::pump_for(seconds * 1000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (web_cpu_seconds() - before) / wall;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void set_animations(bool on) { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", on, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_page: no display; run it under xvfb-run\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench-page-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("CORVANTIS_SANDBOX", (root / "sandbox").c_str(), 1);
  ::setenv("CORVANTIS_OFFLINE", "1", 1);
  ::setenv("CORVANTIS_PAYLOAD_DIR", (root / "payload").c_str(), 1);

  installer::WindowProgramOptions o;
  o.backend = platform::shell::Backend::gtk;
  auto built = installer::WindowProgram::build(installer::load_embedded_manifest(), "Quellbrook Setup", std::move(o));
  if (!built) {
    std::fprintf(stderr, "bench_page: %s\n", built.error().c_str());
    return 2;
  }
  auto program = std::move(*built);
  auto window = program->app().window("main");
  WebKitWebView* view = platform::shell::gtk::native_web_view(*window);
  const std::string page = std::string(platform::shell::kAssetScheme) + "://localhost/index.html";

  // Shows `url` with animations on or off and lets it settle (the page's intro ends after 2.3 s).
  const auto show = [&](const std::string& url, bool animations) {
    set_animations(animations);
    (void)window->load_url(url);
    testsupport::pump_until([&] { return !webkit_web_view_is_loading(view); }, 30);
    testsupport::pump_for(3000);
  };

  std::vector<double> blank, animating, reduced;
  std::string reduced_seen;
  for (int r = 0; r < rounds; ++r) {
    show("about:blank", true);
    blank.push_back(cores_over(seconds));
    show(page, true);
    animating.push_back(cores_over(seconds));
    show(page, false);
    reduced_seen = testsupport::page_value(view, "matchMedia('(prefers-reduced-motion: reduce)').matches").value_or("?");
    reduced.push_back(cores_over(seconds));
    std::fprintf(stderr, "round %d: blank %.3f, animating %.3f, reduced motion %.3f cores\n", r + 1, blank.back(),
                 animating.back(), reduced.back());
  }
  const double b = median(blank);
  const auto ratio = [b](double v) { return b > 0.0005 ? fmt::format("{:.1f}x the blank page", v / b) : std::string("blank page ~0"); };
  const bool composited = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) !=
                          WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  fmt::print("bench/page: web process CPU, median of {} windows of {} s each (cores); drawn {}\n", rounds, seconds,
             composited ? "with WebKit's compositing" : "without compositing (no GPU for the web engine)");
  fmt::print("  {:<32}{:.3f}\n", "blank page (reference)", b);
  fmt::print("  {:<32}{:.3f}   ({})\n", "installer page, animating", median(animating), ratio(median(animating)));
  fmt::print("  {:<32}{:.3f}   ({}; prefers-reduced-motion matched: {})\n", "installer page, reduced motion",
             median(reduced), ratio(median(reduced)), reduced_seen);
  program->app().exit(0);
  program->run();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
