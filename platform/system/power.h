#pragma once
// Power assertions: holds that keep the machine from sleeping while work runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Creates and releases power assertions. Thread-safe.
class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // Takes an assertion of `type` (such as "PreventUserIdleSystemSleep") named `name`; its id,
  // or nothing when it could not be taken. May block for a bounded moment (a bus call).
  virtual std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) = 0;
  // Releases an assertion taken by create_assertion; unknown ids are ignored. Does not block
  // (never waits behind a create_assertion in progress).
  virtual void release_assertion(std::uint32_t id) = 0;
};

// The machine's backend: a logind "idle" inhibitor taken over the system D-Bus, released by
// closing its descriptor. Without a system bus (or logind) no assertion is taken.
std::shared_ptr<PowerBackend> system_power_backend();

// A backend for tests: records every call; creation can be made to fail.
class FakePowerBackend : public PowerBackend {
 public:
  struct Call {
    std::string op;  // "create" or "release"
    std::string type;
    std::string name;
    std::uint32_t id = 0;
  };
  std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) override;
  void release_assertion(std::uint32_t id) override;

  void set_fail_create(bool fail);
  std::vector<Call> calls() const;
  std::size_t held_count() const;  // created and not yet released

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::uint32_t next_id_ = 100;
  std::map<std::uint32_t, bool> held_;
  std::vector<Call> calls_;
};

}  // namespace platform
