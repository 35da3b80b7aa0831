#pragma once
// An Env for tests: a fake clock, fixed machine facts and process environment that the test sets
// up front, and recordings of everything the code asked the system to do (alerts, openers,
// programs). Programs answer through a handler the test installs (by default: no such program).
// Files are the machine's (tests work in temporary folders); wrap this in a ForwardingEnv, or hand
// out a base::ForwardingFileOps, to fail a file step.
//
// Set the public facts before the code under test runs; the recordings may be read at any time.
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/env/env.h"

namespace platform {

class FakeEnv : public Env {
 public:
  FakeEnv();

  // Facts, read by the calls of the same names.
  std::shared_ptr<base::FakeClock> fake_clock = std::make_shared<base::FakeClock>();
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> home;
  std::optional<std::filesystem::path> executable;
  int pid = 4242;
  FakeSysctlSource sysctl_values;
  CpuInfo cpu_info{"Fake CPU", 4};
  std::optional<std::uint64_t> memory = std::uint64_t{16} << 30;
  std::optional<std::string> host = "fake-host";
  std::optional<std::string> os_version = "14.5";
  // disk_space() answers from the disk whose mount point is the longest prefix of the path.
  std::vector<DiskInfo> disk_list;
  std::shared_ptr<FakePowerBackend> power_backend = std::make_shared<FakePowerBackend>();
  std::vector<InterfaceAddress> interfaces;
  unsigned uid = 501;
  // Who owns the peer of a connection (by default: this fake's user).
  std::function<base::Result<unsigned>(const TcpEnd& local, const TcpEnd& peer)> peer_owner_handler;
  std::optional<DescriptorUse> descriptor_use = DescriptorUse{1 << 20, 64};
  std::optional<std::string> alert_answer;  // what every alert answers
  bool openers_work = true;
  std::function<base::Result<base::ProcessOutput>(const base::ProcessRequest&)> program_handler;

  struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
  };
  std::vector<Alert> alerts() const;
  std::vector<std::string> opened() const;  // URLs and folders, in order
  std::vector<std::vector<std::string>> programs_run() const;
  std::vector<std::vector<std::string>> programs_started() const;
  // The app bundles app_running() finds running; may change while the code runs.
  void set_app_running(const std::filesystem::path& bundle, bool running);

  base::FileOps& files() override;
  base::FileOps& no_follow_files() override { return base::no_follow_file_ops(); }
  std::shared_ptr<base::Clock> clock() override { return fake_clock; }
  // Deterministic bytes (a counter), so tests can predict keys and nonces.
  bool random_bytes(void* out, std::size_t n) override;
  std::optional<std::string> env_var(std::string_view name) override;
  std::optional<std::string> user_home() override { return home; }
  std::optional<std::filesystem::path> executable_path() override { return executable; }
  int process_id() override { return pid; }
  SysctlSource& sysctl() override { return sysctl_values; }
  CpuInfo cpu() override { return cpu_info; }
  std::optional<std::uint64_t> memory_bytes() override { return memory; }
  std::optional<std::string> host_name() override { return host; }
  std::optional<std::string> os_product_version() override { return os_version; }
  std::vector<DiskInfo> disks() override { return disk_list; }
  std::optional<DiskSpace> disk_space(const std::filesystem::path& path) override;
  std::shared_ptr<PowerBackend> power() override { return power_backend; }
  std::vector<InterfaceAddress> interface_addresses() override { return interfaces; }
  base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) override;
  unsigned user_id() override { return uid; }
  std::optional<DescriptorUse> descriptors() override { return descriptor_use; }
  std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                                 const std::vector<std::string>& buttons) override;
  bool open_url(const std::string& url) override;
  bool open_folder(const std::filesystem::path& folder) override;
  bool open_software_update() override;
  base::Result<base::ProcessOutput> run_program(const base::ProcessRequest& req) override;
  base::Status start_program(const std::vector<std::string>& argv) override;
  bool app_running(const std::filesystem::path& bundle) override;

 private:
  mutable std::mutex mu_;
  std::uint8_t next_random_ = 0;
  std::vector<Alert> alerts_;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> run_;
  std::vector<std::vector<std::string>> started_;
  std::set<std::filesystem::path> running_apps_;
};

}  // namespace platform
