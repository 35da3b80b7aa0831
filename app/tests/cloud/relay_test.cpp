/*
 * Checks the cloud relay in two layers: first the pure rules for provider lookup, query, path and
 * headers, through tables of cases, then whole page calls. A whole call sends raw HTTP from a
 * client thread to the page server, while the test thread takes the request, runs relay_cloud_call
 * and captures the log. The fake provider records what arrived upstream, so a test can compare
 * both sides of the relay. The provider's handler has to be set before the call, and the context
 * rebuilt after the key store or a base URL changes. Several tests also check that the in-flight
 * counter is back at zero.
 */
#include "app/src/cloud/cloud_relay.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>

#include "app/tests/cloud/relay_fixture.h"

namespace app {
namespace {

using cloudtest::http_answer;
using cloudtest::Pairs;
using cloudtest::Seen;
using base::http::RawWriter;

// Dereferences the lookup without a check. An id that is not in the table gives nullptr, so the
// case tables may use only exact, lower-case provider ids.
const CloudProvider& provider(std::string_view id) { return *find_cloud_provider(id); }

TEST(CloudProviders, TableHoldsTheSevenProvidersInOrderWithHttpsOrigins) {
  std::vector<std::string_view> ids;
  for (const auto& p : CLOUD_PROVIDERS) {
    ids.push_back(p.id);
    EXPECT_TRUE(p.base_url.starts_with("https://")) << p.id;
    EXPECT_EQ(p.base_url.find('/', 8), std::string_view::npos) << p.id << ": no path, no trailing slash";
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"nvidia", "openai", "anthropic", "google", "openrouter",
                                                "opencode-go", "xai"}));
  // The lookup compares the id exactly. The capitalised form is only the display name, which the
  // error messages use.
  EXPECT_EQ(find_cloud_provider("OpenAI"), nullptr);
  EXPECT_EQ(find_cloud_provider("openai")->display_name, "OpenAI");
}

TEST(CloudUpstreamQuery, DropsEmptyPiecesAndGooglesKeyPieces) {
  // In the first row the pieces are "alt=sse", "key=abc", an empty one and "key". Google keeps
  // only the first; for openai just the empty piece goes, which leaves "alt=sse&key=abc&key". The
  // piece's whole name has to be "key", so "keyword=2" and "akey=3" stay. Pieces are copied as
  // they stand: "%20" is not decoded, and a second "=" belongs to the value.
  struct Case { const char* id; const char* query; const char* upstream; } cases[] = {
      {"google", "alt=sse&key=abc&&key", "alt=sse"},
      {"openai", "alt=sse&key=abc&&key", "alt=sse&key=abc&key"},
      {"google", "key=1&keyword=2&akey=3&key", "keyword=2&akey=3"},
      {"google", "key", ""},
      {"openai", "&&", ""},
      {"openai", "", ""},
      {"xai", "a=%20b&c=d=e", "a=%20b&c=d=e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_upstream_query(provider(c.id), c.query), c.upstream) << c.id << " ?" << c.query;
  }
}

TEST(CloudPathCheck, AllowsOnlyVisiblePathsUnderTheProvidersPrefixes) {
  // The NUL case needs the explicit length 7, because a plain literal would end at the NUL and
  // test "/v1/a" instead. Bytes above 0x7F count as visible, so the UTF-8 path passes. A single
  // "." segment is allowed while ".." is not, and "/v1" fails because it names no path below the
  // prefix. Prefixes belong to one provider: "/v1/chat/completions" is fine for openai but not for
  // openrouter.
  struct Case { const char* id; std::string path; bool allowed; } cases[] = {
      {"openai", "/v1/chat/completions", true},
      {"openai", "/", false},
      {"openai", "/v2/models", false},
      {"openai", "/v1", false},
      {"openai", "/v1/../admin", false},
      {"openai", "/v1/a//b", false},
      {"openai", "/v1/a b", false},
      {"openai", "/v1/a#b", false},
      {"openai", "/v1/a\\b", false},
      {"openai", "/v1/a\x7f", false},
      {"openai", "/v1/a\tb", false},
      {"openai", std::string("/v1/a\0b", 7), false},
      {"openai", "/v1/caf\xc3\xa9", true},
      {"openai", "/v1/a.b/./c", true},
      {"google", "/v1beta/models/gemini:streamGenerateContent", true},
      {"google", "/v1/models", true},
      {"openrouter", "/api/v1/chat/completions", true},
      {"openrouter", "/v1/chat/completions", false},
      {"opencode-go", "/zen/v1/responses", true},
      {"anthropic", "/v1/messages", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_path_allowed(provider(c.id), c.path), c.allowed) << c.id << " " << c.path;
  }
}

TEST(CloudHeaderFilters, KeepCredentialsBrowserAndHopHeadersFromCrossing) {
  // Names are matched in any case. The last two entries are near misses: "secret" does not start
  // with "sec-", and "x-proxy-id" contains "proxy-" but does not start with it, so both must pass.
  // X-Custom shows that an empty value is no reason to drop a header.
  const base::http::HeaderList page = {
      {"Authorization", "Bearer page"}, {"Cookie", "a=b"},        {"Origin", "http://x"},
      {"Sec-Fetch-Mode", "cors"},       {"X-QB-Mac-Token", "t"},  {"Referer", "r"},
      {"User-Agent", "WebKit"},         {"Accept-Encoding", "gzip"}, {"X-Api-Key", "k"},
      {"x-goog-api-key", "k"},          {"Proxy-Foo", "p"},       {"TE", "trailers"},
      {"Host", "h"},                    {"Content-Length", "3"},  {"Connection", "x"},
      {"Keep-Alive", "1"},              {"Upgrade", "u"},         {"Trailer", "t"},
      {"Transfer-Encoding", "chunked"}, {"Proxy-Authorization", "p"},
      {"Anthropic-Dangerous-Direct-Browser-Access", "true"},
      {"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"X-Custom", ""},
      {"Accept", "text/event-stream"},  {"secret", "kept"},       {"x-proxy-id", "kept"},
  };
  std::vector<std::string> passed;
  // The cursor carries the position from one call to the next, so it starts at zero and has to
  // live outside the loop. The returned pointers point into the list itself, which must therefore
  // stay unchanged during the walk.
  std::size_t cursor = 0;
  while (const auto* h = next_cloud_header(page, cursor)) passed.push_back(h->name + "=" + h->value);
  EXPECT_EQ(passed, (std::vector<std::string>{"Content-Type=application/json", "anthropic-version=2023-06-01",
                                              "X-Custom=", "Accept=text/event-stream", "secret=kept",
                                              "x-proxy-id=kept"}));

  // "cfg" is the near miss for the "cf-" prefix and must pass. The last three rows repeat names in
  // mixed case to show that case does not change the verdict.
  struct Case { const char* name; bool passes; } responses[] = {
      {"content-type", true}, {"cache-control", true}, {"x-request-id", true}, {"location", true},
      {"date", false}, {"server", false}, {"trailer", false}, {"upgrade", false}, {"alt-svc", false},
      {"connection", false}, {"keep-alive", false}, {"set-cookie", false}, {"content-length", false},
      {"transfer-encoding", false}, {"content-security-policy", false}, {"strict-transport-security", false},
      {"access-control-allow-origin", false}, {"proxy-x", false}, {"cf-ray", false}, {"cfg", true},
      {"Set-Cookie", false}, {"CF-Ray", false}, {"Content-Type", true},
  };
  for (const auto& c : responses) EXPECT_EQ(cloud_response_header_passes(c.name, "v"), c.passes) << c.name;

  // Values pass as the provider sent them, UTF-8 included, but never with a control byte.
  struct ValueCase { const char* name; const char* value; bool passes; } values[] = {
      {"x-note", "caf\xC3\xA9", true}, {"x-note", "a\tb", true},      {"x-note", "", true},
      {"x-note", "a\r\nb", false},     {"x-note", "\x7F", false},     {"x-note", "caf\xE9", false},
      {"bad name", "v", false},        {"x:note", "v", false},        {"", "v", false},
  };
  // The byte E9 alone is not valid UTF-8, while C3 A9 is the proper encoding of the same letter. A
  // tab is the one control byte allowed in a value. The last three rows fail on the name: a space,
  // a colon and an empty name are not header tokens.
  for (const auto& c : values) EXPECT_EQ(cloud_response_header_passes(c.name, c.value), c.passes) << c.name << ": " << c.value;
}

// Gives the suite its name. Each test gets a new fixture with its own temporary directory, key
// store, fake provider and page server, so keys and recorded requests do not carry over.
class CloudRelay : public cloudtest::RelayFixture {};

TEST_F(CloudRelay, RefusalsAnswerTheRelaysErrorBodyAndCallNobody) {
  // Storing an empty key replaces the one the fixture set and must count as having no key. This
  // lets the last case pass the provider and path checks and stop at the key.
  ASSERT_TRUE(key_store_set(*store_.slot, "anthropic", ""));
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/__qb/cloud/mistral/v1/models", 404,
       R"({"error":{"code":"unknown_provider","message":"mistral is not a cloud provider of this app","type":"unknown_provider"}})"},
      {"/__qb/cloud/openai", 403,
       R"({"error":{"code":"path_not_allowed","message":"/ is not a OpenAI API path","type":"path_not_allowed"}})"},
      {"/__qb/cloud/openai/v1/a/../b", 403,
       R"({"error":{"code":"path_not_allowed","message":"/v1/a/../b is not a OpenAI API path","type":"path_not_allowed"}})"},
      {"/__qb/cloud/google/v2/models?key=x", 403,
       R"({"error":{"code":"path_not_allowed","message":"/v2/models is not a Google API path","type":"path_not_allowed"}})"},
      {"/__qb/cloud/anthropic/v1/messages", 401,
       "{\"error\":{\"code\":\"anthropic_key_missing\",\"message\":\"no Anthropic key is stored on this Mac "
       "\xE2\x80\x94 add one under Setup \xE2\x96\xB8 Providers\",\"type\":\"anthropic_key_missing\"}}"},
  };
  // Bodies are compared as whole strings, so the order of the JSON members matters too. A target
  // without a path, such as "/__qb/cloud/openai", reaches the relay with the path "/", and the
  // message for the google case names the path without its query.
  for (const auto& c : cases) {
    const auto page = call("POST", c.target, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(page.response.status, c.status) << c.target;
    EXPECT_EQ(page.response.body, c.body) << c.target;
    EXPECT_EQ(page.response.header("Content-Type"), "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(page.response.header("Cache-Control"), "no-store") << c.target;
  }
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(ctx_->in_flight.load(), 0u);
}

TEST_F(CloudRelay, AQueryWithControlBytesIsRefusedLikeABadPath) {
  for (const char* query : {"alt=sse x", "a=1\r\nHost: evil", "a=\x01", "a=\x7f"}) {
    // The query is put into the call after the page server has parsed the request. Sent in a real
    // request line, a space or a line break would end the target early and the relay would not see
    // these bytes.
    const auto page = call("GET", "/__qb/cloud/openai/v1/models", {}, std::nullopt,
                           [&](CloudRelayCall& c) { c.query = query; });
    EXPECT_EQ(page.response.status, 403) << query;
    EXPECT_NE(page.response.body.find("\"code\":\"path_not_allowed\""), std::string::npos) << query;
  }
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(CloudRelay, AKeyThatWouldSplitItsHeaderIsNotSent) {
  for (const char* key : {"sk-a\nX-Injected: 1", "sk-a\rb", "sk-a\r\n\r\nGET / HTTP/1.1"}) {
    // Storing such a key succeeds, so the refusal has to come when the key is used. Copied into a
    // header line, the first key would end that line and start an X-Injected header. A lone CR is
    // refused as well.
    ASSERT_TRUE(key_store_set(*store_.slot, "openai", key));
    const auto page = call("GET", "/__qb/cloud/openai/v1/models");
    EXPECT_EQ(page.response.status, 401) << key;
    EXPECT_NE(page.response.body.find("openai_key_missing"), std::string::npos) << key;
  }
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(CloudRelay, AClosedOrPoisonedKeyStoreMeansNoKey) {
  // The slot holds no store, only an error text. Because it is not null, make_context keeps it
  // instead of opening the store, and the rebuild is needed because the context was made from the
  // earlier one.
  store_.slot = std::make_shared<KeyStoreSlot>(std::nullopt, std::string("brek_keyfile_corrupt"));
  make_context({});
  EXPECT_EQ(call("GET", "/__qb/cloud/xai/v1/models").response.status, 401);

  // Opens the same directory again. The keys written during set-up are still on disk, so the next
  // call succeeds without setting them anew.
  store_ = open_key_store(base::posix_file_ops(), home_.path() / "state");
  make_context({});
  ASSERT_EQ(call("GET", "/__qb/cloud/xai/v1/models").response.status, 200);
  // Nothing here catches the exception, so with_store has to contain it. From then on the slot
  // must give no key, although the call just before worked. The return type is spelled out because
  // a body that only throws would be deduced as void.
  ctx_->key_store->with_store([](KeyStore*) -> int { throw std::runtime_error("poison"); });
  const auto page = call("GET", "/__qb/cloud/xai/v1/models");
  EXPECT_EQ(page.response.status, 401);
  EXPECT_NE(page.response.body.find("xai_key_missing"), std::string::npos);
  EXPECT_EQ(fake_.seen().size(), 1u);
}

TEST_F(CloudRelay, ForwardsMethodPathQueryBodyAndOnlyTheHeadersThatMayLeave) {
  const Pairs page_headers = {
      {"Authorization", "Bearer from-page"}, {"Cookie", "session=1"}, {"Origin", "http://127.0.0.1:47321"},
      {"Sec-Fetch-Mode", "cors"}, {"X-QB-Mac-Token", "page-token"}, {"Referer", "http://127.0.0.1:47321/"},
      {"User-Agent", "WebKit"}, {"Accept-Encoding", "gzip, br"}, {"x-api-key", "from-page"},
      {"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"X-Trace", "t1"},
  };
  const auto page = call("POST", "/__qb/cloud/anthropic/v1/messages?beta=true&&x=1", page_headers,
                         "{\"model\":\"m\"}");
  EXPECT_EQ(page.response.status, 200);
  ASSERT_EQ(fake_.seen().size(), 1u);
  // seen() returns a new vector, so the entry is copied; a reference into that temporary would
  // dangle after this statement.
  const Seen up = fake_.seen()[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/v1/messages?beta=true&x=1");
  EXPECT_EQ(up.body, "{\"model\":\"m\"}");
  for (const char* gone : {"Authorization", "Cookie", "Origin", "Sec-Fetch-Mode", "X-QB-Mac-Token", "Referer",
                           "Accept", "Expect"}) {
    EXPECT_EQ(up.count(gone), 0) << gone;
  }
  EXPECT_EQ(up.header("User-Agent"), "Quellbrook-M1-M4/0.92.7");
  EXPECT_EQ(up.header("Accept-Encoding"), "identity");
  // The count shows that the page's "gzip, br" was replaced, not joined by a second header. The
  // x-api-key count below does the same for the page's own key.
  EXPECT_EQ(up.count("Accept-Encoding"), 1);
  EXPECT_EQ(up.header("x-api-key"), "k-anthropic");
  EXPECT_EQ(up.count("x-api-key"), 1);
  EXPECT_EQ(up.header("Content-Length"), "13");

  // The page's headers in its order, then Accept-Encoding, then the key.
  std::vector<std::string> order;
  // Host, User-Agent and Content-Length are left out because their position is not part of what
  // this test fixes.
  for (const auto& h : up.headers) {
    if (h.name != "Host" && h.name != "User-Agent" && h.name != "Content-Length") order.push_back(h.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "anthropic-version", "X-Trace", "Accept-Encoding",
                                             "x-api-key"}));
}

TEST_F(CloudRelay, SendsEachProvidersKeyInItsOwnHeaders) {
  struct Case { const char* id; const char* path; Pairs expected; } cases[] = {
      {"nvidia", "/v1/models", {{"Authorization", "Bearer k-nvidia"}}},
      {"openai", "/v1/models", {{"Authorization", "Bearer k-openai"}}},
      {"anthropic", "/v1/models", {{"x-api-key", "k-anthropic"}}},
      {"google", "/v1beta/models", {{"x-goog-api-key", "k-google"}}},
      {"openrouter", "/api/v1/models", {{"Authorization", "Bearer k-openrouter"}}},
      {"opencode-go", "/zen/v1/models", {{"Authorization", "Bearer k-opencode-go"}, {"x-api-key", "k-opencode-go"}}},
      {"xai", "/v1/models", {{"Authorization", "Bearer k-xai"}}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(call("GET", std::string("/__qb/cloud/") + c.id + c.path).response.status, 200) << c.id;
    // The counter goes up inside the assertion, once per provider, so a call that reached the fake
    // twice or not at all fails here before back() is read.
    ASSERT_EQ(fake_.seen().size(), ++n);
    const Seen up = fake_.seen().back();
    Pairs keys;
    // Collects all three key headers, not just the expected one, so a key sent in an additional
    // header fails too. opencode-go is the one provider that gets its key twice, as a bearer token
    // and as x-api-key.
    for (const auto& h : up.headers) {
      if (h.name == "Authorization" || h.name == "x-api-key" || h.name == "x-goog-api-key") keys.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(keys, c.expected) << c.id;
    EXPECT_EQ(up.body, "") << c.id << ": a GET sends no body";
    EXPECT_EQ(up.count("Content-Length"), 0) << c.id;
  }
}

TEST_F(CloudRelay, GoogleKeyPiecesNeverLeaveInTheQuery) {
  call("GET", "/__qb/cloud/google/v1beta/models?alt=sse&key=page-key&&key");
  call("GET", "/__qb/cloud/openai/v1/models?alt=sse&key=page-key&&key");
  call("GET", "/__qb/cloud/google/v1beta/models?key=only");
  ASSERT_EQ(fake_.seen().size(), 3u);
  EXPECT_EQ(fake_.seen()[0].target, "/v1beta/models?alt=sse");
  EXPECT_EQ(fake_.seen()[1].target, "/v1/models?alt=sse&key=page-key&key");
  // With its only piece dropped the query is empty, and the "?" has to go with it.
  EXPECT_EQ(fake_.seen()[2].target, "/v1beta/models");
}

TEST_F(CloudRelay, WritesTheHeadWithTheAppsReasonAndTheFilteredHeadersEachWithItsOwnValue) {
  fake_.set_handler([](const Seen&, RawWriter& w) {
    w.write(http_answer(429, "Slow Down Please",
                        {{"Content-Type", "application/json"}, {"X-Request-Id", "req-1"}, {"Set-Cookie", "a=b"},
                         {"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}, {"Access-Control-Allow-Origin", "*"},
                         {"CF-Ray", "abc"}, {"Server", "fake"}, {"Strict-Transport-Security", "max-age=1"},
                         {"Retry-After", "7"}, {"X-RateLimit-Scope", "minute"}, {"Cache-Control", "max-age=5"},
                         {"X-RateLimit-Scope", "day"}, {"X-Bad", "caf\xe9"}},
                        "{\"error\":\"slow\"}"));
  });
  const auto page = call("POST", "/__qb/cloud/openai/v1/chat/completions", {}, "{}");
  const std::string& raw = page.response.raw;
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
  // Provider headers come in lower case and in their order, followed by the relay's own.
  // X-RateLimit-Scope appears twice with another header between, so a lookup of values by name
  // would give "minute" both times. X-Bad is dropped because its value is not UTF-8. The
  // provider's cache-control stays, and the relay's no-store is added after it.
  EXPECT_EQ(head,
            "HTTP/1.1 429 Too Many Requests\r\n"
            "content-type: application/json\r\n"
            "x-request-id: req-1\r\n"
            "retry-after: 7\r\n"
            "x-ratelimit-scope: minute\r\n"
            "cache-control: max-age=5\r\n"
            "x-ratelimit-scope: day\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(page.response.body, "{\"error\":\"slow\"}");
  // The elapsed time differs from run to run, so the log line is matched in two parts around the
  // number.
  EXPECT_NE(page.log.find("cloud: POST openai/v1/chat/completions → 429 ("), std::string::npos) << page.log;
  EXPECT_NE(page.log.find(" ms to headers)"), std::string::npos) << page.log;
}

TEST_F(CloudRelay, StatusesOutsideTheTableSayStatusAndRedirectsAreNotFollowed) {
  // 405 and 302 have no phrase of their own and get the plain word "Status", while 529 has one.
  // The provider's "Whatever" must not appear in any of them.
  struct Case { int status; const char* line; } cases[] = {
      {405, "HTTP/1.1 405 Status\r\n"}, {529, "HTTP/1.1 529 Overloaded\r\n"}, {302, "HTTP/1.1 302 Status\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"}, {201, "HTTP/1.1 201 Created\r\n"},
  };
  for (const auto& c : cases) {
    const int status = c.status;
    fake_.set_handler([status](const Seen&, RawWriter& w) {
      w.write(http_answer(status, "Whatever", {{"Location", "/v1/elsewhere"}}, "moved"));
    });
    const auto page = call("GET", "/__qb/cloud/openai/v1/models");
    EXPECT_EQ(page.response.raw.substr(0, std::string(c.line).size()), c.line) << status;
    EXPECT_EQ(page.response.header("location"), "/v1/elsewhere") << status;
    EXPECT_EQ(page.response.body, "moved") << status;
  }
  EXPECT_EQ(fake_.seen().size(), std::size(cases)) << "one upstream call each: no redirect was followed";
}

TEST_F(CloudRelay, HeadRequestsAnd204And304CarryNoBody) {
  struct Case { const char* method; int status; } cases[] = {{"HEAD", 200}, {"GET", 204}, {"GET", 304}, {"POST", 204}};
  for (const auto& c : cases) {
    const int status = c.status;
    const bool head = std::string(c.method) == "HEAD";
    fake_.set_handler([status, head](const Seen&, RawWriter& w) {
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nX-Id: 1\r\n";
      answer += status == 200 ? "Content-Length: 5\r\n\r\n" : "\r\n";
      if (status == 200 && !head) answer += "hello";
      w.write(answer);
    });
    const auto page = call(c.method, "/__qb/cloud/openai/v1/models", {},
                           std::string(c.method) == "POST" ? std::optional<std::string_view>("{}") : std::nullopt);
    const std::string& raw = page.response.raw;
    // Matching the end of the raw answer proves that nothing follows the blank line. In the HEAD
    // case the provider announces 5 bytes, yet the page is told 0.
    EXPECT_TRUE(raw.ends_with("Connection: close\r\nContent-Length: 0\r\n\r\n")) << c.method << " " << status << "\n"
                                                                                 << raw;
    EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << c.method << " " << status;
    EXPECT_EQ(page.response.status, status);
  }
}

TEST_F(CloudRelay, StreamsEachProviderReadAsItsOwnChunkOfAtMost16KiB) {
  std::string big;
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  fake_.set_handler([&big](const Seen&, RawWriter& w) {
    w.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Hex 186a0 is 100000, so the provider sends the whole body as one chunk and any smaller
    // chunks are the relay's own.
    w.write("186a0\r\n" + big + "\r\n0\r\n\r\n");
  });
  const auto page = call("GET", "/__qb/cloud/openai/v1/files/x/content");
  ASSERT_EQ(page.response.body, big);
  // Walk the chunk framing of what was received.
  std::string_view rest(page.response.raw);
  rest.remove_prefix(rest.find("\r\n\r\n") + 4);
  std::size_t chunks = 0, total = 0;
  for (;;) {
    const auto eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string_view::npos);
    const std::string size_text(rest.substr(0, eol));
    // Sizes must be lower-case hex without leading zeros, and "0" is accepted for the last chunk.
    ASSERT_TRUE(std::regex_match(size_text, std::regex("0|[1-9a-f][0-9a-f]*"))) << size_text;
    const std::size_t n = std::stoul(size_text, nullptr, 16);
    rest.remove_prefix(eol + 2);
    if (n == 0) {
      EXPECT_EQ(rest, "\r\n");
      break;
    }
    EXPECT_LE(n, 16'384u);
    // Skips the chunk's data and the two bytes of its closing line break, which the size does not
    // count.
    rest.remove_prefix(n + 2);
    total += n;
    ++chunks;
  }
  EXPECT_EQ(total, big.size());
  // 100000 bytes at no more than 16384 each need at least 7 chunks, as 6 would hold only 98304.
  EXPECT_GE(chunks, 7u);
}

TEST_F(CloudRelay, EventsReachThePageBeforeTheProviderHasFinished) {
  auto second_event = std::make_shared<std::latch>(1);  // outlives the fake's threads
  fake_.set_handler([second_event](const Seen&, RawWriter& w) {
    w.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Hex d is 13, the length of "data: first" with its two line feeds. The second event is one
    // byte longer, hence e.
    w.write("d\r\ndata: first\n\n\r\n");
    w.flush();
    second_event->wait();
    w.write("e\r\ndata: second\n\n\r\n0\r\n\r\n");
  });
  cloudtest::StreamingClient client(page_->port(), request_text("POST", "/__qb/cloud/xai/v1/chat/completions",
                                                                {{"Accept", "text/event-stream"}}, "{}"));
  // The relay returns only once the provider has finished, so it needs a thread of its own while
  // this one reads the first event.
  std::thread relay([&] { relay_next(); });
  // The result is kept and checked later. Leaving the test here would skip the release of the
  // latch and the join, and the provider would stay blocked. The trailing line break in the search
  // text closes the chunk, so the first event must have been sent as a complete chunk.
  const bool first_arrived = client.read_until("data: first\n\n\r\n");
  second_event->count_down();
  relay.join();
  EXPECT_TRUE(first_arrived) << client.received();
  client.read_to_end();
  EXPECT_TRUE(client.received().ends_with("e\r\ndata: second\n\n\r\n0\r\n\r\n")) << client.received();
}

TEST_F(CloudRelay, ACutProviderBodyEndsTheChunkedBodyCleanlyAndIsLogged) {
  fake_.set_handler([](const Seen&, RawWriter& w) {
    w.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b");
  });
  const auto page = call("GET", "/__qb/cloud/openai/v1/models");
  EXPECT_EQ(page.response.status, 200);
  EXPECT_EQ(page.response.body, "only ten b");
  // The 10 bytes that arrived form one chunk of size a, and the closing zero chunk still follows.
  // The log line checked next is what records the cut.
  EXPECT_TRUE(page.response.raw.ends_with("\r\na\r\nonly ten b\r\n0\r\n\r\n")) << page.response.raw;
  EXPECT_NE(page.log.find("cloud: openai/v1/models stream cut: "), std::string::npos) << page.log;
}

TEST_F(CloudRelay, NoAnswerIsCloudUnreachable) {
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
  // make_context fills in the fake's address only for providers without an entry, so openai keeps
  // the closed port and the others still reach the fake.
  make_context(CloudAgentOverrides{{{"openai", closed_url}}, {}, {}});
  const auto page = call("GET", "/__qb/cloud/openai/v1/models");
  EXPECT_EQ(page.response.status, 502);
  // The text after "from this Mac:" depends on the connection error, so the pattern only asks that
  // it is not empty and holds no quote.
  EXPECT_TRUE(std::regex_search(
      page.response.body,
      std::regex(R"(^\{"error":\{"code":"cloud_unreachable","message":"OpenAI could not be reached from this Mac: [^"]+","type":"cloud_unreachable"\}\}$)")))
      << page.response.body;
  EXPECT_NE(page.log.find("cloud: GET openai/v1/models → unreachable ("), std::string::npos) << page.log;

  // An answer that is not HTTP at all counts as no answer too.
  fake_.set_handler([](const Seen&, RawWriter& w) { w.write("garbage\r\n\r\n"); });
  make_context({});
  EXPECT_EQ(call("GET", "/__qb/cloud/openai/v1/models").response.status, 502);
}

TEST_F(CloudRelay, BodiesUpTo32MiBAreForwardedAndLargerOnesRefused) {
  // A body of exactly the limit must pass. The later call adds a single byte and must be refused
  // before anything goes upstream, so the provider's count stays at 1.
  const std::string exact(kCloudMaxBody, 'b');
  auto page = call("POST", "/__qb/cloud/openai/v1/files", {{"Content-Type", "application/octet-stream"}}, exact);
  EXPECT_EQ(page.response.status, 200);
  {
    // seen() copies the recorded bodies as well, so the block lets go of this large copy before
    // the next call.
    const auto seen = fake_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, exact);
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(kCloudMaxBody));
  }

  page = call("POST", "/__qb/cloud/openai/v1/files", {}, exact + "b");
  EXPECT_EQ(page.response.status, 413);
  EXPECT_EQ(page.response.body,
            R"({"error":{"code":"request_too_large","message":"the request body is over 32 MB","type":"request_too_large"}})");
  EXPECT_EQ(fake_.seen().size(), 1u);

  // An empty body still goes out, with its length.
  call("DELETE", "/__qb/cloud/openai/v1/files/f1", {}, "");
  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "DELETE");
  // An empty body differs from no body: the GET calls in the key test send no Content-Length at
  // all.
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(ctx_->in_flight.load(), 0u);
}

TEST_F(CloudRelay, ABodyThatCannotBeReadIsBodyUnreadable) {
  // The page announces 100 bytes, sends 5 and stops sending.
  cloudtest::StreamingClient client(
      page_->port(), "POST /__qb/cloud/openai/v1/files HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  // Ends the sending side with 95 bytes still owed, so the relay's read fails instead of waiting
  // for them. The receiving side stays open for the 400 answer.
  client.shutdown_write();
  relay_next();
  client.read_to_end();
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << client.received();
  EXPECT_TRUE(client.received().ends_with(
      R"({"error":{"code":"body_unreadable","message":"the request body could not be read","type":"body_unreadable"}})"))
      << client.received();
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(ctx_->in_flight.load(), 0u);
}

TEST_F(CloudRelay, AtMost32CallsAreInFlight) {
  auto release = std::make_shared<std::latch>(1);  // outlives the fake's threads
  // Each handler waits on the latch, which keeps its call in flight until the test lets go.
  fake_.set_handler([release](const Seen&, RawWriter& w) {
    release->wait();
    w.write(http_answer(200, "OK", {}, "done"));
  });
  std::vector<std::unique_ptr<cloudtest::StreamingClient>> clients;
  std::vector<std::thread> relays;
  for (std::uint32_t i = 0; i < kCloudMaxInFlight; ++i) {
    clients.push_back(std::make_unique<cloudtest::StreamingClient>(
        page_->port(), request_text("GET", "/__qb/cloud/openai/v1/models")));
    auto req = page_->recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(req.ok() && *req);
    // Calls relay_cloud_call directly, because relay_next captures stderr and GoogleTest allows
    // only one such capture at a time. The lambda is mutable so that the request it owns can be
    // moved on into the call.
    relays.emplace_back([this, r = std::move(*req)]() mutable { relay_cloud_call(cloudtest::call_for(std::move(r), ctx_)); });
  }
  // Once every request has reached the provider, all the calls are certain to hold their place.
  // Reading the counter earlier would race with the relay threads.
  ASSERT_TRUE(fake_.wait_for_requests(kCloudMaxInFlight));
  EXPECT_EQ(ctx_->in_flight.load(), kCloudMaxInFlight);

  // One call over the limit. It has to be answered without going upstream, where it would wait on
  // the same latch as the others.
  const auto busy = call("GET", "/__qb/cloud/openai/v1/models");
  EXPECT_EQ(busy.response.status, 503);
  EXPECT_EQ(busy.response.body,
            R"({"error":{"code":"cloud_busy","message":"too many cloud calls in flight from this app","type":"cloud_busy"}})");

  // The release has to come before the joins, since the relay threads cannot end while the
  // provider is holding their answers.
  release->count_down();
  for (auto& t : relays) t.join();
  for (auto& c : clients) {
    c->read_to_end();
    EXPECT_TRUE(c->received().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(ctx_->in_flight.load(), 0u);
  // The places were given back, so a new call is accepted. The latch is already at zero, and the
  // handler answers at once.
  EXPECT_EQ(call("GET", "/__qb/cloud/openai/v1/models").response.status, 200);
}

}  // namespace
}  // namespace app
