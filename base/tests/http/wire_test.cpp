// The server's reading of the wire without sockets: the head limit, heads, chunked bodies.
#include "base/http/wire.h"

#include <gtest/gtest.h>

using base::http::wire::ChunkedDecoder;
using base::http::wire::Framing;
using base::http::wire::parse_head;
using base::http::wire::request_line_prefix_ok;
using base::http::wire::scan_head;

namespace {

// Decodes `in` fed in pieces of `step` bytes into an output of `out_step` bytes at a time.
struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  // Total bytes of the input that the decoder took, which can be fewer than were offered.
  std::size_t consumed;
};
// Calls the decoder until it reports something other than more, or until it stalls with all input
// offered. The small default output makes a ten-byte chunk need at least two calls, so a full
// output buffer is exercised along with split input.
Decoded decode_all(std::string_view in, std::size_t budget, std::size_t step, std::size_t out_step = 7) {
  ChunkedDecoder d(budget);
  Decoded r{ChunkedDecoder::Status::more, {}, 0};
  std::size_t fed = 0;  // bytes offered so far
  while (r.status == ChunkedDecoder::Status::more) {
    fed = std::min(in.size(), fed + step);
    std::size_t consumed = 0, produced = 0;
    std::string out(out_step, '\0');
    // The window runs from the first byte not yet taken up to fed, so bytes the decoder left
    // behind are offered again together with the new ones.
    r.status = d.decode(in.substr(r.consumed, fed - r.consumed), consumed, out.data(), out.size(), produced);
    r.consumed += consumed;
    // Appended before the status is tested again, so data produced by the same call that ends in
    // bad or done is kept.
    r.body.append(out.data(), produced);
    // Spent input alone is no reason to stop, since output may still be waiting for room. Only a
    // call that moves nothing ends the loop; without this, a cut body such as "3\r\nab" would spin
    // forever.
    if (r.status == ChunkedDecoder::Status::more && consumed == 0 && produced == 0 && fed == in.size()) break;
  }
  return r;
}

}  // namespace

TEST(HeadScan, TheLimitIsExactWhereverTheBlankLineFalls) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  const std::size_t n = head.size();
  struct Case {
    std::size_t limit;
    bool fits;
  } cases[] = {{n, true}, {n + 1, true}, {n - 1, false}, {n - 3, false}, {8, false}};
  for (const auto& c : cases) {
    // Whole, and as a growing prefix (the head arriving byte by byte).
    for (std::size_t have = 1; have <= n; ++have) {
      const auto scan = scan_head(std::string_view(head).substr(0, have), c.limit);
      if (scan.end) {
        EXPECT_TRUE(c.fits) << "limit " << c.limit << " have " << have;
        EXPECT_EQ(*scan.end, n);
        // The end may be reported only once the last byte of the blank line is there, not a byte
        // earlier.
        EXPECT_EQ(have, n);
      }
      if (scan.too_large) {
        EXPECT_FALSE(c.fits) << "limit " << c.limit << " have " << have;
        // A refusal before the limit is reached would turn away a head that could still fit.
        EXPECT_GE(have, c.limit);
        break;
      }
    }
    // Bytes after the blank line belong to the next request and must not count towards the limit,
    // while a head that is too long is refused even though its end is in the buffer.
    const auto whole = scan_head(head + "next request bytes", c.limit);
    EXPECT_EQ(whole.end.has_value(), c.fits) << c.limit;
    EXPECT_EQ(whole.too_large, !c.fits) << c.limit;
  }
}

TEST(HeadScan, ResumesWhereTheLastScanStopped) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::size_t scanned = 0;
  for (std::size_t have = 1; have <= head.size(); ++have) {
    const auto scan = scan_head(std::string_view(head).substr(0, have), 1024, scanned);
    if (have < head.size()) {
      ASSERT_FALSE(scan.end) << have;
      // Carried into the next call as the resume point. With one new byte per call, the four-byte
      // ending is never wholly new, so resuming must not lose the part already seen.
      scanned = scan.scanned;
    } else {
      ASSERT_TRUE(scan.end);
      EXPECT_EQ(*scan.end, head.size());
    }
  }
}

TEST(RequestLinePrefix, RefusesBytesThatCannotBeginARequestAsSoonAsTheyArrive) {
  struct Case {
    // Rows holding NUL bytes pass an explicit length, because a plain literal would end at the
    // first NUL.
    std::string bytes;
    // True means the bytes can still grow into a request line, so even "GE" passes. A bare LF or a
    // second space is refused at once, as no later byte could repair it.
    bool ok;
  } cases[] = {
      {"", true},
      {"GE", true},
      {"GET /a?b=c HTTP/1.", true},
      {"GET /a HTTP/1.1\r\nHost: anything \x01 goes", true},  // the line is whole: the parser judges the rest
      {"M-SEARCH * HTTP/1.1\r", true},
      {"\r", true},  // an empty line before the request line, cut between its CR and LF
      {"\r\r", false},
      {std::string("\x16\x03\x01\x02\x00", 5), false},  // a TLS hello
      {std::string("\0\0\0", 3), false},
      {" GET", false},
      {"GET  /", false},
      {"GET /a\x01", false},
      {"GET /a HTTP/x", false},
      {"GET /a HTTP/1.1\n", false},
      {"GET /a HTTP/1.1 \r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_line_prefix_ok(c.bytes), c.ok) << c.bytes;
}

TEST(ParseHead, TakesRequestsAndRefusesFramingItCannotUndo) {
  struct Case {
    std::string head;
    // Refused rows include a chunked coding beside a Content-Length, and two lengths that differ:
    // the end of the body would be in doubt, and with it the start of the next request.
    bool ok;
    Framing framing;
    // Nonzero only with Framing::length; a Content-Length of 0 is reported as Framing::none, the
    // same as having no body.
    std::uint64_t length;
    // The HTTP/1.0 row expects false even though it asks for keep-alive.
    bool keep_alive;
  } cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n", true, Framing::none, 0, true},
      {"POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n", true, Framing::length, 33554432, true},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, Framing::none, 0, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, Framing::chunked, 0, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n", true, Framing::chunked, 0, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, Framing::none, 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, Framing::none, 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false, Framing::none, 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false, Framing::none, 0, false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, Framing::none, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, Framing::none, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, Framing::none, 0, false},
      {"GET / HTTP/2.0\r\n\r\n", false, Framing::none, 0, false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", false, Framing::none, 0, false},
      {"NOT HTTP AT ALL\r\n\r\n", false, Framing::none, 0, false},
  };
  for (const auto& c : cases) {
    const auto h = parse_head(c.head);
    ASSERT_EQ(h.has_value(), c.ok) << c.head;
    // A refused head has no fields to compare, so the last three columns of its row are only
    // fillers.
    if (!h) continue;
    EXPECT_EQ(h->framing, c.framing) << c.head;
    EXPECT_EQ(h->length, c.length) << c.head;
    EXPECT_EQ(h->keep_alive, c.keep_alive) << c.head;
  }
}

TEST(ChunkedDecoder, UndoesChunksSplitAnywhere) {
  struct Case {
    std::string in;
    ChunkedDecoder::Status status;
    // What was decoded before the status was reached, so a bad or cut input can still have one:
    // "3\r\nabcX" yields abc and then fails on the X. Sizes are hexadecimal: A means ten bytes,
    // and 1 followed by sixteen zeros is 2^64, one more than 64 bits can hold.
    std::string body;
  } cases[] = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ChunkedDecoder::Status::done, "abcde"},
      {"A;name=value\r\n0123456789\r\n0\r\n\r\n", ChunkedDecoder::Status::done, "0123456789"},
      {"3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n", ChunkedDecoder::Status::done, "abc"},
      {"0\r\n\r\nGET / HTTP/1.1\r\n", ChunkedDecoder::Status::done, ""},
      {"3\r\nabcX\r\n", ChunkedDecoder::Status::bad, "abc"},
      {"g\r\n", ChunkedDecoder::Status::bad, ""},
      {"\r\n", ChunkedDecoder::Status::bad, ""},
      {"3\nabc\r\n", ChunkedDecoder::Status::bad, ""},
      {"10000000000000000\r\n", ChunkedDecoder::Status::bad, ""},
      {"3;\x01\r\nabc\r\n", ChunkedDecoder::Status::bad, ""},
      {"1;" + std::string(5000, 'e') + "\r\n", ChunkedDecoder::Status::bad, ""},
      {"3\r\nab", ChunkedDecoder::Status::more, "ab"},
  };
  for (const auto& c : cases) {
    // A step of 1 cuts between every CR and LF, and the full size offers everything at once;
    // status and body must not depend on the cuts.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.in.size()}) {
      const auto r = decode_all(c.in, 1024, step);
      EXPECT_EQ(r.status, c.status) << c.in.substr(0, 40) << " step " << step;
      EXPECT_EQ(r.body, c.body) << c.in.substr(0, 40) << " step " << step;
    }
  }
  // Bytes after the end stay for the next request.
  const auto r = decode_all("0\r\n\r\nGET", 1024, 64);
  // All eight bytes are offered in one call, yet only "0\r\n\r\n" is taken.
  EXPECT_EQ(r.consumed, 5u);
}

TEST(ChunkedDecoder, TrailersCountAgainstWhatTheHeadLeftOfItsLimit) {
  // Ends right after the zero-size chunk line, so trailer fields can be appended directly.
  const std::string body = "1\r\nx\r\n0\r\n";
  const std::string field = "X-T: " + std::string(100, 'v') + "\r\n";  // 107 bytes
  struct Case {
    std::string trailers;
    // Counts whole field lines with their CR LF: 107 bytes pass on a budget of 107 and fail on
    // 106.
    std::size_t budget;
    ChunkedDecoder::Status status;
  } cases[] = {
      {"", 0, ChunkedDecoder::Status::done},  // the closing blank line is free
      {field, field.size(), ChunkedDecoder::Status::done},
      {field, field.size() - 1, ChunkedDecoder::Status::too_large},
      {"X-Big: " + std::string(70000, 'b') + "\r\n", 65536, ChunkedDecoder::Status::too_large},
  };
  for (const auto& c : cases) {
    // Pieces of 4096 bytes spread the 70,009-byte trailer over many calls, so the count has to
    // survive from one call to the next.
    const auto r = decode_all(body + c.trailers + "\r\n", c.budget, 4096);
    EXPECT_EQ(r.status, c.status) << c.trailers.size() << " of " << c.budget;
  }
  // 200,000 small fields: refused long before the end.
  std::string many = body;
  // Five bytes each, a million in all. No single field is large, so only a running total can
  // refuse them; 13,107 fields make 65,535 bytes, and the next one goes over.
  for (int i = 0; i < 200000; ++i) many += "a:b\r\n";
  EXPECT_EQ(decode_all(many + "\r\n", 65536, 65536).status, ChunkedDecoder::Status::too_large);
}
