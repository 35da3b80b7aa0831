// Reading a request body through a BodyReader, without sockets: the limits each reader promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/http/server.h"
#include "base/sync/byte_budget.h"
#include "base/sync/clock.h"

namespace {

// A body of known bytes, handed over in pieces of at most `piece` bytes; counts what was taken.
class PieceReader : public base::http::BodyReader {
 public:
  PieceReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t take = std::min({n, piece_, body_.size() - taken_});
    std::copy_n(body_.data() + taken_, take, buf);
    taken_ += take;
    return take;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t taken_ = 0;
};

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Limits that are not the string's own growth steps (its first allocation beyond the inline
// buffer, then doubling) are where a prefix once came back longer than asked for.
TEST(BodyPrefix, HoldsExactlyTheFirstLimitBytesAndTakesNoMore) {
  struct Case {
    std::size_t body, limit, piece;
  } cases[] = {
      {51, 25, 4096}, {51, 25, 1},    {40, 16, 7},           {40, 29, 40},          {40, 0, 1},
      {10, 25, 3},    {5000, 4096, 4096}, {200000, 100000, 65536}, {200000, 70000, 1000},
  };
  for (const auto& c : cases) {
    const std::string body = bytes(c.body);
    PieceReader reader(body, c.piece);
    const auto prefix = base::http::read_body_prefix(reader, c.limit);
    const std::string row = std::to_string(c.body) + "/" + std::to_string(c.limit) + "/" + std::to_string(c.piece);
    EXPECT_FALSE(prefix.failed) << row;
    EXPECT_EQ(prefix.bytes.size(), std::min(c.body, c.limit)) << row;
    EXPECT_TRUE(prefix.bytes == body.substr(0, c.limit)) << row;
    EXPECT_LE(reader.taken(), c.limit) << row;
  }
}

TEST(WholeBody, ReadsABodyUpToItsLimitAndRefusesALongerOne) {
  struct Case {
    std::size_t body, limit;
    bool ok;
  } cases[] = {{20, 25, true}, {25, 25, true}, {26, 25, false}, {100000, 100000, true}, {100001, 100000, false}};
  for (const auto& c : cases) {
    const std::string body = bytes(c.body);
    PieceReader reader(body, 4096);
    const auto read = base::http::read_whole_body(reader, c.limit);
    const std::string row = std::to_string(c.body) + "/" + std::to_string(c.limit);
    if (c.ok) {
      EXPECT_EQ(read.status, base::http::WholeBody::Status::ok) << row;
      EXPECT_TRUE(read.bytes == body) << row;
    } else {
      EXPECT_EQ(read.status, base::http::WholeBody::Status::too_large) << row;
    }
  }
}

// A body of unknown length (chunked) is held in one buffer no larger than the limit, nor than
// twice the body: a body that grew its buffer step by step once held up to twice the limit, and
// a small one a buffer many times its size.
TEST(WholeBody, ABodyOfUnknownLengthHoldsABufferNoLargerThanTheLimitOrTwiceTheBody) {
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t body, limit;
  } cases[] = {{20, 1 << 20}, {(1 << 20) / 2, 1 << 20}, {700'000, 1 << 20}, {1 << 20, 1 << 20}, {100'000, kNoLimit}};
  for (const auto& c : cases) {
    const std::string body = bytes(c.body);
    PieceReader reader(body, 4096);
    const auto read = base::http::read_whole_body(reader, c.limit);
    const std::string row = std::to_string(c.body) + "/" + std::to_string(c.limit);
    ASSERT_EQ(read.status, base::http::WholeBody::Status::ok) << row;
    EXPECT_TRUE(read.bytes == body) << row;
    EXPECT_LE(read.bytes.capacity(), c.limit) << row;
    EXPECT_LE(read.bytes.capacity(), 2 * c.body) << row;
  }
}

// With a budget, a body takes room before its bytes are read into the buffer: one of known length
// all of it at once, one of unknown length as its bytes come, doubling (so a chunked body that
// holds little takes little, not its whole limit). Without room in time the read stops, and its
// room goes back.
TEST(WholeBody, ABodyTakesRoomFromItsBudgetBeforeItsBytesAreRead) {
  using Status = base::http::WholeBody::Status;
  // Looks at the budget on each read: the room taken covers every byte read.
  class Counted final : public PieceReader {
   public:
    Counted(std::size_t size, base::ByteBudget& budget, bool announce)
        : PieceReader(bytes(size), 4096),
          budget_(budget),
          announced_(announce ? std::optional<std::uint64_t>(size) : std::nullopt) {}
    std::optional<std::size_t> read(char* buf, std::size_t n) override {
      const auto got = PieceReader::read(buf, n);
      most_ = std::max(most_, budget_.held());
      if (budget_.held() < taken()) uncovered_ = true;
      return got;
    }
    std::optional<std::uint64_t> announced_length() const override { return announced_; }
    std::uint64_t most() const { return most_; }
    bool uncovered() const { return uncovered_; }

   private:
    base::ByteBudget& budget_;
    std::optional<std::uint64_t> announced_;
    std::uint64_t most_ = 0;
    bool uncovered_ = false;
  };
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::size_t body;
    bool announced;
    std::uint64_t budget;
    Status status;
    std::uint64_t most;  // the most room it took while read
  } cases[] = {
      {20, false, kLimit, Status::ok, 64 * 1024},
      {200'000, false, kLimit, Status::ok, 256 * 1024},
      {700'000, false, kLimit, Status::ok, kLimit},
      {200'000, true, kLimit, Status::ok, 200'000},
      {200'000, false, 150'000, Status::no_room, 128 * 1024},
      {200'000, true, 150'000, Status::no_room, 0},
  };
  for (const auto& c : cases) {
    const std::string row = std::to_string(c.body) + (c.announced ? " announced" : " chunked") + ", budget " +
                            std::to_string(c.budget);
    base::FakeClock clock;
    base::ByteBudget budget(c.budget);
    const base::http::BodyRoom room{budget, std::chrono::seconds(0), clock};
    Counted reader(c.body, budget, c.announced);
    auto read = base::http::read_whole_body(reader, kLimit, &room);
    EXPECT_EQ(read.status, c.status) << row;
    EXPECT_FALSE(reader.uncovered()) << row;
    EXPECT_EQ(reader.most(), c.most) << row;
    if (c.status != Status::ok) {
      EXPECT_EQ(budget.held(), 0u) << row;
      continue;
    }
    EXPECT_TRUE(read.bytes == bytes(c.body)) << row;
    ASSERT_TRUE(read.lease) << row;
    EXPECT_EQ(budget.held(), read.lease->bytes()) << row;
    EXPECT_EQ(read.lease->bytes(), std::min<std::uint64_t>(read.bytes.capacity(), c.most)) << row;
  }
}

}  // namespace
