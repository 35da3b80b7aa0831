/*
 * Cuts a status line at its colons and turns the percent field into a JSON number, giving up at
 * the first part that does not fit.
 */
#include "installer/src/elevated/apt_status.h"

#include <charconv>
#include <cmath>
#include <string>

namespace installer {

std::optional<nlohmann::json> apt_progress(std::string_view line) {
  constexpr std::string_view kPrefix = "pmstatus:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  const auto first = rest.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first + 1);
  // Later colons stay in the text: "pmstatus:vim:40.5:a:b" gives 40.5 and "a:b". Without a second
  // colon, the whole rest is the percent.
  const auto second = rest.find(':');
  std::string_view percent = rest.substr(0, second);
  const std::string_view text = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  // A decimal number: one sign at most, "inf" and "nan" included.
  const bool plus = percent.starts_with('+');
  if (plus) percent.remove_prefix(1);
  // from_chars accepts a minus itself, so "+-5" would pass as -5 without this check.
  if (percent.empty() || (plus && percent.starts_with('-'))) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(percent.data(), percent.data() + percent.size(), value);
  if (ec != std::errc() || end != percent.data() + percent.size()) return std::nullopt;
  // JSON has no infinity or NaN, hence the null.
  return nlohmann::json{{"progress", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr)},
                        {"text", std::string(text)}};
}

}  // namespace installer
