/*
 * Answers system calls from values a test holds in memory, and records requests such as alerts,
 * opened URLs and program runs instead of carrying them out. One mutex, mu_, guards the
 * recordings, the random byte counter and the set of running apps, so several threads may use
 * them. It does not cover a test's own writes to the public facts and handlers.
 */
#include "platform/env/fake_env.h"

namespace platform {

FakeEnv::FakeEnv() = default;

base::FileOps& FakeEnv::files() { return base::posix_file_ops(); }

// Writes a counter that carries on between calls: a fresh fake gives 0, 1, 2, 3 for four bytes and
// starts the next call at 4. The counter is one byte wide, so 255 is followed by 0.
bool FakeEnv::random_bytes(void* out, std::size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < n; ++i) p[i] = next_random_++;
  return true;
}

std::optional<std::string> FakeEnv::env_var(std::string_view name) {
  const auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

base::Result<unsigned> FakeEnv::tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) {
  if (peer_owner_handler) return peer_owner_handler(local, peer);
  return uid;
}

std::optional<DiskSpace> FakeEnv::disk_space(const std::filesystem::path& path) {
  const std::string text = path.string();
  const DiskInfo* best = nullptr;
  for (const auto& d : disk_list) {
    // Of the mount points that the path text begins with, the longest wins: with disks at / and
    // /data, /data/a takes /data, as 5 characters beat 1. Equal lengths keep the earlier disk.
    if (text.compare(0, d.mount_point.size(), d.mount_point) == 0 &&
        (!best || d.mount_point.size() > best->mount_point.size())) {
      best = &d;
    }
  }
  if (!best) return std::nullopt;
  return DiskSpace{best->total_bytes, best->available_bytes};
}

std::optional<std::string> FakeEnv::show_critical_alert(std::string_view title, std::string_view message,
                                                        const std::vector<std::string>& buttons) {
  std::lock_guard<std::mutex> g(mu_);
  alerts_.push_back(Alert{std::string(title), std::string(message), buttons});
  return alert_answer;
}

bool FakeEnv::open_url(const std::string& url) {
  std::lock_guard<std::mutex> g(mu_);
  // Recorded whatever the answer, so a test sees the attempt even when openers_work is false.
  opened_.push_back(url);
  return openers_work;
}

bool FakeEnv::open_folder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> g(mu_);
  opened_.push_back(folder.string());
  return openers_work;
}

bool FakeEnv::open_software_update() {
  std::lock_guard<std::mutex> g(mu_);
  opened_.push_back("software-update");
  return openers_work;
}

base::Result<base::ProcessOutput> FakeEnv::run_program(const base::ProcessRequest& req) {
  {
    // The lock ends before the handler runs: mu_ is not recursive, so a handler that called back
    // into this fake, say to read programs_run(), would otherwise deadlock.
    std::lock_guard<std::mutex> g(mu_);
    run_.push_back(req.argv);
  }
  if (!program_handler) {
    return base::err(base::ErrCode::not_found, "No such file or directory (os error 2)");
  }
  return program_handler(req);
}

base::Status FakeEnv::start_program(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> g(mu_);
  started_.push_back(argv);
  if (!openers_work) return base::err(base::ErrCode::not_found, "No such file or directory (os error 2)");
  return base::ok_status();
}

bool FakeEnv::app_running(const std::filesystem::path& bundle) {
  std::lock_guard<std::mutex> g(mu_);
  return running_apps_.count(bundle) > 0;
}

void FakeEnv::set_app_running(const std::filesystem::path& bundle, bool running) {
  std::lock_guard<std::mutex> g(mu_);
  if (running) {
    running_apps_.insert(bundle);
  } else {
    running_apps_.erase(bundle);
  }
}

// Returns a copy made under the lock, so the caller can walk it while other threads add alerts.
std::vector<FakeEnv::Alert> FakeEnv::alerts() const {
  std::lock_guard<std::mutex> g(mu_);
  return alerts_;
}
std::vector<std::string> FakeEnv::opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}
std::vector<std::vector<std::string>> FakeEnv::programs_run() const {
  std::lock_guard<std::mutex> g(mu_);
  return run_;
}
std::vector<std::vector<std::string>> FakeEnv::programs_started() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

}  // namespace platform
