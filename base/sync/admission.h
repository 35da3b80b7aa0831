#pragma once
// A place among at most `limit` holders of a shared count (requests in flight, calls under way),
// given back exactly once: by release() or when the guard goes. Lock-free; any thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace base {

class Admission {
 public:
  // A place when fewer than `limit` are taken; nothing, and the count as it was, otherwise.
  static std::optional<Admission> take(std::atomic<std::uint64_t>& count, std::uint64_t limit) {
    if (count.fetch_add(1) >= limit) {
      count.fetch_sub(1);
      return std::nullopt;
    }
    return Admission(count);
  }

  Admission(Admission&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Admission& operator=(Admission&&) = delete;
  Admission(const Admission&) = delete;
  ~Admission() { release(); }

  void release() {
    if (count_) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  explicit Admission(std::atomic<std::uint64_t>& count) : count_(&count) {}
  std::atomic<std::uint64_t>* count_;
};

}  // namespace base
