#pragma once
// The server's validator of one version of a file, which a resumed download sends back in
// If-Range so that the server adds bytes only of the version already held: a strong ETag as the
// server wrote it ("\"v1\""), else its Last-Modified date when the answer's own Date is at least a
// second later (resume_validator). Bytes of two answers are joined only where such a validator,
// named again by the second answer, or the manifest's SHA-256 vouches for them. Resume records
// keep it on disk, where anything may have been left, and it goes into a request header: only
// plain text is taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace installer {

inline constexpr std::size_t kMaxValidator = 256;

// 1 to 256 bytes of visible ASCII with blanks only inside.
inline bool is_validator_text(std::string_view v) {
  if (v.empty() || v.size() > kMaxValidator || v.front() == ' ' || v.back() == ' ') return false;
  for (const char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Seconds since 1970 of an HTTP-date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT");
// nothing for any other text. The obsolete forms are not read: a date in one of them then vouches
// for no version, and a download that needs one starts over.
inline std::optional<std::int64_t> http_date_seconds(std::string_view t) {
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t day_name = kDays.find(t.substr(0, 3));
  const std::size_t month = kMonths.find(t.substr(8, 3));
  if (day_name == std::string_view::npos || day_name % 3 != 0 || month == std::string_view::npos || month % 3 != 0) {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t len) -> int {
    int n = 0;
    for (const char c : t.substr(at, len)) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
            second = number(23, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month / 3 + 1),
                                        std::chrono::day(day < 0 ? 0 : day)};
  if (year < 0 || day < 0 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace installer
