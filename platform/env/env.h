#pragma once
// platform::Env: every call the programs make into the operating system, behind one interface
// (compare LevelDB's Env). Three implementations:
//   system_env()   this machine (Linux, in the shapes the programs expect of a Mac);
//   FakeEnv        fixed facts and recorded actions for tests (fake_env.h);
//   ForwardingEnv  forwards every call to another Env, so a test overrides only the call it
//                  wants to fail or observe (forwarding_env.h).
// Code that needs the system takes an Env& (or shared_ptr) instead of calling /proc, getenv,
// xdg-open and the like itself.
//
// Every call is thread-safe unless its line says otherwise. Calls that may block say so; none
// blocks without a bound except show_critical_alert (it waits for the user).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/durable_replace.h"
#include "base/fs/file_ops.h"
#include "base/proc/process.h"
#include "base/result.h"
#include "base/sync/clock.h"
#include "platform/system/descriptors.h"
#include "platform/system/disks.h"
#include "platform/system/interfaces.h"
#include "platform/system/power.h"
#include "platform/system/socket_owner.h"
#include "platform/system/sysctl.h"

namespace platform {

struct CpuInfo {
  std::string brand;            // the first processor's model text, trimmed; empty when unknown
  std::size_t logical_cores = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Files: the steps state files are made of. A test that must fail one step hands out a
  // base::ForwardingFileOps over the real ones.
  virtual base::FileOps& files() = 0;
  // The same steps for code that runs as root on paths a user can write: no link anywhere on a
  // path is followed (base::no_follow_file_ops()).
  virtual base::FileOps& no_follow_files() = 0;

  // Time: the clock every measurement and wait goes through.
  virtual std::shared_ptr<base::Clock> clock() = 0;

  // Randomness from the system's cryptographic source; false when it fails.
  virtual bool random_bytes(void* out, std::size_t n) = 0;

  // The process: an environment variable's raw bytes (nothing when unset), the current user's home
  // folder from the user database, and the running executable's path.
  virtual std::optional<std::string> env_var(std::string_view name) = 0;
  virtual std::optional<std::string> user_home() = 0;
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // This process's id (names of per-process temporary files and folders).
  virtual int process_id() = 0;

  // Machine facts, read afresh on every call.
  virtual SysctlSource& sysctl() = 0;
  virtual CpuInfo cpu() = 0;
  virtual std::optional<std::uint64_t> memory_bytes() = 0;
  virtual std::optional<std::string> host_name() = 0;           // valid UTF-8 or nothing
  virtual std::optional<std::string> os_product_version() = 0;  // "12" / "14.5"
  virtual std::vector<DiskInfo> disks() = 0;                    // in mount order
  // The space of the file system that holds `path`, or would hold it: a path that does not exist
  // yet is measured at its nearest existing ancestor. Nothing when none can be measured.
  virtual std::optional<DiskSpace> disk_space(const std::filesystem::path& path) = 0;

  // Idle-sleep holds.
  virtual std::shared_ptr<PowerBackend> power() = 0;
  // Every address of every interface, in the system's order.
  virtual std::vector<InterfaceAddress> interface_addresses() = 0;
  // The user id that owns the socket at `peer`, the client of a TCP connection accepted on
  // `local` (socket_owner.h); and the user this process acts as (its effective user id), who owns
  // the sockets it makes. The lookup waits at most about a second.
  virtual base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) = 0;
  virtual unsigned user_id() = 0;
  // The process's open-file limit and the descriptors it holds now (descriptors.h).
  virtual std::optional<DescriptorUse> descriptors() = 0;

  // A modal critical alert (see alert.h): the label of the button pressed, nothing without a
  // display. Main thread only; blocks until the user answers.
  virtual std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                                         const std::vector<std::string>& buttons) = 0;
  // The desktop's openers, without waiting; false when the opener could not be started.
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  virtual bool open_software_update() = 0;

  // Runs a program (argv only, never a shell) and waits for it within its limits (see
  // base::ProcessRequest; a req without a clock is measured on this Env's clock). Blocks: call it
  // from a blocking-pool thread in async code.
  virtual base::Result<base::ProcessOutput> run_program(const base::ProcessRequest& req) = 0;
  // Starts a program without waiting for it, its standard streams on /dev/null; it is reaped
  // when it ends. Fails with the system's text when it cannot be started.
  virtual base::Status start_program(const std::vector<std::string>& argv) = 0;
  // Whether a process of this user runs the program of the app bundle `bundle` (a "….app"
  // folder), read afresh from the process table; a bundle without a program runs nothing.
  virtual bool app_running(const std::filesystem::path& bundle) = 0;

  // State files: replaced atomically through `tmp` beside the target under the folder's lock
  // (base::replace_file_taking_lock over files(), so a wrapper can fail any one of the steps); a
  // folder sync that fails after the rename is reported in the result, not as a failure.
  base::Result<base::Replaced> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                            const std::filesystem::path& tmp) {
    return base::replace_file_taking_lock(files(), target, bytes, tmp);
  }
};

// This machine's Env; lives as long as the process.
Env& system_env();

}  // namespace platform
