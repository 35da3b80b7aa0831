#include "installer/src/paths/source_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/off_machine_proxy.h"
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
  const auto file = head_probe(*http, server.url("/file"), false);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->length, 4096u);
  EXPECT_TRUE(file->accepts_ranges);
  const auto odd = head_probe(*http, server.url("/odd"), false);
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->length, std::nullopt);
  EXPECT_FALSE(odd->accepts_ranges);
  const auto denied = head_probe(*http, server.url("/denied"), false);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "HEAD " + server.url("/denied") + ": HTTP 403");
  const auto unsupported = head_probe(*http, "gopher://127.0.0.1/x", true);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(), "refusing gopher://127.0.0.1/x: only http and https URLs are downloaded");
}

TEST(ResolveSourceUrl, GivesTheFirstCandidateThatAnswersOrNothing) {
  testsupport::ScriptedServer server([](const SeenRequest& r, ScriptedConnection& c) {
    c.write(r.target == "/b" ? "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n" : "HTTP/1.1 404 Not Found\r\n\r\n");
  });
  base::async::TaskRunner rt{{.workers = 2, .blocking_threads = 2, .clock = base::real_clock()}};
  const auto resolve = [&](std::vector<std::string> candidates) {
    auto r = rt.block_on(resolve_source_url(rt, client(), std::move(candidates), 5s, false));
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

// A probe prepares a download and is held to its rules: plain http off this machine only for a
// file with a SHA-256, for the URL asked and for every hop of a redirect, judged on the URL the
// client asks (a Location with a space is read as the client reads it); a Location that cannot be
// read as a URL is refused. What is refused is not sent (the stand-in for other machines sees
// nothing).
TEST(HeadProbe, IsHeldToTheDownloadsUrlRulesBeforeAnythingIsSent) {
  const std::map<std::string, std::string> hops = {
      {"/away", "http://files.invalid/a.bin"},
      {"/home", "/file"},
      {"/away-blank", "http://files.invalid/a b.bin"},
      {"/home-blank", "/fi le"},
      {"/tab", "http://files.invalid/a\tb.bin"},
  };
  testsupport::ScriptedServer server([&](const SeenRequest& r, ScriptedConnection& c) {
    if (const auto hop = hops.find(r.target); hop != hops.end()) {
      c.write("HTTP/1.1 302 Found\r\nLocation: " + hop->second + "\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
    }
  });
  struct Case {
    std::string url;
    bool checksummed;
    std::string error;                 // empty: answered
    std::vector<std::string> offsite;  // what reached other machines
  } cases[] = {
      {server.url("/away"), false, "refusing http://files.invalid/a.bin: a download over plain http needs a sha256 in the manifest", {}},
      {server.url("/away"), true, "HEAD " + server.url("/away") + ": HTTP 404", {"HEAD http://files.invalid/a.bin"}},
      {"http://files.invalid/b.bin", false, "refusing http://files.invalid/b.bin: a download over plain http needs a sha256 in the manifest", {}},
      {server.url("/home"), false, "", {}},
      {server.url("/away-blank"), false,
       "refusing http://files.invalid/a%20b.bin: a download over plain http needs a sha256 in the manifest", {}},
      {server.url("/home-blank"), false, "", {}},
      {server.url("/tab"), true, "refusing a redirect to a location that is not a URL: http://files.invalid/a\\x09b.bin",
       {}},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.checksummed ? " with a sha256" : ""));
    testsupport::OffMachineProxy offsite;
    const auto got = head_probe(*http, c.url, c.checksummed);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error);
    EXPECT_EQ(offsite.seen(), c.offsite);
  }
  const auto requests = server.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const SeenRequest& r) { return r.target == "/fi%20le"; }))
      << "the hop judged is the one asked";

  // Resolving passes over a refused candidate as over one that does not answer.
  base::async::TaskRunner rt{{.workers = 2, .blocking_threads = 2, .clock = base::real_clock()}};
  testsupport::OffMachineProxy offsite;
  const auto found = rt.block_on(resolve_source_url(rt, http, {server.url("/away"), server.url("/home")}, 5s, false));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->url, server.url("/home"));
  EXPECT_TRUE(offsite.seen().empty());
}

// The validator a resume sends back: a strong ETag, else Last-Modified; never a weak ETag, an
// unquoted one, or text that is not plain.
TEST(HeadProbe, TakesAStrongEtagElseLastModifiedAsTheValidator) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  const std::pair<std::string, std::string> later = {"Date", "Wed, 21 Oct 2015 08:00:00 GMT"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> validator;
  } cases[] = {
      {{{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\""},
      {{{"ETag", "W/\"v1\""}, {"Last-Modified", date}, later}, date},
      {{{"ETag", "W/\"v1\""}}, std::nullopt},
      {{{"ETag", "v1"}, {"Last-Modified", date}, later}, date},
      {{{"Last-Modified", date}, later}, date},
      {{{"ETag", "\"caf\xc3\xa9\""}}, std::nullopt},
      {{{"ETag", "\"" + std::string(300, 'a') + "\""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::http::ResponseHead head;
    head.status = 200;
    for (const auto& [name, value] : c.headers) head.headers.push_back({name, value});
    EXPECT_EQ(resume_validator(head), c.validator) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  testsupport::ScriptedServer server([](const SeenRequest&, ScriptedConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nETag: \"abc\"\r\n\r\n");
  });
  const auto probed = head_probe(*client(), server.url("/f"), false);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed->validator, "\"abc\"");
}

// A file can be replaced twice within the second its Last-Modified names and keep that date: the
// date tells one version only once the answer's own Date is at least a second later.
TEST(HeadProbe, ALastModifiedIsAValidatorOnlyWhenTheAnswersDateIsASecondLater) {
  const std::string modified = "Sun, 31 Dec 2023 23:59:59 GMT";
  struct Case {
    const char* name;
    std::string last_modified;
    std::optional<std::string> date;  // the answer's Date
    bool validator;
  } cases[] = {
      {"the same second", modified, modified, false},
      {"one second later, in the next year", modified, "Mon, 01 Jan 2024 00:00:00 GMT", true},
      {"a day later", modified, "Mon, 01 Jan 2024 23:59:59 GMT", true},
      {"earlier", modified, "Sun, 31 Dec 2023 23:59:58 GMT", false},
      {"no Date", modified, std::nullopt, false},
      {"a Date that is no date", modified, "tomorrow", false},
      {"a Date in an obsolete form", modified, "Monday, 01-Jan-24 00:00:00 GMT", false},
      {"a Date not in GMT", modified, "Mon, 01 Jan 2024 00:00:00 UTC", false},
      {"a Last-Modified that is no date", "yesterday", "Mon, 01 Jan 2024 00:00:00 GMT", false},
      {"a day the month does not have", "Thu, 30 Feb 2023 10:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 GMT", false},
      {"an hour past the day", "Sun, 31 Dec 2023 24:00:00 GMT", "Mon, 01 Jan 2024 00:00:01 GMT", false},
      {"a leap second", "Sat, 31 Dec 2016 23:59:60 GMT", "Sun, 01 Jan 2017 00:00:01 GMT", true},
      {"a month's name in lower case", "Sun, 31 dec 2023 23:59:59 GMT", "Mon, 01 Jan 2024 00:00:00 GMT", false},
  };
  for (const auto& c : cases) {
    base::http::ResponseHead head;
    head.status = 200;
    head.headers.push_back({"ETag", "W/\"weak\""});
    head.headers.push_back({"Last-Modified", c.last_modified});
    if (c.date) head.headers.push_back({"Date", *c.date});
    EXPECT_EQ(resume_validator(head), c.validator ? std::optional<std::string>(c.last_modified) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace installer
