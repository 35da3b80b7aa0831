/*
 * Converts unsigned counts from the manifest to signed nanoseconds and adds them to a clock time,
 * clamping at the maximum in both steps.
 */
#include "installer/src/manifest/timeouts.h"

#include <limits>
#include <type_traits>

namespace installer {
namespace {

std::chrono::nanoseconds saturating(std::uint64_t count, std::uint64_t ns_per_unit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Dividing the limit avoids overflow in the test itself. With seconds, 9'223'372'036 is still
  // multiplied, while 9'223'372'037 gives the maximum.
  if (count > kMax / ns_per_unit) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(count * ns_per_unit));
}

}  // namespace

std::chrono::nanoseconds duration_from_ms(std::uint64_t ms) { return saturating(ms, 1'000'000); }
std::chrono::nanoseconds duration_from_secs(std::uint64_t secs) { return saturating(secs, 1'000'000'000); }

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds d) {
  using TP = std::chrono::steady_clock::time_point;
  static_assert(std::is_same_v<TP::duration, std::chrono::nanoseconds>);
  // A zero or negative wait ends at `now`.
  if (d <= std::chrono::nanoseconds::zero()) return now;
  const auto n = now.time_since_epoch().count();
  const auto m = TP::max().time_since_epoch().count();
  // The subtraction runs only for positive `n`, where it cannot overflow. For `n` of zero or
  // below, the sum cannot exceed the maximum.
  if (n > 0 && d.count() > m - n) return TP::max();
  return TP(std::chrono::nanoseconds(n + d.count()));
}

std::chrono::nanoseconds manifest_request_timeout(const Remote& remote) { return duration_from_ms(remote.timeout_ms); }

std::chrono::nanoseconds health_wait_timeout(const PostStep& step) {
  return duration_from_secs(step.timeout_sec.value_or(30));
}

}  // namespace installer
