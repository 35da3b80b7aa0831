/*
 * Builds the terminal run's texts from JSON records and the manifest. Fields are read through
 * lenient lookups, so a missing or mistyped one becomes a fallback such as "?" or "included"
 * instead of an exception. The boot record gives the machine lines and is indexed into component
 * rows, which feed the list, the selection steps and the questions; later snapshots feed the
 * progress table. Padding counts characters rather than bytes, so columns hold with non-ASCII
 * names.
 */
#include "installer/src/headless/terminal_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json/text.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace installer {
namespace {

using nlohmann::json;

// A non-object or an absent key yields one shared null, so lookups can be chained: with no "dirs"
// in the boot record, its "models" is simply null too. The result otherwise points into `o`, which
// has to outlive it.
const json& member(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  const auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::string text_or(const json& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Pads with blanks on the right to `width` characters (not bytes); never cuts.
std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = base::utf8_char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A row's byte count when it is a non-negative integer.
std::optional<std::uint64_t> whole_bytes(const json& v) {
  // The JSON library keeps signed and unsigned integers apart, so both are tried; a float such as
  // 5.0 gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string row_name(const std::map<std::string, std::string>& names, const std::string& id) {
  const auto it = names.find(id);
  if (it == names.end()) return {};
  // 25 characters plus the ellipsis fill the 26-character name column exactly; a name of 26 still
  // fits whole.
  if (base::utf8_char_count(it->second) >= 27) return base::utf8_prefix_chars(it->second, 25) + "…";
  return it->second;
}

// A done row is full even without byte counts. Otherwise a missing or zero total gives 0, which
// also avoids a division by zero, and a missing done count is taken as 0.
double row_fraction(const json& row, const std::string& phase) {
  if (phase == "done") return 1;
  const auto total = whole_bytes(member(row, "total"));
  if (!total || *total == 0) return 0;
  const auto done = whole_bytes(member(row, "done")).value_or(0);
  return static_cast<double>(done) / static_cast<double>(*total);
}

std::string row_status(const json& row, const std::string& phase) {
  // A download waiting for its next try after a failed one: why it failed, and when the next comes.
  if (const json& retry = member(row, "retry"); phase == "fetching" && retry.is_object()) {
    return fmt::format("{} — try {} of {} in {}s", text_or(member(retry, "why"), "failed"),
                       base::json::compact(member(retry, "next")), base::json::compact(member(retry, "of")),
                       base::json::compact(member(retry, "in")));
  }
  if (phase == "fetching") {
    const json& rate = member(row, "rate");
    const json& eta = member(row, "eta");
    // Decimal megabytes: a rate of 12500000 shows as 12.5 MB/s, a missing one as 0.0.
    const double mbps = rate.is_number() ? rate.get<double>() / 1e6 : 0.0;
    return fmt::format("{:>6.1f} MB/s  {}", mbps, eta.is_number() ? time_left_text(eta.get<double>()) : "");
  }
  const json& msg = member(row, "msg");
  return msg.is_string() ? msg.get<std::string>() : phase;
}

}  // namespace

std::vector<std::string> split_list(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      const std::string_view piece = std::string_view(v).substr(start, comma == std::string::npos ? v.npos : comma - start);
      // The piece after the last comma counts too: "a, b," gives "a", "b" and an empty piece.
      out.emplace_back(base::trim_unicode(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::string header_text(const Manifest& manifest) {
  return fmt::format("\n  QUELLBROOK · {}\n  {}\n", manifest.platform.edition, repeat("─", 56));
}

std::string machine_text(const json& boot) {
  const json& profile = member(boot, "profile");
  const json& ram = member(profile, "ramGb");
  const json& gpus = member(profile, "gpus");
  std::string gpu = "no discrete GPU";
  // The first listed GPU stands for the machine; with an empty list, or a first entry without a
  // text name, the default wording stays.
  if (gpus.is_array() && !gpus.empty()) {
    if (const json& name = member(gpus.front(), "name"); name.is_string()) gpu = name.get<std::string>();
  }
  std::string out = fmt::format("  {} · {} cores · {:.0f} GB · {}\n", text_or(member(profile, "cpu"), "?"),
                                base::json::compact(member(profile, "cores")),
                                ram.is_number() ? ram.get<double>() : 0.0, gpu);
  if (const json& free = member(profile, "diskFreeGb"); free.is_number()) {
    out += fmt::format("  {:.0f} GB free for models at {}\n", free.get<double>(),
                       text_or(member(member(boot, "dirs"), "models"), ""));
  }
  if (const json& issues = member(member(boot, "eligibility"), "issues"); issues.is_array()) {
    for (const auto& issue : issues) out += fmt::format("  ! {}\n", text_or(issue, ""));
  }
  out += "\n";
  return out;
}

std::map<std::string, const json*> rows_by_id(const json& boot) {
  // The map holds pointers into `boot`, so the record must outlive it and stay unmodified
  // meanwhile.
  std::map<std::string, const json*> out;
  if (const json& rows = member(boot, "components"); rows.is_array()) {
    for (const auto& row : rows) out.emplace(text_or(member(row, "id"), ""), &row);
  }
  return out;
}

std::string size_text(const json* row) {
  const auto bytes = row ? whole_bytes(member(*row, "download")) : std::nullopt;
  if (!bytes || *bytes == 0) return "included";
  // 1500000000 bytes give "1.5 GB download", 250000000 give "250 MB download".
  if (*bytes > 999'999'999) return fmt::format("{:.1f} GB download", static_cast<double>(*bytes) / 1e9);
  return fmt::format("{:.0f} MB download", static_cast<double>(*bytes) / 1e6);
}

bool is_recommended(const json* row) {
  if (!row) return false;
  const json& r = member(*row, "recommended");
  return r.is_boolean() && r.get<bool>();
}

// With no row, a component that isn't required is labelled optional and its size reads "included".
// Columns are padded but not cut, so an id longer than 22 characters pushes the rest of its line
// to the right.
std::string list_line(const Component& c, const json* row) {
  const char* label = c.required ? "required" : is_recommended(row) ? "recommended" : "optional";
  return "  " + pad_right(c.id, 22) + " " + pad_right(label, 12) + " " + pad_right(size_text(row), 18) + " " + c.name +
         "\n";
}

// Required beats both lists, and `without` beats `with`: an optional id named in both ends up
// unselected. Being named in either list settles the choice, so a question remains only for
// unnamed, non-required components of an interactive run, with the recommendation as its default.
SelectionStep selection_step(const Component& c, bool recommended, bool automatic, const std::vector<std::string>& with,
                             const std::vector<std::string>& without) {
  const bool in_with = contains(with, c.id);
  const bool in_without = contains(without, c.id);
  SelectionStep step;
  step.value = c.required || in_with || recommended;
  if (!c.required && in_without) step.value = false;
  step.ask = !(c.required || automatic || in_with || in_without);
  return step;
}

std::string question_text(const Component& c, std::string_view size, bool default_yes) {
  return fmt::format("  {} — {} ({})? [{}] ", c.name, c.tagline, size, default_yes ? "Y/n" : "y/N");
}

bool answer_selects(const std::optional<std::string>& line, bool default_yes) {
  if (!line) return default_yes;
  const std::string answer = base::ascii_lower(base::trim_unicode(*line));
  if (answer.empty()) return default_yes;
  return answer.front() == 'y';
}

// NaN, infinite and negative inputs show as 0:00; the first two have no meaningful integer to
// round to. 125 s gives 2:05, and 3725 s splits into 1, 2 and 5, shown as 1:02:05.
std::string time_left_text(double seconds) {
  // Rounded once, then split, so that 119.6 s carries into 2:00 rather than showing 1:60.
  const long long total = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds) : 0;
  const long long h = total / 3600;
  const long long m = total / 60 % 60;
  const long long s = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::vector<std::string> table_lines(const json& snapshot, const std::map<std::string, std::string>& names) {
  std::vector<std::string> out;
  const json& comps = member(snapshot, "comps");
  if (!comps.is_array()) return out;
  for (const auto& row : comps) {
    const std::string phase = text_or(member(row, "phase"), "");
    if (phase == "idle" || phase == "skipped") continue;
    const double fraction = row_fraction(row, phase);
    // The cap keeps `filled` within 22: a done count above the total would otherwise make the
    // unsigned 22 - filled wrap around to a huge repeat count. Half done fills 11 cells. The
    // printed percentage isn't capped.
    const auto filled = static_cast<std::size_t>(std::lround(std::min(fraction, 1.0) * 22));
    const std::string bar = repeat("█", filled) + repeat("░", 22 - filled);
    out.push_back("  " + pad_right(row_name(names, text_or(member(row, "id"), "")), 26) + " " + bar + " " +
                  fmt::format("{:>4.0f}%  ", fraction * 100) + row_status(row, phase));
  }
  return out;
}

std::string summary_text(bool ok, std::chrono::nanoseconds elapsed) {
  // 125.4 s rounds to 125 and reads 2m 05s. Minutes don't roll over into hours, so 3700 s reads
  // 61m 40s.
  const long long secs = std::max<long long>(0, std::llround(std::chrono::duration<double>(elapsed).count()));
  if (ok) return fmt::format("  Ready in {}m {:02}s.\n", secs / 60, secs % 60);
  return fmt::format("  Finished with errors after {}m {:02}s — rerun to resume; finished parts are kept.\n", secs / 60,
                     secs % 60);
}

}  // namespace installer
