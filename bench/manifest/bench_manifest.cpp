// Reading a manifest with the installer's reader against nlohmann's own DOM parse of the same text,
// in the same run. Prints the time per read of each and their ratio (reader / nlohmann; below 1
// means the reader is faster). Not run in CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/manifest/manifest_reader.h"
#include "installer/src/manifest/manifest_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the results alive so no read is optimised away.
volatile std::size_t g_sink = 0;

// Best time of one call over `rounds` rounds of `reps` calls each, in microseconds.
template <class Fn>
double best_us(Fn&& fn, int rounds, int reps) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
  }
  return best;
}

// A manifest of about `target` bytes: the compiled-in one with many components of the usual shape.
std::string big_manifest(std::size_t target) {
  installer::Manifest m = installer::load_embedded_manifest();
  const installer::Component model = m.components.at(0);
  nlohmann::json out;
  for (int i = 0;; ++i) {
    installer::Component c = model;
    c.id = "component-" + std::to_string(i);
    c.requires_ids = {"quellbrook-z1u4"};
    c.min_ram_gb = 8 + i % 24;
    c.kind = i % 3 ? "models" : "runtime";
    c.artifacts.push_back(c.artifacts[0]);
    c.artifacts[1].file = "model-" + std::to_string(i) + ".gguf";
    c.artifacts[1].mirrors = {"https://mirror-a.example/m" + std::to_string(i), "https://mirror-b.example/m"};
    c.artifacts[1].method = "store";
    installer::PostStep step;
    step.label = "Configure \u00e9 " + std::to_string(i);
    step.run = {"{home}/bin/tool", "--flag", "value with \"quotes\""};
    step.timeout_sec = 30;
    step.write_json = installer::WriteJson{"{config}/x.json", {{"k", i}, {"list", {1.5, -2, "s"}}}};
    c.post.push_back(step);
    m.components.push_back(std::move(c));
    if (i % 64 == 63) {
      out = installer::manifest_to_json(m);
      const std::string text = out.dump(2);
      if (text.size() >= target) return text;
    }
  }
}

void compare(const char* what, const std::string& text) {
  if (!installer::parse_manifest(text).ok() || nlohmann::json::parse(text).is_discarded()) {
    std::printf("%s: does not read\n", what);
    return;
  }
  const int reps = std::max<int>(1, static_cast<int>(20'000'000 / (text.size() + 1)));
  const double ours = best_us([&] { g_sink = g_sink + installer::parse_manifest(text)->components.size(); }, 7, reps);
  const double theirs = best_us([&] { g_sink = g_sink + nlohmann::json::parse(text).size(); }, 7, reps);
  std::printf("%-28s %9zu bytes  reader %10.2f us  nlohmann DOM %10.2f us  ratio %.3f  (%.0f MB/s)\n", what,
              text.size(), ours, theirs, ours / theirs, text.size() / ours);
}

}  // namespace

int main() {
  compare("compiled-in manifest", std::string(installer::embedded_manifest_text()));
  compare("1 MB manifest", big_manifest(1 << 20));
  return 0;
}
