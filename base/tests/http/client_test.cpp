#include "base/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "tests/support/scripted_server.h"

namespace {

using base::ErrCode;
using base::http::Client;
using base::http::ClientSettings;
using testsupport::http_answer;
using testsupport::ScriptedConnection;
using testsupport::ScriptedServer;
using testsupport::SeenRequest;
using namespace std::chrono_literals;

std::shared_ptr<Client> make_client(ClientSettings s = {}) {
  if (s.user_agent.empty()) s.user_agent = "TestAgent/1.0";
  auto c = Client::create(std::move(s));
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(HttpClientHeads, LengthRangesAndByteRangesAreReadStrictly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  } lengths[] = {{"123", 123}, {"+5", 5}, {"", std::nullopt}, {"1 2", std::nullopt}, {"abc", std::nullopt},
                 {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
                 {"12\x7f", std::nullopt}};
  for (const auto& c : lengths) {
    base::http::ResponseHead h{200, {{"content-length", c.value}}};
    EXPECT_EQ(h.content_length(), c.length) << c.value;
  }
  struct RangeCase {
    const char* value;
    bool ok;
    std::uint64_t first, last;
    std::optional<std::uint64_t> complete;
  } ranges[] = {{"bytes 0-99/1000", true, 0, 99, 1000}, {"bytes 5-9/*", true, 5, 9, std::nullopt},
                {"bytes 9-5/10", false, 0, 0, {}},      {"bytes 0-99/50", false, 0, 0, {}},
                {"items 0-1/2", false, 0, 0, {}},       {"bytes 0-/10", false, 0, 0, {}}};
  for (const auto& c : ranges) {
    base::http::ResponseHead h{206, {{"Content-Range", c.value}}};
    const auto r = h.content_range();
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (r) {
      EXPECT_EQ(r->first, c.first) << c.value;
      EXPECT_EQ(r->last, c.last) << c.value;
      EXPECT_EQ(r->complete, c.complete) << c.value;
    }
  }
  struct UnsatisfiedCase {
    const char* value;
    std::optional<std::uint64_t> complete;
  } unsatisfied[] = {{"bytes */1000", 1000}, {"bytes */0", 0},           {"bytes 0-9/10", std::nullopt},
                     {"bytes */*", std::nullopt}, {"bytes */1x", std::nullopt}, {"bytes  */5", std::nullopt}};
  for (const auto& c : unsatisfied) {
    base::http::ResponseHead h{416, {{"Content-Range", c.value}}};
    EXPECT_EQ(h.unsatisfied_range_length(), c.complete) << c.value;
  }
  EXPECT_TRUE((base::http::ResponseHead{200, {{"Accept-Ranges", "bytes"}}}.accepts_byte_ranges()));
  EXPECT_FALSE((base::http::ResponseHead{200, {{"Accept-Ranges", "none"}}}.accepts_byte_ranges()));
  EXPECT_FALSE((base::http::ResponseHead{200, {}}.accepts_byte_ranges()));
}

TEST(HttpClient, GetsIntoMemoryWithinItsCapAndHandsBackAnyStatus) {
  ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/small") c.write(http_answer(200, "OK", {{"X-A", "1"}}, "hello"));
    if (r.target == "/missing") c.write(http_answer(404, "Not Found", {}, "no"));
    if (r.target == "/big") c.write(http_answer(200, "OK", {}, std::string(100, 'x')));
    if (r.target == "/chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 10; ++i) c.write("a\r\n0123456789\r\n");
      c.write("0\r\n\r\n");
    }
  });
  auto client = make_client();
  auto small = client->get(server.url("/small"), 64);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->head.status, 200);
  EXPECT_EQ(small->body, "hello");
  EXPECT_EQ(small->head.header("x-a"), "1");
  auto missing = client->get(server.url("/missing"), 64);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->head.status, 404);
  // Over the cap: announced, or only found out while reading a chunked body.
  EXPECT_EQ(client->get(server.url("/big"), 64).code(), ErrCode::too_large);
  EXPECT_EQ(client->get(server.url("/chunked"), 64).code(), ErrCode::too_large);
  EXPECT_EQ(client->get(server.url("/chunked"), 100)->body.size(), 100u);
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("User-Agent"), "TestAgent/1.0");
}

TEST(HttpClient, HeadRangesAndJsonPostsSendWhatTheyShould) {
  ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.method == "HEAD") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nAccept-Ranges: bytes\r\n\r\n");
    } else if (r.method == "GET") {
      c.write(http_answer(206, "Partial Content", {{"Content-Range", "bytes 5-9/1000"}}, "56789"));
    } else {
      c.write(http_answer(201, "Created", {{"Content-Type", "application/json"}}, "{\"id\":\"7\"}"));
    }
  });
  auto client = make_client();
  auto head = client->head(server.url("/file"));
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->content_length(), 1000u);
  EXPECT_TRUE(head->accepts_byte_ranges());

  std::string got;
  auto range = client->get_range(server.url("/file"), 5, 9, [&](std::string_view b) {
    got.append(b);
    return true;
  });
  ASSERT_TRUE(range.ok()) << range.error();
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->content_range()->first, 5u);
  EXPECT_EQ(got, "56789");
  ASSERT_TRUE(client->get_range(server.url("/file"), 5, std::nullopt, [](std::string_view) { return true; }).ok());

  auto posted = client->post_json(server.url("/missions"), "{\"text\":\"hi\"}", 1024);
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(posted->head.status, 201);
  EXPECT_EQ(posted->body, "{\"id\":\"7\"}");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=5-9");
  EXPECT_EQ(seen[2].header("Range"), "bytes=5-");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[3].body, "{\"text\":\"hi\"}");
}

TEST(HttpClient, RedirectsAreFollowedToTheFinalAnswerWhenAsked) {
  ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/old") c.write(http_answer(302, "Found", {{"Location", "/new"}}, ""));
    if (r.target == "/new") c.write(http_answer(200, "OK", {}, "moved here"));
  });
  auto following = make_client();
  auto r = following->get(server.url("/old"), 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "moved here");
  EXPECT_EQ(r->head.url, server.url("/new"));  // where the answer came from
  ClientSettings s;
  s.follow_redirects = false;
  auto r2 = make_client(s)->get(server.url("/old"), 100);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->head.status, 302);
  EXPECT_EQ(r2->head.url, server.url("/old"));
}

// A sink judges each hop on the URL the client then asks, read from the Location as libcurl
// reads it when it follows (blanks and bytes outside ASCII encoded, the path as it is, any number
// of slashes it takes); a Location libcurl cannot read is never followed.
TEST(HttpClient, ASinkJudgesEachRedirectOnTheUrlTheClientThenAsks) {
  std::string location;
  ScriptedServer server([&](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/r") {
      c.write(http_answer(302, "Found", {{"Location", location}}, ""));
    } else {
      c.write(http_answer(200, "OK", {}, "here"));
    }
  });
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string location;
    std::optional<std::string> target;  // what the next request asks; nothing: not followed
  } cases[] = {
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9\xff", "/caf%c3%a9%ff"},
      {"/x/../y%zz%", "/x/../y%zz%"},
      {"/a\\b", "/a\\b"},
      {"http:/" + origin + "/one-slash", "/one-slash"},
      {"//" + origin + "/scheme-relative", "/scheme-relative"},
      {"http://10.254.253.252\\@" + origin + "/user-part", "/user-part"},
      {"/m\tx", std::nullopt},
      {"/m\x01x", std::nullopt},
      {"/m\x7fx", std::nullopt},
      {"http:\\\\" + origin + "\\m", std::nullopt},
      {"http://" + origin + ":1/two-ports", std::nullopt},
  };
  struct Hops : base::http::BodySink {
    Hops() : BodySink(100) {}
    bool on_redirect(const base::http::Redirect& hop) override {
      hops.push_back(hop);
      return true;
    }
    std::vector<base::http::Redirect> hops;
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    const auto before = server.requests().size();
    Hops sink;
    base::http::ClientRequest request;
    request.url = server.url("/r");
    const auto s = client->exchange(request, sink);
    ASSERT_EQ(sink.hops.size(), 1u);
    EXPECT_EQ(sink.hops[0].from, server.url("/r"));
    EXPECT_EQ(sink.hops[0].location, c.location);
    const auto requests = server.requests();
    if (c.target) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(sink.out.body, "here");
      EXPECT_EQ(sink.hops[0].url, sink.out.head.url);
      ASSERT_EQ(requests.size(), before + 2);
      EXPECT_EQ(requests.back().target, *c.target);
    } else {
      EXPECT_EQ(sink.hops[0].url, std::nullopt);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.code(), ErrCode::invalid);
      EXPECT_EQ(s.error(), "the server redirected to a location that is not a URL");
      EXPECT_EQ(requests.size(), before + 1);
    }
  }
}

TEST(HttpUrls, OriginsAreReadAsTheClientReadsThemAndLoopbackHostsAreThisMachineOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> scheme, host;
    std::optional<std::uint16_t> port = std::nullopt;
  } cases[] = {
      {"HTTPS://User:pw@Feed.Example:8443/a?b#c", "https", "feed.example", 8443},
      {"http://[::1]:80/", "http", "::1", 80},
      {"http://127.0.0.1:47321/x?y#z", "http", "127.0.0.1", 47321},
      {"http://127.0.0.1/", "http", "127.0.0.1"},  // a port only when written out
      {"http://user:pw@127.0.0.1:47321/", "http", "127.0.0.1", 47321},
      {"http://127.0.0.1:47321@evil.example/", "http", "evil.example"},
      {"feed.example/x", "http", "feed.example"},  // the scheme the client guesses
      {"ftp.example/x", "ftp", "ftp.example"},
      {"http://127.0.0.1:65536/", std::nullopt, std::nullopt},
      {"http://127.0.0.1:47a21/", std::nullopt, std::nullopt},
      {"http://[::1/", std::nullopt, std::nullopt},
      {"/no/host", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = base::http::url_origin(c.url);
    ASSERT_EQ(o.has_value(), c.scheme.has_value()) << c.url;
    if (o) {
      EXPECT_EQ(o->scheme, *c.scheme) << c.url;
      EXPECT_EQ(o->host, *c.host) << c.url;
      EXPECT_EQ(o->port, c.port) << c.url;
    }
  }
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(base::http::is_loopback_host(h)) << h;
  }
  for (const char* h : {"localhost.example", "127.0.0.1.example", "128.0.0.1", "0.0.0.0", "::2", "::ffff:127.0.0.1",
                        "", "127.1"}) {
    EXPECT_FALSE(base::http::is_loopback_host(h)) << h;
  }
}

TEST(HttpUrls, ALoopbackUrlIsHttpOrHttpsToThisMachineAsTheClientReadsIt) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8088/v1/missions", true},  {"https://localhost/x", true},
      {"HTTP://LocalHost:1", true},                  {"http://[::1]:8088/", true},
      {"http://127.255.0.9", true},                  {"http://127.0.0.1?x=1", true},
      {"http://example.com/", false},                {"http://127.0.0.1.example.com/", false},
      {"http://user@127.0.0.1/", false},             {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.1\\@evil/a", false},          {"ftp://127.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},                      {"http://127.0.0.1:80x/", false},
      {"http://localhost.evil/", false},             {"http://1270.0.0.1/a", false},
      // What the client itself calls 127.0.0.1: the scheme it guesses, the short and octal forms.
      {"127.0.0.1:8088", true},                      {"http://127.1/", true},
      {"http://0177.0.0.1/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::http::is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(HttpClient, StallsTimeOutOnTheInjectedClockAndACancelFlagStopsATransfer) {
  ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/silent") {
      while (!c.stopping()) c.pause(1000);
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
      const std::string piece(64 * 1024, 'b');
      while (!c.stopping() && c.write(piece)) c.pause(1);
    }
  });
  auto clock = std::make_shared<base::FakeClock>();
  ClientSettings s;
  s.read_timeout = 45s;
  s.clock = clock;
  auto client = make_client(s);
  std::atomic<bool> done{false};
  // The clock moves in steps until the call gives up; the client checks about once a second.
  std::thread mover([&] {
    while (!done) {
      clock->advance(5s);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto silent = client->get(server.url("/silent"), 100);
  EXPECT_EQ(silent.code(), ErrCode::timeout);
  EXPECT_NE(silent.error().find("read timed out"), std::string::npos) << silent.error();

  base::http::CallOptions limited;
  limited.time_limit = 1500ms;
  EXPECT_EQ(client->get(server.url("/silent"), 100, limited).code(), ErrCode::timeout);
  done = true;
  mover.join();

  std::atomic<bool> cancel{false};
  std::size_t received = 0;
  base::http::CallOptions cancellable;
  cancellable.cancel = &cancel;
  auto stream = client->get_range(server.url("/stream"), 0, std::nullopt, [&](std::string_view b) {
    received += b.size();
    if (received > 256 * 1024) cancel = true;
    return true;
  }, cancellable);
  EXPECT_EQ(stream.code(), ErrCode::cancelled);
  EXPECT_LT(received, std::size_t{100000000});
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentWhenTheSettingsSaySo) {
  ScriptedServer proxy([](const SeenRequest&, ScriptedConnection& c) {
    c.write(http_answer(200, "OK", {}, "via proxy"));
  });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("no_proxy", "", 1);
  auto via = make_client()->get("http://feed.invalid/manifest.json", 100);
  ClientSettings direct_settings;
  direct_settings.proxy_from_environment = false;
  direct_settings.connect_timeout = 5s;
  auto direct = make_client(direct_settings)->get("http://feed.invalid/manifest.json", 100);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://feed.invalid/manifest.json");
  EXPECT_EQ(direct.code(), ErrCode::io);  // no such host, and no proxy asked
}

TEST(HttpClient, MalformedAndForeignUrlsAreRefusedWithTheirCodes) {
  auto client = make_client();
  EXPECT_EQ(client->get("ftp://127.0.0.1/x", 10).code(), ErrCode::unsupported);
  EXPECT_EQ(client->get("http://[::1", 10).code(), ErrCode::invalid);
}

}  // namespace
