/*
 * Passes system calls through to a target Env held by reference, so a test can replace a single
 * answer and keep the others. Control goes one way: when the target calls its own methods, it does
 * not come back to the overrides. Forwarders can be stacked, each one taking the next as its
 * target.
 */
#pragma once
// An Env that forwards every call to another Env. A test derives from it and overrides the one
// call it wants to fail, count or change; everything else reaches the target unchanged.
#include "platform/env/env.h"

namespace platform {

class ForwardingEnv : public Env {
 public:
  // The target is borrowed, not owned, and must outlive this object; the reference cannot be
  // pointed elsewhere later.
  explicit ForwardingEnv(Env& target) : target_(target) {}
  // Lets an override reach the target's answer, for example to fail the first call and pass the
  // second on.
  Env& target() { return target_; }

  base::FileOps& files() override { return target_.files(); }
  // Separate from files(): a test that fails a file step must override whichever of the two the
  // code under test uses.
  base::FileOps& no_follow_files() override { return target_.no_follow_files(); }
  std::shared_ptr<base::Clock> clock() override { return target_.clock(); }
  bool random_bytes(void* out, std::size_t n) override { return target_.random_bytes(out, n); }
  std::optional<std::string> env_var(std::string_view name) override { return target_.env_var(name); }
  std::optional<std::string> user_home() override { return target_.user_home(); }
  std::optional<std::filesystem::path> executable_path() override { return target_.executable_path(); }
  int process_id() override { return target_.process_id(); }
  SysctlSource& sysctl() override { return target_.sysctl(); }
  // Overriding sysctl() does not change this answer: a target whose cpu() reads its own sysctl(),
  // as the system one does, still reads its own.
  CpuInfo cpu() override { return target_.cpu(); }
  std::optional<std::uint64_t> memory_bytes() override { return target_.memory_bytes(); }
  std::optional<std::string> host_name() override { return target_.host_name(); }
  std::optional<std::string> os_product_version() override { return target_.os_product_version(); }
  std::vector<DiskInfo> disks() override { return target_.disks(); }
  std::optional<DiskSpace> disk_space(const std::filesystem::path& path) override {
    return target_.disk_space(path);
  }
  std::shared_ptr<PowerBackend> power() override { return target_.power(); }
  std::vector<InterfaceAddress> interface_addresses() override { return target_.interface_addresses(); }
  base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) override {
    return target_.tcp_peer_owner(local, peer);
  }
  unsigned user_id() override { return target_.user_id(); }
  std::optional<DescriptorUse> descriptors() override { return target_.descriptors(); }
  std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                                 const std::vector<std::string>& buttons) override {
    return target_.show_critical_alert(title, message, buttons);
  }
  bool open_url(const std::string& url) override { return target_.open_url(url); }
  bool open_folder(const std::filesystem::path& folder) override { return target_.open_folder(folder); }
  bool open_software_update() override { return target_.open_software_update(); }
  base::Result<base::ProcessOutput> run_program(const base::ProcessRequest& req) override {
    return target_.run_program(req);
  }
  base::Status start_program(const std::vector<std::string>& argv) override { return target_.start_program(argv); }
  bool app_running(const std::filesystem::path& bundle) override { return target_.app_running(bundle); }

 private:
  Env& target_;
};

}  // namespace platform
