/*
 * Answers Env calls from the running machine: small queries are made here with POSIX calls and
 * /proc, the rest go to helper functions. The class has no fields, so calls share nothing through
 * it and the single instance from system_env() serves all callers. Facts that the queries made
 * here cannot read come back as an empty optional, an empty string or zero.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/crypto/random.h"
#include "base/text/utf8.h"
#include "platform/env/env.h"
#include "platform/system/alert.h"
#include "platform/system/desktop.h"
#include "platform/tools/app_bundle.h"

namespace platform {
namespace {

class SystemEnv final : public Env {
 public:
  base::FileOps& files() override { return base::posix_file_ops(); }
  base::FileOps& no_follow_files() override { return base::no_follow_file_ops(); }
  std::shared_ptr<base::Clock> clock() override { return base::real_clock(); }
  bool random_bytes(void* out, std::size_t n) override { return base::crypto::random_bytes(out, n); }

  std::optional<std::string> env_var(std::string_view name) override {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy. A
    // variable set to nothing gives an empty string, not nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::optional<std::string> user_home() override {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null,
    // so both are checked. The strings in pw point into buf and must be copied before it goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }

  std::optional<std::filesystem::path> executable_path() override {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path without saying so and adds no NUL. A result that fills all 4096
    // bytes may be cut, so it is refused; 4095 is the longest accepted.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
  }

  int process_id() override { return static_cast<int>(::getpid()); }

  SysctlSource& sysctl() override { return system_sysctl_source(); }

  CpuInfo cpu() override {
    CpuInfo info;
    info.brand = sysctl_string(sysctl(), "machdep.cpu.brand_string").value_or("");
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.logical_cores = n > 0 ? static_cast<std::size_t>(n) : 0;
    return info;
  }
  std::optional<std::uint64_t> memory_bytes() override { return sysctl_u64(sysctl(), "hw.memsize"); }
  std::optional<std::string> host_name() override {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    std::string name(u.nodename);
    if (!base::is_valid_utf8(name)) return std::nullopt;
    return name;
  }
  std::optional<std::string> os_product_version() override {
    return sysctl_string(sysctl(), "kern.osproductversion");
  }
  std::vector<DiskInfo> disks() override { return list_disks(); }
  std::optional<DiskSpace> disk_space(const std::filesystem::path& path) override {
    return fs_space(nearest_existing(path));
  }

  std::shared_ptr<PowerBackend> power() override { return system_power_backend(); }
  std::vector<InterfaceAddress> interface_addresses() override { return list_interface_addresses(); }
  base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) override {
    // The platform:: prefix picks the free function; without it the name would find this method,
    // which would call itself without end.
    return platform::tcp_peer_owner(local, peer);
  }
  unsigned user_id() override { return ::geteuid(); }
  std::optional<DescriptorUse> descriptors() override { return descriptor_use(); }

  std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                                 const std::vector<std::string>& buttons) override {
    return platform::show_critical_alert(title, message, buttons);
  }
  bool open_url(const std::string& url) override { return platform::open_url(url); }
  bool open_folder(const std::filesystem::path& folder) override {
    // An absolute path never starts with "-", so the opener cannot take it for an option.
    std::error_code ec;
    const auto abs = std::filesystem::absolute(folder, ec);
    if (ec) return false;
    return base::spawn_and_forget({"xdg-open", abs.string()}).ok();
  }
  bool open_software_update() override { return platform::open_software_update(); }

  base::Result<base::ProcessOutput> run_program(const base::ProcessRequest& req) override {
    return base::run_process(req);
  }
  base::Status start_program(const std::vector<std::string>& argv) override {
    return base::spawn_and_forget(argv, /*null_output=*/true);
  }
  bool app_running(const std::filesystem::path& bundle) override {
    auto exe = tools::bundle_executable(bundle);
    if (!exe.ok()) return false;
    std::error_code ec;
    // Links are resolved so the program is looked up by its real path; a missing file sets ec and
    // counts as not running.
    const auto program = std::filesystem::canonical(*exe, ec);
    return !ec && !tools::processes_running(program).empty();
  }

};

}  // namespace

Env& system_env() {
  // Built on the first call, once even when several threads arrive together, and kept until the
  // process exits.
  static SystemEnv env;
  return env;
}

}  // namespace platform
