#include "base/http/reason.h"

#include <algorithm>
#include <ostream>  // Beast's status header prints string views

#include <boost/beast/http/status.hpp>

namespace base::http {

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  // Not registered, but what the providers the relay speaks to send for an overloaded service.
  if (status == 529) return "Overloaded";
  namespace bhttp = boost::beast::http;
  const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r == "<unknown-status>") return std::nullopt;
  return std::string_view(r.data(), r.size());
}

std::string_view standard_reason(std::uint16_t status) { return reason_phrase(status).value_or("Unknown"); }

std::string_view relay_reason(std::uint16_t status) {
  static constexpr std::uint16_t kNamed[] = {200, 201, 204, 400, 401, 402, 403, 404, 408,
                                             409, 413, 422, 429, 500, 502, 503, 504, 529};
  if (std::find(std::begin(kNamed), std::end(kNamed), status) == std::end(kNamed)) return "Status";
  return reason_phrase(status).value_or("Status");
}

}  // namespace base::http
