#pragma once
// The server's reading of the wire, without sockets: where a request head ends (the head limit
// counted exactly, whatever the reads were), the head itself (Beast's parser, its failures turned
// into values), and the chunked body decoder (trailers count against the head limit). Internal
// to base/http; any thread, no shared state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace base::http::wire {

// The empty lines (CR LF) before a request line, which are skipped (and counted against the
// head limit by the caller).
std::size_t empty_lines(std::string_view data);

// False as soon as the bytes so far cannot begin a request line ("METHOD SP target SP
// HTTP/d.d CR LF": a token, visible bytes, the version): a TLS hello or binary garbage is
// refused at its first bytes instead of waiting for a head that never comes.
bool request_line_prefix_ok(std::string_view data);

// Where a head that starts at `head` ends (the byte after its blank line), or nothing yet; then
// read on from `scanned`. `too_large` when the head is, or must become, longer than `limit`.
struct HeadScan {
  std::optional<std::size_t> end;
  bool too_large = false;
  std::size_t scanned = 0;
};
HeadScan scan_head(std::string_view head, std::size_t limit, std::size_t from = 0);

enum class Framing { none, length, chunked };

struct ParsedHead {
  std::string method;
  std::string target;
  HeaderList headers;
  bool http10 = false;
  bool keep_alive = false;
  bool head_method = false;
  bool expect_continue = false;
  Framing framing = Framing::none;
  std::uint64_t length = 0;  // Framing::length
  // The whole body, when it had arrived with the head (filled in by the connection, not here).
  std::optional<std::string> body;
};

// Parses one complete head (as found by scan_head). Nothing when it is not a request head this
// server takes (syntax, version, conflicting or unsupported body framing): answer 400.
std::optional<ParsedHead> parse_head(std::string_view head);

// Undoes chunked framing. The chunk-size line (with any extensions) is held to 4 KiB; trailer
// lines count against `trailer_budget` (what the head left of the head limit). A body whose
// chunk sizes add up past the body limit fails with `over_limit` as soon as the size line says so.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(std::size_t trailer_budget) : trailer_budget_(trailer_budget) {}
  enum class Status { more, done, bad, too_large, over_limit };
  void limit_body(std::uint64_t limit) { body_limit_ = limit; }
  // Consumes bytes of `in` and writes body bytes to `out`; stops when `out` is full, `in` is used
  // up, or the body ends (bytes after the end are left unconsumed).
  Status decode(std::string_view in, std::size_t& consumed, char* out, std::size_t out_len, std::size_t& produced);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done, failed };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  std::size_t line_ = 0;  // bytes of the current size or trailer line
  bool size_digits_ = false;
  bool trailer_empty_ = true;
  std::size_t trailer_budget_;
  std::uint64_t body_limit_ = UINT64_MAX;
  std::uint64_t announced_ = 0;  // the chunk sizes so far
};

}  // namespace base::http::wire
