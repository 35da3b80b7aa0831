// Hotspot mode for real: the app runs in a network namespace of its own with one LAN interface,
// and a second namespace plays another machine on that network. Traffic stays inside the pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/proc/process.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;

namespace {

// Names the app's folder under Application Support. The tests write hotspot.json there before the
// start and read the key from it afterwards, so it has to match the folder the app uses.
const std::string kBundleId = "com.corvantis.quellbrook-m1-m4";

bool run(const std::vector<std::string>& argv) {
  auto r = base::run_and_wait(argv);
  return r.ok() && r->status == 0;
}

// A status of 0 means that no HTTP answer came back. The tests read it as a connection that was
// refused or closed, so it must stay distinct from any real status.
struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl from inside namespace `ns`.
CurlResult curl_in(const std::string& ns, const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = {}) {
  // "-D -" sends the response head to standard output ahead of the body, so one captured stream
  // holds both, and -s keeps the progress meter and error text out of the way.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "curl", "-s", "-D", "-", "-X", method,
                                   "--max-time", "10", url};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  if (body) {
    argv.push_back("--data-binary");
    argv.push_back(*body);
  }
  auto r = base::run_and_wait(argv);
  CurlResult out;
  if (!r.ok()) return out;
  // The first blank line ends the head; the 4 skips "\r\n\r\n" itself. Without it there was no
  // complete answer, and the result keeps status 0.
  const auto split = r->out.find("\r\n\r\n");
  if (split == std::string::npos) return out;
  out.headers = r->out.substr(0, split);
  out.body = r->out.substr(split + 4);
  // In "HTTP/1.1 503 Service Unavailable" the version and its space take 9 characters, so
  // substr(9, 3) is "503".
  if (out.headers.size() > 12) out.status = std::atoi(out.headers.substr(9, 3).c_str());
  return out;
}

// `n` connections to ip:port made from inside namespace `ns` (a thread of its own enters it).
std::vector<int> connect_from(const std::string& ns, const std::string& ip, std::uint16_t port, int n) {
  std::vector<int> fds;
  // setns moves just the calling thread, so the test's own thread stays where it was. A socket
  // belongs to the namespace it was created in, which keeps the descriptors usable after this
  // thread has ended.
  std::thread inside([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Failing to open or enter the namespace leaves the list empty; the caller's check of its size
    // reports that.
    if (nsfd < 0) return;
    const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!entered) return;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      // A failed connect is left out rather than retried, so the result can hold fewer than n
      // descriptors. The caller owns those returned and closes them.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  });
  // The join comes before fds is read, so the vector needs no lock.
  inside.join();
  return fds;
}

// How many of `fds` the server ends (EOF or reset) within `wait`.
int closed_by_server(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  ::usleep(static_cast<useconds_t>(wait.count() * 1000));
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // After the sleep a zero timeout is enough. An idle connection that is still open has nothing
    // to read and poll returns 0; a closed one is readable, and recv then gives 0 for end of file
    // or -1 for a reset.
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  return closed;
}

class Hotspot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id keeps the names of parallel runs apart, and the interface names built from it
    // stay within the 15 characters Linux allows.
    const std::string id = std::to_string(::getpid());
    app_ns_ = "qbapp" + id;
    peer_ns_ = "qbpeer" + id;
    // The first namespace doubles as a probe: failure here means the machine cannot do this and
    // skips the test, while a failure in a later step is an error.
    if (!run({"ip", "netns", "add", app_ns_})) GTEST_SKIP() << "ip netns is not available here";
    ASSERT_TRUE(run({"ip", "netns", "add", peer_ns_}));
    const std::string a = "qba" + id, b = "qbb" + id;
    // Both ends are created in the current namespace, where they need different names. Once moved
    // apart they can both be called lan0, since interface names are per namespace.
    ASSERT_TRUE(run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(run({"ip", "link", "set", a, "netns", app_ns_}));
    ASSERT_TRUE(run({"ip", "link", "set", b, "netns", peer_ns_}));
    ASSERT_TRUE(run({"ip", "-n", app_ns_, "link", "set", a, "name", "lan0"}));
    ASSERT_TRUE(run({"ip", "-n", peer_ns_, "link", "set", b, "name", "lan0"}));
    ASSERT_TRUE(run({"ip", "-n", app_ns_, "addr", "add", "192.168.77.1/24", "dev", "lan0"}));
    ASSERT_TRUE(run({"ip", "-n", peer_ns_, "addr", "add", "192.168.77.2/24", "dev", "lan0"}));
    for (const auto& ns : {app_ns_, peer_ns_}) {
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lan0", "up"}));
      // A new namespace starts with its loopback down, and the requests made through local() need
      // it.
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
    }
    made_ = true;
  }
  void TearDown() override {
    // The app goes before its namespace, because a namespace lives on while a process is still in
    // it, even after its name is deleted.
    app_.reset();
    if (made_) {
      run({"ip", "netns", "del", app_ns_});
      run({"ip", "netns", "del", peer_ns_});
    }
  }
  std::filesystem::path state_dir() const { return home_.path() / "Library" / "Application Support" / kBundleId; }
  std::string key() const { return testsupport::read_text(state_dir() / "runtime-token"); }
  // The same server seen from its two sides: lan() works from either namespace, local() just from
  // the app's. Which one a test picks, with the namespace it calls from, decides the client
  // address the server judges.
  std::string lan(const std::string& path) const { return "http://192.168.77.1:" + std::to_string(port_) + path; }
  std::string local(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void start_app() {
    app_ = std::make_unique<testsupport::AppProcess>(
        "/usr/sbin/ip",
        std::map<std::string, std::string>{{"HOME", home_.path().string()}, {"QB_MAC_RUNTIME_PORT", std::to_string(port_)}},
        std::vector<std::string>{"netns", "exec", app_ns_, testsupport::app_binary().string()});
  }

  std::string app_ns_, peer_ns_;
  bool made_ = false;
  testsupport::TempDir home_{"qbhot"};
  // A fixed port is fine here, as nothing else listens inside the fresh namespace.
  std::uint16_t port_ = 8099;
  std::unique_ptr<testsupport::AppProcess> app_;
};

}  // namespace

// The steps share one running app and depend on their order: the calls from the peer that need the
// key come before the ten failures that block its address. Afterwards the peer uses just /healthz
// and a preflight, which answer without a key.
TEST_F(Hotspot, ServesTheLanLimitsFailuresAndClosesWhenSwitchedOff) {
  // Hotspot mode is on from the state file.
  testsupport::write_text(state_dir() / "hotspot.json", R"({"enabled": true})");
  start_app();
  ASSERT_TRUE(app_->wait_for_output("hotspot: Runtime API listening on 192.168.77.1:8099 (lan0)")) << app_->output();
  const std::string k = key();

  // Health without a key, from the LAN too.
  auto health = curl_in(peer_ns_, "GET", lan("/healthz"));
  // In these tests 503 is the normal health answer and proves the server was reached; an
  // unreachable one gives status 0.
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"status\":\"starting\""), std::string::npos);

  // Key rotation and the hotspot switch belong to the computer that runs the Runtime.
  auto rotate = curl_in(peer_ns_, "POST", lan("/v1/corvantis/token/rotate"), {"Authorization: Bearer " + k});
  // The key is the right one, so 403 rather than 401 shows that the caller's place is refused, not
  // its key.
  EXPECT_EQ(rotate.status, 403);
  EXPECT_NE(rotate.body.find("token_rotate_local_only"), std::string::npos);
  auto sw = curl_in(peer_ns_, "POST", lan("/v1/corvantis/hotspot"), {"Authorization: Bearer " + k}, R"({"enabled":false})");
  EXPECT_EQ(sw.status, 403);
  EXPECT_NE(sw.body.find("hotspot_local_only"), std::string::npos);
  // Reading the status is fine from anywhere with the key.
  auto status = curl_in(peer_ns_, "GET", lan("/v1/corvantis/hotspot"), {"Authorization: Bearer " + k});
  ASSERT_EQ(status.status, 200);
  const json st = json::parse(status.body);
  EXPECT_EQ(st["enabled"], true);
  ASSERT_EQ(st["listeners"].size(), 1u);
  EXPECT_EQ(st["listeners"][0], json({{"address", "192.168.77.1"}, {"error", nullptr}, {"iface", "lan0"},
                                      {"listening", true}, {"url", "http://192.168.77.1:8099"}}));
  auto info = json::parse(curl_in(app_ns_, "GET", local("/v1/corvantis/connect"), {"Authorization: Bearer " + k}).body);
  ASSERT_EQ(info["endpoints"].size(), 2u);
  // The code names the LAN address although the request came over loopback. The key sits behind
  // "#", the part of a URL that a browser does not send to the server.
  EXPECT_EQ(info["qr"]["text"], "http://192.168.77.1:8099/connect#k=" + k);

  // Ten failures within the window block the address, even for the right key.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(curl_in(peer_ns_, "GET", lan("/v1/models"), {"Authorization: Bearer wrong"}).status, 401) << i;
  }
  auto blocked = curl_in(peer_ns_, "GET", lan("/v1/models"), {"Authorization: Bearer " + k});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_NE(blocked.body.find("auth_rate_limited"), std::string::npos);
  const auto ra = blocked.headers.find("Retry-After: ");
  ASSERT_NE(ra, std::string::npos);
  // "Retry-After: " is 13 characters long, so atoi starts at the first digit and stops at the line
  // end.
  const int retry = std::atoi(blocked.headers.c_str() + ra + 13);
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Preflight still answers for a blocked address; loopback is never blocked.
  EXPECT_EQ(curl_in(peer_ns_, "OPTIONS", lan("/v1/models")).status, 204);
  EXPECT_EQ(curl_in(app_ns_, "GET", local("/v1/models"), {"Authorization: Bearer " + k}).status, 503);

  // Switched off from the machine itself: the LAN listener closes.
  auto off = curl_in(app_ns_, "POST", local("/v1/corvantis/hotspot"), {"Authorization: Bearer " + k}, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(app_->wait_for_output("hotspot: closed 192.168.77.1:8099"));
  EXPECT_EQ(json::parse(off.body)["listeners"], json::array());
  // The accept thread lets go of the socket within about half a second.
  bool refused = false;
  // 50 tries with 100 ms pauses give at least 5 s, well over the half second expected.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = curl_in(peer_ns_, "GET", lan("/healthz")).status == 0;
    if (!refused) ::usleep(100 * 1000);
  }
  EXPECT_TRUE(refused);

  // And on again.
  auto on = curl_in(app_ns_, "POST", local("/v1/corvantis/hotspot"), {"Authorization: Bearer " + k}, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(json::parse(on.body)["listeners"][0]["listening"], true);
  EXPECT_EQ(curl_in(peer_ns_, "GET", lan("/healthz")).status, 503);
}

TEST_F(Hotspot, SwitchingOffAndOnAtOnceListensAgainRightAway) {
  testsupport::write_text(state_dir() / "hotspot.json", R"({"enabled": true})");
  start_app();
  ASSERT_TRUE(app_->wait_for_output("hotspot: Runtime API listening on 192.168.77.1:8099 (lan0)")) << app_->output();
  const std::string k = key();
  const auto sw = [&](bool on) {
    return curl_in(app_ns_, "POST", local("/v1/corvantis/hotspot"), {"Authorization: Bearer " + k},
                   on ? R"({"enabled":true})" : R"({"enabled":false})");
  };
  ASSERT_EQ(sw(false).status, 200);
  auto on = sw(true);  // well within half a second of the switch-off
  ASSERT_EQ(on.status, 200) << on.body;
  // The reply itself has to report a working listener, since nothing waits or retries between the
  // two switches.
  const json listener = json::parse(on.body)["listeners"][0];
  EXPECT_EQ(listener["listening"], true) << listener;
  EXPECT_EQ(listener["error"], nullptr) << listener;
  EXPECT_EQ(curl_in(peer_ns_, "GET", lan("/healthz")).status, 503);
  // Searches the whole log, so a logged failure counts even if the listener recovered afterwards.
  EXPECT_EQ(app_->output().find("failed"), std::string::npos) << app_->output();
}

TEST_F(Hotspot, OneLanAddressCannotTakeEveryConnection) {
  testsupport::write_text(state_dir() / "hotspot.json", R"({"enabled": true})");
  start_app();
  ASSERT_TRUE(app_->wait_for_output("hotspot: Runtime API listening on 192.168.77.1:8099 (lan0)")) << app_->output();
  // Idle connections from one machine of the network, more than its share.
  auto fds = connect_from(peer_ns_, "192.168.77.1", port_, 140);
  // All 140 connect, even those over the limit: the kernel completes the handshake before the
  // server can turn a connection away, so the limit shows as a close afterwards.
  ASSERT_EQ(fds.size(), 140u);
  // 140 opened less the 128 allowed leaves 12.
  EXPECT_EQ(closed_by_server(fds, std::chrono::milliseconds(1000)), 12) << "128 stay, the rest are closed";
  EXPECT_TRUE(app_->wait_for_output("http 192.168.77.1:8099: 192.168.77.2 has 128 connections open \u2014 closing its new ones"))
      << app_->output();
  EXPECT_EQ(curl_in(peer_ns_, "GET", lan("/healthz")).status, 0) << "its next one is closed too";
  // The machine itself is not limited by that.
  EXPECT_EQ(curl_in(app_ns_, "GET", local("/healthz")).status, 503);
  EXPECT_EQ(curl_in(app_ns_, "GET", lan("/healthz")).status, 503);
  // Once the idle ones go, the address is served again.
  for (int fd : fds) ::close(fd);
  // The server learns of the closed connections in its own time, so the first tries may still be
  // turned away.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = curl_in(peer_ns_, "GET", lan("/healthz")).status == 503;
    if (!served) ::usleep(100 * 1000);
  }
  EXPECT_TRUE(served);
}
