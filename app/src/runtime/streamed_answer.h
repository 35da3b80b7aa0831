#pragma once
// An answer relayed to a client as it arrives (the engine page's answer to a job, a cloud
// provider's answer to the page): the head with the app's reason phrase, the relayed headers
// and the three the app always adds (Cache-Control: no-store, X-Content-Type-Options: nosniff,
// Connection: close), then each part as one chunk, flushed at once. HEAD answers and 204 or 304
// carry no body whatever arrives. Counts the body bytes and tells whether the client took the
// whole answer. One thread.
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/server.h"

namespace app {

class StreamedAnswer {
 public:
  // Writes the head; false when it could not be written (the client is gone). `headers` are
  // the relayed ones, already filtered.
  bool start(base::http::Request& req, std::uint16_t status, base::http::HeaderList headers);
  bool has_body() const { return has_body_; }
  // One part; parts of an answer without body are dropped. False once the client is gone.
  bool write(std::string bytes);
  // Ends the body (the last chunk) and waits until the client has taken everything; false
  // when it did not (it left, or stopped reading for the server's write time-out).
  bool finish();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<base::http::StreamWriter> out_;
  bool has_body_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace app
