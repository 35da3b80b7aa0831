#pragma once
// Which URLs a download may ask, judged on libcurl's own reading of the URL (base::http::url_origin)
// for every candidate and for every redirect hop: http or https only, and plain http off this
// machine only for a file with a SHA-256 to check it against (such bytes can be altered on the
// way).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace installer {

// True for a plain-http URL whose host is not this machine.
bool needs_checksum(std::string_view url);

// Nothing when the URL may be asked; otherwise the refusal, never worth retrying:
// "refusing {url}: only http and https URLs are downloaded" (unsupported) or
// "refusing {url}: a download over plain http needs a sha256 in the manifest" (permission).
std::optional<base::Err> refuse_source(std::string_view url, bool checksummed);

}  // namespace installer
