#pragma once
// Machine facts by sysctl-style names ("hw.memsize", "machdep.cpu.brand_string", ...). The app
// reads them through a SysctlSource; on Linux the values come from /proc and /sys in the shapes
// the names have on a Mac (strings NUL-terminated, counts as 32-bit, sizes as 64-bit numbers).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Answers sysctl-style queries. Thread-safe. Never blocks beyond reading small files.
class SysctlSource {
 public:
  virtual ~SysctlSource() = default;
  // With `buf` null: stores the value's size in *len. Otherwise copies at most *len bytes into
  // `buf` and stores the count copied. False when the name is unknown or cannot be read.
  virtual bool query(const char* name, void* buf, std::size_t* len) = 0;
};

// The values of this machine, read from /proc and /sys under `root`. A size query (`buf` null)
// reads the value and keeps it, per thread, for that thread's next query: when that asks for the
// same name's bytes it gets the very value the size was taken from (a reading that changed in
// between cannot disagree with its size); any other query reads afresh and drops what was kept.
//   machdep.cpu.brand_string   the processor's model name (/proc/cpuinfo)
//   hw.memsize                 MemTotal (/proc/meminfo), 64-bit bytes
//   hw.model                   the DMI product name or device-tree model
//   kern.osproductversion      VERSION_ID of os-release, else the kernel release
//   hw.perflevel0.physicalcpu  physical performance cores (every core when there is no split)
//   hw.perflevel1.physicalcpu  physical efficiency cores (unknown when there is no split); the
//                              cores are counted once per source, the first time either is asked
//   kern.memorystatus_level    MemAvailable as a percentage of MemTotal, 32-bit
//   vm.swapusage               total, available, used swap bytes (3 x 64-bit), page size (32-bit)
//   kern.memorystatus_vm_pressure_level  1 normal, 2 warn, 4 critical from /proc/pressure/memory
class LinuxSysctlSource : public SysctlSource {
 public:
  explicit LinuxSysctlSource(std::filesystem::path root = "/");
  bool query(const char* name, void* buf, std::size_t* len) override;

  // The value's bytes for `name`, or nothing when it is unknown or unreadable.
  std::optional<std::string> value_of(std::string_view name) const;

 private:
  struct Cores {
    std::optional<std::string> perf, eff;  // the two values' bytes
  };
  const Cores& cores() const;

  std::filesystem::path root_;
  mutable std::once_flag cores_once_;
  mutable Cores cores_;
};

// The machine's source, shared by the whole process.
SysctlSource& system_sysctl_source();

// A source for tests: fixed values by name; `reported_size` may differ from the value's length
// to model a value that changes between the size query and the read.
class FakeSysctlSource : public SysctlSource {
 public:
  void set(std::string name, std::string bytes) { values_[std::move(name)] = {std::move(bytes), {}}; }
  void set_reported_size(const std::string& name, std::size_t size) { values_[name].reported_size = size; }
  void set_u32(std::string name, std::uint32_t v);
  void set_u64(std::string name, std::uint64_t v);
  void erase(const std::string& name) { values_.erase(name); }
  bool query(const char* name, void* buf, std::size_t* len) override;

 private:
  struct Value {
    std::string bytes;
    std::optional<std::size_t> reported_size;
  };
  std::map<std::string, Value, std::less<>> values_;
};

// The value's bytes: none when the name holds a NUL, the value is unknown, empty or unreadable.
// At most as many bytes as the size query reported.
std::optional<std::string> sysctl_bytes(SysctlSource& src, std::string_view name);
// 4 bytes as a 32-bit number, 8 bytes as a 64-bit number (machine byte order); else none.
std::optional<std::uint64_t> sysctl_u64(SysctlSource& src, std::string_view name);
// The bytes before the first NUL, decoded as UTF-8 with replacement, white space trimmed.
std::optional<std::string> sysctl_string(SysctlSource& src, std::string_view name);

}  // namespace platform
