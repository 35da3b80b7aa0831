/*
 * Relays an answer part by part through one stream writer: start must succeed first, since without
 * a writer both write and finish return false.
 */
#include "app/src/runtime/streamed_answer.h"

#include "base/http/reason.h"

namespace app {

bool StreamedAnswer::start(base::http::Request& req, std::uint16_t status, base::http::HeaderList headers) {
  has_body_ = req.method() != "HEAD" && status != 204 && status != 304;
  headers.push_back({"Cache-Control", "no-store"});
  headers.push_back({"X-Content-Type-Options", "nosniff"});
  headers.push_back({"Connection", "close"});
  out_ = req.start_stream(status, base::http::relay_reason(status), headers, has_body_);
  return out_ != nullptr;
}

bool StreamedAnswer::write(std::string bytes) {
  if (!out_) return false;
  if (!has_body_ || bytes.empty()) return true;
  const std::size_t n = bytes.size();
  // Counted only once the writer has accepted the part, so neither dropped nor failed parts enter
  // the total.
  if (!out_->write_part(std::move(bytes))) return false;
  bytes_ += n;
  return true;
}

bool StreamedAnswer::finish() { return out_ && out_->finish(); }

}  // namespace app
