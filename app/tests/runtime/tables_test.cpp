/*
 * Pins the results of small lookup and parsing functions: status to error type, header filtering
 * and lookup, query and bearer parsing, LAN address ranking, and UTC timestamps. Every input is a
 * literal in the test, so no server, clock or network interface is needed and the tests share no
 * state. The table tests run their rows in one loop and stream the input into the failure message,
 * which is what tells one failing row from another.
 */
#include <gtest/gtest.h>

#include "app/src/runtime/auth.h"
#include "app/src/runtime/lan_addresses.h"
#include "app/src/runtime/listeners.h"
#include "base/text/timestamp.h"
#include "app/src/runtime/replies.h"

using namespace app;

// The type does not follow from the 4xx range alone: 402 and 408 get "api_error" just as 500 and
// 503 do.
TEST(ErrorType, FollowsTheStatus) {
  struct Case {
    std::uint16_t status;
    const char* type;
  } cases[] = {{400, "invalid_request_error"}, {404, "invalid_request_error"}, {405, "invalid_request_error"},
               {413, "invalid_request_error"}, {401, "authentication_error"},  {403, "permission_error"},
               {429, "rate_limit_error"},      {402, "api_error"},             {408, "api_error"},
               {500, "api_error"},             {503, "api_error"}};
  for (const auto& c : cases) EXPECT_EQ(error_type_for(c.status), c.type) << c.status;
}

TEST(ForwardHeaders, DropsCredentialsHopByHopAndProxyHeadersKeepsTheRest) {
  const base::http::HeaderList in = {
      {"Host", "h"},          {"CoOkIe", "c"},       {"Proxy-Authorization", "p"}, {"proxy-connection", "x"},
      {"Expect", "100"},      {"Authorization", "a"}, {"X-Proxy-Id", "7"},          {"Origin", "o"},
      {"Content-Type", "t"},  {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "u"},
      {"Connection", "c"},    {"Keep-Alive", "k"},   {"X-Dup", "1"},               {"x-dup", "2"},
      {"proxy-", "edge"},
  };
  // Kept names come out in lower case, in input order, with duplicates left as separate entries.
  // The "proxy-" match is on the start of the name, so "proxy-" alone is dropped while
  // "X-Proxy-Id" stays.
  const HeaderPairs want = {{"x-proxy-id", "7"}, {"origin", "o"}, {"content-type", "t"}, {"x-dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(forward_headers(in), want);
}

// A key without "=" counts as present with an empty value, so in "a=1&token&token=x" the bare
// token wins over the later "x". Only the first "=" splits, which leaves "=b" as the value in
// "a==b".
TEST(QueryParam, FirstExactKeyWinsNothingIsDecoded) {
  struct Case {
    std::optional<std::string> query;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&token&token=x", "token", ""}, {"a=1&token&token=x", "Token", std::nullopt},
      {"a==b", "a", "=b"},                {"token=a%20b", "token", "a%20b"},
      {std::nullopt, "token", std::nullopt}, {"", "token", std::nullopt}, {"x=1&token=", "token", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query.value_or("<none>");
}

TEST(FindHeader, FirstOfDuplicatesAnyCase) {
  const base::http::HeaderList in = {{"origin", "first"}, {"Origin", "second"}};
  EXPECT_EQ(find_header(in, "ORIGIN"), "first");
  EXPECT_EQ(find_header(in, "Host"), std::nullopt);
}

// At least one blank must part scheme and token, and the token must be a single word: "Bearer abc
// def" gives nothing rather than "abc".
TEST(BearerParsing, AcceptsAnySchemeCaseAndSurroundingBlanks) {
  struct Case {
    const char* header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},     {"bEaReR    abc  ", "abc"}, {"  bearer\tabc", "abc"}, {"Basic abc", std::nullopt},
      {"Token abc", std::nullopt}, {"Bearer", std::nullopt},  {"Bearer abc def", std::nullopt},
      {"Bearerabc", std::nullopt}, {"", std::nullopt},        {"Bearer    ", std::nullopt},
      // Blanks are space, tab, LF, FF and CR; a vertical tab is part of the token.
      {"Bearer abc\f\r\n", "abc"}, {"Bearer abc\v", "abc\v"}, {"Bearer\vabc", std::nullopt},
      {"\vBearer abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bearer(c.header), c.token) << c.header;
}

TEST(AddressRank, PrivateRangesFirst) {
  struct Case {
    const char* address;
    int rank;
  } cases[] = {{"192.168.1.20", 0}, {"172.16.0.1", 1}, {"172.31.9.9", 1}, {"172.32.0.1", 3}, {"10.0.0.5", 2},
               {"100.64.0.2", 3},   {"+192.168.1.1", 0}, {"nothing", 3},   {"", 3},          {"300.10.1.1", 2}};
  for (const auto& c : cases) EXPECT_EQ(address_rank(c.address), c.rank) << c.address;
}

TEST(LanAddresses, SkipsVirtualLoopbackAndLinkLocalThenRanks) {
  const std::vector<LanAddress> all = {
      {"en0", "192.168.1.20"}, {"en1", "10.0.0.5"},     {"utun3", "100.64.0.2"}, {"bridge100", "192.168.2.1"},
      {"ap1", "192.168.3.1"},  {"en7", "169.254.10.10"}, {"en8", "192.168.1.20"}, {"lo0", "127.0.0.1"},
      {"ap", "172.16.0.1"},    {"apx1", "8.8.4.4"},     {"veth0", "10.1.1.1"},   {"en9", "not-an-ip"},
  };
  // Equal ranks keep input order, so en0 stays ahead of bridge100. The address of en8 repeats that
  // of en0 and is listed once, under the first name. "ap1" is dropped by its name, but "ap" and
  // "apx1" are not.
  const std::vector<LanAddress> want = {
      {"en0", "192.168.1.20"}, {"bridge100", "192.168.2.1"}, {"ap", "172.16.0.1"}, {"en1", "10.0.0.5"}, {"apx1", "8.8.4.4"}};
  EXPECT_EQ(lan_addresses(all), want);
}

// Times before the epoch are clamped to it, as -5 shows. The last two rows cover the century rule:
// 2000 has a 29 February, while in 2100 the next second after the one tested is already 1 March.
TEST(UtcTimestamp, CivilDateToTheSecond) {
  using std::chrono::seconds;
  struct Case {
    long long secs;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},          {-5, "1970-01-01T00:00:00Z"},
               {1773039900, "2026-03-09T07:05:00Z"}, {951782400, "2000-02-29T00:00:00Z"},
               {4107542399, "2100-02-28T23:59:59Z"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::utc_timestamp(base::WallTime(seconds(c.secs))), c.text) << c.secs;
  }
}
