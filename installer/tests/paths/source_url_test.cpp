#include "installer/src/paths/source_url.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_server.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedConnection;
using testsupport::SeenRequest;

std::shared_ptr<base::http::Client> client() {
  auto c = base::http::Client::create({});
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(HeadProbe, ReadsLengthAndRangesAndNamesTheUrlInItsFailures) {
  testsupport::ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/file") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nAccept-Ranges: bytes\r\n\r\n");
    } else if (r.target == "/odd") {
      c.write("HTTP/1.1 204 No Content\r\nContent-Length: 1x\r\nAccept-Ranges: none\r\n\r\n");
    } else {
      c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto http = client();
  const auto file = head_probe(*http, server.url("/file"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->length, 4096u);
  EXPECT_TRUE(file->accepts_ranges);
  const auto odd = head_probe(*http, server.url("/odd"));
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->length, std::nullopt);
  EXPECT_FALSE(odd->accepts_ranges);
  const auto denied = head_probe(*http, server.url("/denied"));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "HEAD " + server.url("/denied") + ": HTTP 403");
  const auto unsupported = head_probe(*http, "gopher://127.0.0.1/x");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_TRUE(unsupported.error().starts_with("HEAD gopher://127.0.0.1/x: ")) << unsupported.error();
}

TEST(ResolveSourceUrl, GivesTheFirstCandidateThatAnswersOrNothing) {
  testsupport::ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    c.write(r.target == "/b" ? "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n" : "HTTP/1.1 404 Not Found\r\n\r\n");
  });
  base::async::TaskRunner rt{{.workers = 2, .blocking_threads = 2, .clock = base::real_clock()}};
  const auto resolve = [&](std::vector<std::string> candidates) {
    auto r = rt.block_on(resolve_source_url(rt, client(), std::move(candidates), 5s));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  };
  const auto found = resolve({server.url("/a"), server.url("/b"), server.url("/c")});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, server.url("/b"));
  EXPECT_EQ(found->length, 7u);
  EXPECT_EQ(server.requests().size(), 2u);  // one after another, stopping at the first answer
  EXPECT_FALSE(resolve({server.url("/a")}));
  EXPECT_FALSE(resolve({}));
}

}  // namespace
}  // namespace installer
