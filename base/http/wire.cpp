/*
 * Turns the raw bytes of an HTTP/1 request into values. Leading empty lines are measured, the
 * first line is checked while still incomplete, scan_head finds where the head ends, and
 * parse_head turns that range into fields and a body framing. When the framing is chunked, a
 * ChunkedDecoder takes the bytes after the head. The free functions keep nothing between calls, so
 * the caller hands scan_head's scanned back as from; the decoder keeps its own place and can be
 * fed in pieces.
 */
#include "base/http/wire.h"

#include <cstring>
#include <limits>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/text/strings.h"

namespace base::http::wire {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kChunkLineLimit = 4096;

bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Counts bytes, not lines: "\r\n\r\nGET" gives 4. A CR at the end with no LF yet is left out, so
// it can be looked at again when more arrives.
std::size_t empty_lines(std::string_view data) {
  std::size_t n = 0;
  while (data.size() - n >= 2 && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}

bool request_line_prefix_ok(std::string_view data) {
  // A CR alone may be the first half of an empty line whose LF has not arrived yet.
  if (data == "\r") return true;
  // The parts in order. in_part counts the bytes taken in the current one, which is how an empty
  // method or target is refused.
  enum { method, target, version, cr, lf } at = method;
  std::size_t in_part = 0;
  // A lowercase d stands for one digit and cannot be mistaken for a literal, as the fixed letters
  // are capitals. In "HTTP/1.1", positions 5 and 7 are tested as digits.
  static constexpr std::string_view kVersion = "HTTP/d.d";
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    switch (at) {
      case method:
        if (c == ' ' && in_part > 0) {
          at = target, in_part = 0;
        } else if (is_tchar(c)) {
          ++in_part;
        } else {
          return false;
        }
        break;
      case target:
        if (c == ' ' && in_part > 0) {
          at = version, in_part = 0;
        } else if (c > 0x20 && c != 0x7F) {
          ++in_part;
        } else {
          return false;
        }
        break;
      case version: {
        const char want = kVersion[in_part];
        const bool ok = want == 'd' ? (c >= '0' && c <= '9') : ch == want;
        if (!ok) return false;
        if (++in_part == kVersion.size()) at = cr;
        break;
      }
      case cr:
        if (c != '\r') return false;
        at = lf;
        break;
      case lf:
        return c == '\n';
    }
  }
  return true;
}

HeadScan scan_head(std::string_view head, std::size_t limit, std::size_t from) {
  HeadScan out;
  // Only the first `limit` bytes can hold the blank line of a head that fits.
  const std::size_t window = head.size() < limit ? head.size() : limit;
  // The blank line may straddle two reads, with up to three of its four bytes already scanned, so
  // the search steps back: from 50 restarts at 47.
  const std::size_t start = from > 3 ? from - 3 : 0;
  const std::size_t at = start < window ? head.substr(0, window).find("\r\n\r\n", start) : std::string_view::npos;
  if (at != std::string_view::npos) {
    out.end = at + 4;
  } else {
    // With limit bytes present and no blank line among them, the end can only come later. At limit
    // 10, ten such bytes are already too large, while a head of exactly 10 fits.
    out.too_large = head.size() >= limit;
  }
  out.scanned = window;
  return out;
}

std::optional<ParsedHead> parse_head(std::string_view head) {
  try {
    bhttp::request_parser<bhttp::empty_body> p;
    p.header_limit(std::numeric_limits<std::uint32_t>::max());  // our own limit was applied exactly
    p.eager(false);
    // Otherwise Beast would hold a declared Content-Length against its own default limit and
    // refuse the head.
    p.body_limit(boost::none);  // bodies are the reader's business, not the head's
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec && ec != bhttp::error::need_buffer) return std::nullopt;
    if (!p.is_header_done()) return std::nullopt;
    const auto& msg = p.get();
    if (msg.version() != 10 && msg.version() != 11) return std::nullopt;

    ParsedHead out;
    out.method = std::string(msg.method_string());
    out.target = std::string(msg.target());
    out.http10 = msg.version() == 10;
    out.head_method = msg.method() == bhttp::verb::head;
    // HTTP/1.0 connections are not kept, even if the client asks for it.
    out.keep_alive = msg.keep_alive() && !out.http10;
    std::size_t transfer_encodings = 0;
    bool content_length = false;
    for (const auto& f : msg) {
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      const std::string_view name(f.name_string().data(), f.name_string().size());
      const std::string_view value(f.value().data(), f.value().size());
      if (iequals_ascii(name, "Transfer-Encoding")) {
        ++transfer_encodings;
        // Only plain chunked framing: a body we cannot undo is refused, not misread.
        if (!iequals_ascii(trim_ascii(value), "chunked")) return std::nullopt;
      } else if (iequals_ascii(name, "Content-Length")) {
        content_length = true;
      } else if (iequals_ascii(name, "Expect") && !out.http10) {
        out.expect_continue = iequals_ascii(trim_ascii(value), "100-continue");
      }
    }
    // Chunked together with Content-Length would give two answers to where the body ends, so
    // neither is picked.
    if (transfer_encodings > 1 || (transfer_encodings == 1 && (content_length || out.http10))) return std::nullopt;
    if (transfer_encodings == 1) {
      out.framing = Framing::chunked;
    } else if (auto n = p.content_length(); n && *n > 0) {
      out.framing = Framing::length;
      out.length = *n;
    }
    // With no body there is nothing for the client to hold back.
    if (out.framing == Framing::none) out.expect_continue = false;
    return out;
  } catch (...) {
    // Beast reports some limits by throwing (a field over 64 KiB, memory): a bad request.
    return std::nullopt;
  }
}

// One state machine that keeps its place between calls. For "5;x\r\nhello\r\n0\r\n\r\n" it reads
// size 5, passes over the extension and copies hello; size 0 then leads to the trailer, whose
// blank line gives done. The status more means either that the input is used up or that out is
// full.
ChunkedDecoder::Status ChunkedDecoder::decode(std::string_view in, std::size_t& consumed, char* out,
                                              std::size_t out_len, std::size_t& produced) {
  consumed = 0;
  produced = 0;
  // Failure is final: whichever status is returned now, a later call returns bad.
  const auto fail = [&](Status s) {
    state_ = State::failed;
    return s;
  };
  const auto count_trailer = [&]() {
    if (trailer_budget_ == 0) return false;
    --trailer_budget_;
    return true;
  };
  while (consumed < in.size()) {
    const auto c = static_cast<unsigned char>(in[consumed]);
    switch (state_) {
      case State::size: {
        const int h = base::hex_digit_value(c);
        if (++line_ > kChunkLineLimit) return fail(Status::bad);
        if (h >= 0) {
          // Four more bits must fit, or the shift would drop the top digit and turn a huge chunk
          // into a small one.
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(Status::bad);
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(h);
          size_digits_ = true;
        } else if (!size_digits_) {
          return fail(Status::bad);
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::ext;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else {
          return fail(Status::bad);
        }
        ++consumed;
        break;
      }
      case State::ext:
        if (++line_ > kChunkLineLimit) return fail(Status::bad);
        if (c == '\r') {
          state_ = State::size_lf;
        } else if (is_ctl(c)) {
          return fail(Status::bad);
        }
        ++consumed;
        break;
      case State::size_lf:
        if (c != '\n') return fail(Status::bad);
        ++consumed;
        // Written as a subtraction because announced_ + remaining_ could wrap. With limit 10 and 8
        // announced, a chunk of 3 fails before any of it is copied.
        if (remaining_ > body_limit_ - announced_) return fail(Status::over_limit);  // announced_ <= limit
        announced_ += remaining_;
        line_ = 0;
        size_digits_ = false;
        state_ = remaining_ == 0 ? State::trailer : State::data;
        trailer_empty_ = true;
        break;
      case State::data: {
        // Tested only when a data byte is waiting, so an out that fills exactly at a chunk's end
        // does not keep the framing after it from being consumed.
        if (produced == out_len) return Status::more;
        std::uint64_t n = in.size() - consumed;
        if (n > remaining_) n = remaining_;
        if (n > out_len - produced) n = out_len - produced;
        std::memmove(out + produced, in.data() + consumed, static_cast<std::size_t>(n));
        produced += static_cast<std::size_t>(n);
        consumed += static_cast<std::size_t>(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (c != '\r') return fail(Status::bad);
        ++consumed;
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return fail(Status::bad);
        ++consumed;
        state_ = State::size;
        break;
      case State::trailer:
        // The blank line that ends the body is free; every byte of a trailer field counts.
        if (c == '\r' && trailer_empty_) {
          state_ = State::trailer_lf;
        } else {
          if (is_ctl(c) && c != '\r') return fail(Status::bad);
          if (!count_trailer()) return fail(Status::too_large);
          if (c == '\r') {
            state_ = State::trailer_lf;
          } else {
            trailer_empty_ = false;
          }
        }
        ++consumed;
        break;
      case State::trailer_lf:
        if (c != '\n') return fail(Status::bad);
        ++consumed;
        if (trailer_empty_) {
          state_ = State::done;
          return Status::done;
        }
        // The LF counts as well: "A: b\r\n" uses 6 of the budget.
        if (!count_trailer()) return fail(Status::too_large);
        trailer_empty_ = true;
        state_ = State::trailer;
        break;
      case State::done:
        return Status::done;
      case State::failed:
        return Status::bad;
    }
  }
  if (state_ == State::data && remaining_ == 0) state_ = State::data_cr;
  return state_ == State::done ? Status::done : state_ == State::failed ? Status::bad : Status::more;
}

}  // namespace base::http::wire
