// The idle-sleep hold against a stand-in logind on a private bus: the inhibitor is asked for
// with the right arguments and ends when the hold is released.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/system/power.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

// Four strings in, one descriptor ('h') out. GDBus checks incoming calls against this signature,
// so on_call can unpack its parameters without checking their types.
constexpr const char* kLogindInterfaceXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// logind's Inhibit on a private bus: hands out the write end of a pipe and keeps the read end,
// which reports a hang-up once every copy of the write end is closed.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers an object's calls to the context that is thread-default when the object is
    // registered. Pushing context_ here is what makes on_call run in thread_ and not in the test's
    // thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_TRUE(conn_) << (error ? error->message : "");
    g_clear_error(&error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLogindInterfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name is requested after the object is registered, so whoever finds the name finds the
    // object too. The call is synchronous: when the constructor returns, the name is settled, and
    // a call that comes in before the loop runs waits in context_.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    // Owning the name is what the backend's call needs: 1 is "now the primary owner".
    guint32 owner = 0;
    if (r) g_variant_get(r, "(u)", &owner);
    EXPECT_EQ(owner, 1u) << (error ? error->message : "");
    g_clear_error(&error);
    if (r) g_variant_unref(r);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeLogind() {
    // The thread has to end first: it runs the loop on context_, and on_call uses the connection
    // and writes read_end_, all of which are let go below.
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (read_end_ >= 0) ::close(read_end_);
  }

  // Returns a copy made under the lock, since on_call writes args_ from the other thread.
  std::string args() {
    std::lock_guard<std::mutex> g(mu_);
    return args_;
  }
  // True when the inhibitor's descriptor was closed by the holder within `ms` (0: by now).
  bool released_within(int ms) {
    // Only the copy is made under the lock; holding it through the poll would block on_call for up
    // to `ms`.
    int fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      fd = read_end_;
    }
    // Before the first Inhibit call fd is -1, which poll skips: it waits out `ms`, returns 0, and
    // the answer is false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLHUP | POLLIN));
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeLogind*>(user);
    const gchar *what, *who, *why, *mode;
    // "&s" borrows the strings from params without copying, so they are good only as long as
    // params is; args_ below gets its own copy.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) return;
    {
      // Both fields are set before the reply goes out, so a caller that has its answer can count
      // on args() and released_within() seeing this call.
      std::lock_guard<std::mutex> g(self->mu_);
      self->args_ = std::string(method) + " " + what + " | " + who + " | " + why + " | " + mode;
      self->read_end_ = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    // The 0 is an index into the list, not a descriptor number. The receiver gets a duplicate of
    // the write end.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    // Drops this side's hold on the write end. If a copy stayed open here, the read end would not
    // hang up when the holder closes its own.
    g_object_unref(list);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::string args_;
  int read_end_ = -1;
};

// Gives each test a dbus-daemon of its own on a socket in a fresh directory, so names owned on the
// machine's real buses cannot get in the way.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    char tmpl[] = "/tmp/qb-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    address_ = "unix:path=" + (dir_ / "bus").string();
    pid_ = ::fork();
    // --nofork keeps the daemon in this child, so pid_ is the process that TearDown signals and
    // reaps. If exec fails the child exits with 127, and bus_answers finds nobody until its time
    // is up.
    if (pid_ == 0) {
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
              ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(bus_answers(std::chrono::seconds(20))) << "dbus-daemon did not answer on " << address_;
  }
  // The socket file appears before the daemon listens on it: ready once a client is let in (the
  // bus answers its Hello).
  bool bus_answers(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      GError* error = nullptr;
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      // Failed attempts are expected while the daemon starts; each one's error is freed before the
      // next try.
      g_clear_error(&error);
      if (c) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return true;
      }
      // Checked after an attempt, so at least one is made however small the bound.
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed. The check matters then: pid_ is still -1,
    // and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The directory goes after the daemon has been reaped, so nothing is still using the socket in
    // it.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// The address names a socket in a directory that does not exist, so connecting fails and the
// backend has to report no hold instead of an id.
TEST(LogindPower, WithoutASystemBusNoHoldIsTaken) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qb-system-bus", 1);
  EXPECT_EQ(system_power_backend()->create_assertion("PreventUserIdleSystemSleep", "x: jobs running"),
            std::nullopt);
  system_power_backend()->release_assertion(12345);  // unknown ids are ignored
}

TEST_F(PrivateBus, InhibitorLastsUntilReleased) {
  // Built before the backend is asked for a hold, because its constructor takes the logind name
  // that the call is sent to.
  FakeLogind logind(address_);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  auto backend = system_power_backend();
  auto id = backend->create_assertion("PreventUserIdleSystemSleep", "Quellbrook M1-M4: jobs running");
  ASSERT_TRUE(id);
  // In the order what, who, why, mode: the caller's reason text arrives as "who" and the assertion
  // type as "why".
  EXPECT_EQ(logind.args(), "Inhibit idle | Quellbrook M1-M4: jobs running | PreventUserIdleSystemSleep | block");
  // Without this check, a backend that dropped the descriptor at once would pass the release check
  // below as well.
  EXPECT_FALSE(logind.released_within(0));
  backend->release_assertion(*id);
  // The hang-up may lag behind the release, as the fake's thread also has to let go of its copy;
  // hence a bound of 5 s and not 0.
  EXPECT_TRUE(logind.released_within(5000));
}

}  // namespace
}  // namespace platform
