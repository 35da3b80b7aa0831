/*
 * Formats a system clock time as a UTC date and time using integer arithmetic alone, without the C
 * library's time functions or any time zone data.
 */
#include "base/text/timestamp.h"

#include <fmt/format.h>

#include <cstdint>

namespace base {

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::uint64_t secs = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t rem = secs % 86400;
  // Counts days from 0000-03-01, so that the leap day comes last in each counted year. For day 0
  // this gives era 4, year 1969, day of year 306 and month index 10, which is January 1st.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year, so they belong to the next calendar year: 1969
  // becomes 1970.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
}

}  // namespace base
