// A request body whose buffer cannot be allocated: the Runtime API and the cloud relay refuse it as
// busy with their JSON error, rather than losing the request's thread to std::bad_alloc (an empty
// 500), and serve on. This program's operator new fails allocations of 16 MiB and more while a
// test asks it to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

#include "app/tests/cloud/relay_fixture.h"
#include "bridge_harness.h"
#include "tests/support/http_client.h"

namespace {

std::atomic<bool> g_fail_large{false};
constexpr std::size_t kLarge = 16u << 20;

}  // namespace

// The replacement pair below allocates with malloc and frees with free, which g++ takes for a
// mismatch wherever it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (n >= kLarge && g_fail_large.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace app::testing_bridge {
namespace {

TEST(BodyMemory, ABodyThatCannotBeAllocatedIsRefusedAsBusyAndTheApiServesOn) {
  Harness h;
  h.page_seen();
  struct Case {
    const char* name;
    std::string framing_and_body;
  } cases[] = {
      {"chunked (a buffer of the whole limit)", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"20 MiB announced", "Content-Length: 20971520\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    g_fail_large = true;
    testsupport::StreamingClient client(h.api->port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                                       "Authorization: Bearer " + h.state->api_key + "\r\n" +
                                                           c.framing_and_body);
    const auto r = client.read_response();
    g_fail_large = false;
    ASSERT_TRUE(r) << c.name << ": " << client.received();
    EXPECT_EQ(r->status, 503) << c.name;
    auto error = json_of(*r);
    EXPECT_TRUE(error.is_object() && error["error"]["code"] == "runtime_busy") << c.name << ": " << r->body;
    EXPECT_EQ(r->header("Retry-After"), "1") << c.name;
    EXPECT_EQ(h.state->body_budget.held(), 0u) << c.name << ": its room was given back";
  }
  // With memory, the same body becomes a job.
  auto ok = std::async(std::launch::async, [&h] { return h.call("POST", "/v1/chat/completions", "hello"); });
  const auto job = h.take_job();
  EXPECT_EQ(job.body, "hello");
  deliver_part(*h.state, job.id, AnswerPart::head(200, {}));
  deliver_part(*h.state, job.id, AnswerPart::end());
  EXPECT_EQ(ok.get().status, 200);
}

using CloudBodyMemory = cloudtest::RelayFixture;

TEST_F(CloudBodyMemory, ABodyThatCannotBeAllocatedIsCloudBusyAndCallsNobody) {
  testsupport::StreamingClient client(page_->port(), "POST /__qb/cloud/openai/v1/files HTTP/1.1\r\nHost: x\r\n"
                                                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  g_fail_large = true;
  relay_next();
  g_fail_large = false;
  const auto r = client.read_response();
  ASSERT_TRUE(r) << client.received();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body,
            R"({"error":{"code":"cloud_busy","message":"too many cloud calls in flight from this app","type":"cloud_busy"}})");
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(ctx_->in_flight.load(), 0u);
}

}  // namespace
}  // namespace app::testing_bridge
