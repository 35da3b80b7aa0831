/*
 * Keeps holds in memory only, under one mutex: creating adds an id to a table, releasing removes
 * it, and both append to a log that callers read as a copy.
 */
#include "platform/system/power.h"

namespace platform {

std::optional<std::uint32_t> FakePowerBackend::create_assertion(std::string_view type, std::string_view name) {
  std::lock_guard<std::mutex> g(mu_);
  if (fail_) {
    // A failed attempt is logged too, with id 0; successful ids count up from 100.
    calls_.push_back({"create", std::string(type), std::string(name), 0});
    return std::nullopt;
  }
  const std::uint32_t id = next_id_++;
  held_[id] = true;
  calls_.push_back({"create", std::string(type), std::string(name), id});
  return id;
}

void FakePowerBackend::release_assertion(std::uint32_t id) {
  std::lock_guard<std::mutex> g(mu_);
  // An unknown id erases nothing, yet the release is still logged.
  held_.erase(id);
  calls_.push_back({"release", "", "", id});
}

void FakePowerBackend::set_fail_create(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  fail_ = fail;
}

std::vector<FakePowerBackend::Call> FakePowerBackend::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::size_t FakePowerBackend::held_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_.size();
}

}  // namespace platform
