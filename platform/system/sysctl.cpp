/*
 * Answers sysctl-style questions on Linux by reading small files below a root folder and packing
 * the values into the byte shapes a Mac caller expects. value_of picks the file and parser for a
 * name, and query hands out the bytes in two steps, first the size and then the content. A file
 * that is missing or does not parse becomes an empty optional on the way up, which query turns
 * into false. Core counts stay in the source after the first question, while the value behind a
 * size query is kept per thread. The free functions at the end run both steps against any
 * SysctlSource and decode the result.
 */
#include "platform/system/sysctl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Streams the file to its end instead of asking for its size, because files in /proc report a size
// of zero. An empty file gives an empty string, so callers must still check for empty text.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The number in the machine's byte order. `n` must be 4 or 8: the else branch copies 8 bytes
// whatever `n` says.
std::string machine_bytes(std::uint64_t v, std::size_t n) {
  std::string out(n, '\0');
  if (n == 4) {
    // Narrowing before the copy takes the low half of the number on big-endian machines too.
    const auto v32 = static_cast<std::uint32_t>(v);
    std::memcpy(out.data(), &v32, 4);
  } else {
    std::memcpy(out.data(), &v, 8);
  }
  return out;
}

// "key<blanks>: value" lines as in /proc/cpuinfo and /proc/meminfo.
std::optional<std::string> colon_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Moved on before the checks below, so a skipped line cannot stall the scan. After a last line
    // without a newline, pos lies past the end and the loop stops.
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole trimmed key must match, not a prefix. The first matching line wins, even when its
    // value is empty.
    if (base::trim_ascii(line.substr(0, colon)) != key) continue;
    return std::string(base::trim_ascii(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// A /proc/meminfo amount ("16318412 kB") in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  auto v = colon_field(meminfo, key);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  // "16318412 kB" loses its unit and becomes 16318412 * 1024 = 16710053888; an amount without the
  // unit is returned as it stands.
  const bool kb = s.size() > 3 && s.substr(s.size() - 3) == " kB";
  if (kb) s = base::trim_ascii(s.substr(0, s.size() - 3));
  auto n = base::parse_u64_decimal(s);
  if (!n) return std::nullopt;
  if (kb) {
    // An amount that would overflow 64 bits counts as unreadable instead of wrapping to a small
    // number.
    if (*n > UINT64_MAX / 1024) return std::nullopt;
    return *n * 1024;
  }
  return n;
}

// A CPU list such as "0-3,8,10-11".
std::set<unsigned> parse_cpu_list(std::string_view text) {
  // The example above gives {0, 1, 2, 3, 8, 10, 11}; the set absorbs duplicates and overlapping
  // ranges.
  std::set<unsigned> cpus;
  text = base::trim_ascii(text);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view part = base::trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t dash = part.find('-');
    auto lo = base::parse_u64_decimal(part.substr(0, dash));
    // A part without a dash is a range of one: "8" gives lo = hi = 8.
    auto hi = dash == std::string_view::npos ? lo : base::parse_u64_decimal(part.substr(dash + 1));
    // A malformed, reversed or very wide part is dropped and the rest of the list still counts.
    // The order test comes before the subtraction, which would wrap for a reversed range.
    if (!lo || !hi || *hi < *lo || *hi - *lo > 65536) continue;
    for (auto c = *lo; c <= *hi; ++c) cpus.insert(static_cast<unsigned>(c));
  }
  return cpus;
}

// Counts of physical cores. Without a split they are all in `perf` and `eff` is 0.
struct CoreSplit {
  std::uint64_t perf = 0;
  std::uint64_t eff = 0;
  bool split = false;  // the machine has cores of two kinds
};

// Finds the logical processors, decides whether there are two kinds, then counts distinct
// (package, core) pairs. Two hardware threads with package 0 and core 0 insert the same pair and
// so count as one core.
std::optional<CoreSplit> count_cores(const fs::path& root) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  std::set<unsigned> cpus;
  if (auto online = read_text(cpu_dir / "online")) {
    cpus = parse_cpu_list(*online);
  } else {
    // Without the "online" list the cpuN folders are counted. The error code keeps a failing walk
    // from throwing; what was found up to then is used.
    std::error_code ec;
    for (fs::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 3 && name.compare(0, 3, "cpu") == 0) {
        // The number parse drops neighbours such as "cpufreq", and a plus sign before the digits
        // is refused separately.
        if (auto n = base::parse_u64_decimal(std::string_view(name).substr(3)); n && name[3] != '+')
          cpus.insert(static_cast<unsigned>(*n));
      }
    }
  }
  if (cpus.empty()) return std::nullopt;

  // Hybrid x86 parts list their efficiency cores under cpu_atom; ARM parts give each core a
  // capacity, the largest being the performance cores.
  std::optional<std::set<unsigned>> atom;
  if (auto a = read_text(root / "sys/devices/cpu_atom/cpus")) atom = parse_cpu_list(*a);
  std::map<unsigned, std::uint64_t> capacity;
  for (unsigned c : cpus) {
    if (auto t = read_text(cpu_dir / ("cpu" + std::to_string(c)) / "cpu_capacity")) {
      if (auto v = base::parse_u64_decimal(base::trim_ascii(*t))) capacity[c] = *v;
    }
  }
  std::uint64_t max_cap = 0, min_cap = UINT64_MAX;
  for (auto& [c, v] : capacity) {
    max_cap = std::max(max_cap, v);
    min_cap = std::min(min_cap, v);
  }
  const bool by_atom = atom && !atom->empty();
  // Capacities decide only when there is no atom list, every processor found has one and they
  // differ. A partial set would make the lookup below insert 0 and call the processor efficient.
  const bool by_capacity = !by_atom && capacity.size() == cpus.size() && max_cap != min_cap;

  std::set<std::pair<std::int64_t, std::int64_t>> perf, eff;
  for (unsigned c : cpus) {
    const fs::path topo = cpu_dir / ("cpu" + std::to_string(c)) / "topology";
    // A processor without a readable core id gets a negative one of its own (CPU 2 gets -3), so it
    // counts as a separate core instead of merging with others.
    std::int64_t pkg = 0, core = -1 - static_cast<std::int64_t>(c);
    if (auto p = read_text(topo / "physical_package_id"))
      if (auto v = base::parse_u64_decimal(base::trim_ascii(*p))) pkg = static_cast<std::int64_t>(*v);
    if (auto k = read_text(topo / "core_id"))
      if (auto v = base::parse_u64_decimal(base::trim_ascii(*k))) core = static_cast<std::int64_t>(*v);
    bool efficient = false;
    if (by_atom) efficient = atom->count(c) != 0;
    // Only the largest capacity counts as performance: with 1024, 780 and 400, both smaller kinds
    // go to `eff`.
    if (by_capacity) efficient = capacity[c] != max_cap;
    (efficient ? eff : perf).insert({pkg, core});
  }
  CoreSplit out;
  out.perf = perf.size();
  out.eff = eff.size();
  out.split = by_atom || by_capacity;
  return out;
}

std::optional<std::string> processor_brand(const fs::path& root) {
  auto info = read_text(root / "proc/cpuinfo");
  if (!info) return std::nullopt;
  // "model name" on x86; older ARM kernels say "Processor" (capitalised: the lower-case
  // "processor" line is the CPU's index) or only "Hardware".
  for (const char* key : {"model name", "Processor", "cpu model", "Hardware"}) {
    // A key with an empty value does not end the search; the next key is tried.
    if (auto v = colon_field(*info, key); v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::optional<std::string> machine_model(const fs::path& root) {
  for (const char* p : {"sys/devices/virtual/dmi/id/product_name", "sys/firmware/devicetree/base/model",
                        "proc/device-tree/model"}) {
    if (auto t = read_text(root / p)) {
      std::string s = *t;
      // Device-tree strings end in a NUL, so the text is cut there before the blanks around it are
      // trimmed.
      if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
      s = std::string(base::trim_ascii(s));
      if (!s.empty()) return s;
    }
  }
  return std::nullopt;
}

std::optional<std::string> os_version(const fs::path& root) {
  for (const char* p : {"etc/os-release", "usr/lib/os-release"}) {
    auto t = read_text(root / p);
    if (!t) continue;
    std::istringstream lines(*t);
    std::string line;
    while (std::getline(lines, line)) {
      // The key must start the line. An empty value does not end the search, which goes on to the
      // second file and at last to the kernel release.
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string v = line.substr(11);
      // Only a matching pair of quotes is removed: VERSION_ID="24.04" gives 24.04.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  if (auto t = read_text(root / "proc/sys/kernel/osrelease")) {
    std::string v(base::trim_ascii(*t));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// "some avg10=1.23 ..." -> 1.23
std::optional<double> psi_avg10(std::string_view text, std::string_view kind) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // The added blank makes the kind match as a whole first word.
    if (line.rfind(std::string(kind) + " ", 0) != 0) continue;
    const auto at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    try {
      // stod stops at the blank after the number, so the later averages on the line do no harm; it
      // throws when there is no number.
      return std::stod(line.substr(at + 6));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

LinuxSysctlSource::LinuxSysctlSource(fs::path root) : root_(std::move(root)) {}

// Reads afresh on each call, except for the core counts. Strings get their closing NUL here, while
// numbers go through machine_bytes.
std::optional<std::string> LinuxSysctlSource::value_of(std::string_view name) const {
  auto with_nul = [](std::optional<std::string> s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    s->push_back('\0');
    return s;
  };
  if (name == "machdep.cpu.brand_string") return with_nul(processor_brand(root_));
  if (name == "hw.model") return with_nul(machine_model(root_));
  if (name == "kern.osproductversion") return with_nul(os_version(root_));

  // One read of meminfo serves the whole answer, so total and available amounts belong to the same
  // moment.
  if (name == "hw.memsize" || name == "kern.memorystatus_level" || name == "vm.swapusage") {
    auto meminfo = read_text(root_ / "proc/meminfo");
    if (!meminfo) return std::nullopt;
    if (name == "hw.memsize") {
      auto total = meminfo_bytes(*meminfo, "MemTotal");
      if (!total) return std::nullopt;
      return machine_bytes(*total, 8);
    }
    if (name == "kern.memorystatus_level") {
      auto total = meminfo_bytes(*meminfo, "MemTotal");
      auto avail = meminfo_bytes(*meminfo, "MemAvailable");
      if (!total || !avail || *total == 0) return std::nullopt;
      // Clamping keeps the result at 100 or below, and floating point avoids overflow in the
      // multiplication. The cast cuts the fraction: 33.9 becomes 33.
      const long double pct = static_cast<long double>(std::min(*avail, *total)) * 100 / *total;
      return machine_bytes(static_cast<std::uint64_t>(pct), 4);
    }
    auto total = meminfo_bytes(*meminfo, "SwapTotal");
    auto free = meminfo_bytes(*meminfo, "SwapFree");
    if (!total || !free) return std::nullopt;
    // Free swap above the total would make the used amount below wrap around. A machine without
    // swap still gets a record, with three zero amounts.
    const std::uint64_t avail = std::min(*free, *total);
    const long page = ::sysconf(_SC_PAGESIZE);
    // The Mac's record: total, available, used (64-bit each), page size, encrypted flag.
    return machine_bytes(*total, 8) + machine_bytes(avail, 8) + machine_bytes(*total - avail, 8) +
           machine_bytes(page > 0 ? static_cast<std::uint64_t>(page) : 4096, 4) + machine_bytes(0, 4);
  }

  if (name == "hw.perflevel0.physicalcpu") return cores().perf;
  if (name == "hw.perflevel1.physicalcpu") return cores().eff;

  if (name == "kern.memorystatus_vm_pressure_level") {
    auto psi = read_text(root_ / "proc/pressure/memory");
    if (!psi) return std::nullopt;
    auto some = psi_avg10(*psi, "some");
    auto full = psi_avg10(*psi, "full");
    // "some" is required, "full" is optional.
    if (!some) return std::nullopt;
    // The later test wins: some = 12.5 with full = 0.4 gives 2, while full = 10 gives 4 whatever
    // "some" says.
    std::uint64_t level = 1;
    if (*some >= 10.0) level = 2;
    if (full && *full >= 10.0) level = 4;
    return machine_bytes(level, 4);
  }
  return std::nullopt;
}

// Both levels come from one walk over the processors' topology files, made once.
const LinuxSysctlSource::Cores& LinuxSysctlSource::cores() const {
  // Threads that ask at the same time wait for the first one's count. The result is not refreshed
  // when processors go on or offline later.
  std::call_once(cores_once_, [this] {
    auto split = count_cores(root_);
    if (!split) {
      // Only the real root may fall back to the running system's count, which is of logical
      // processors. Under another root it would mix this machine's number into the other tree's
      // facts, so both values stay unknown.
      const long n = root_ == "/" ? ::sysconf(_SC_NPROCESSORS_ONLN) : 0;
      if (n > 0) cores_.perf = machine_bytes(static_cast<std::uint64_t>(n), 4);
      return;
    }
    cores_.perf = machine_bytes(split->perf, 4);
    // Like a Mac without efficiency cores: the second level does not exist.
    if (split->split) cores_.eff = machine_bytes(split->eff, 4);
  });
  return cores_;
}

bool LinuxSysctlSource::query(const char* name, void* buf, std::size_t* len) {
  if (!name || !len) return false;
  // A reader asks for the size, then for the bytes: the value read for the size is kept for the
  // next question of this thread about the same name, so each value is read from /proc or /sys
  // once, and size and bytes always agree.
  // The source is part of the key: two sources (two roots) never hand each other values.
  thread_local const LinuxSysctlSource* asked_source = nullptr;
  thread_local std::string asked_name;
  thread_local std::optional<std::string> asked_value;
  std::optional<std::string> v;
  if (buf && asked_value && asked_source == this && asked_name == name) {
    v = std::move(asked_value);
  } else {
    v = value_of(name);
  }
  // Needed after the move above too: a moved-from optional still holds a value, and a second read
  // would get the emptied string instead of a fresh one.
  asked_value.reset();
  if (!v) return false;
  if (!buf) {
    *len = v->size();
    asked_source = this;
    asked_name = name;
    asked_value = std::move(v);
    return true;
  }
  // A buffer that is too short gets the first bytes and the call still succeeds; *len tells how
  // many.
  const std::size_t n = std::min(*len, v->size());
  std::memcpy(buf, v->data(), n);
  *len = n;
  return true;
}

// Built on first use, with "/" as its root; the language makes that first construction safe across
// threads.
SysctlSource& system_sysctl_source() {
  static LinuxSysctlSource source;
  return source;
}

void FakeSysctlSource::set_u32(std::string name, std::uint32_t v) { set(std::move(name), machine_bytes(v, 4)); }
void FakeSysctlSource::set_u64(std::string name, std::uint64_t v) { set(std::move(name), machine_bytes(v, 8)); }

// Unlike the Linux source, this one needs a non-null name and length.
bool FakeSysctlSource::query(const char* name, void* buf, std::size_t* len) {
  auto it = values_.find(std::string_view(name));
  if (it == values_.end()) return false;
  const Value& v = it->second;
  if (!buf) {
    *len = v.reported_size.value_or(v.bytes.size());
    return true;
  }
  // The copy follows the true length, not the reported one: 4 bytes reported as 10 still yield 4.
  const std::size_t n = std::min(*len, v.bytes.size());
  std::memcpy(buf, v.bytes.data(), n);
  *len = n;
  return true;
}

std::optional<std::string> sysctl_bytes(SysctlSource& src, std::string_view name) {
  // A NUL inside the name would cut it short at c_str() and ask about a different name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cname(name);
  std::size_t size = 0;
  if (!src.query(cname.c_str(), nullptr, &size) || size == 0) return std::nullopt;
  std::string buf(size, '\0');
  std::size_t got = size;
  if (!src.query(cname.c_str(), buf.data(), &got)) return std::nullopt;
  // Drops the zero filling when the value shrank between the two queries. The min keeps a source
  // that claims more than it was offered from growing the string.
  buf.resize(std::min(got, size));
  return buf;
}

std::optional<std::uint64_t> sysctl_u64(SysctlSource& src, std::string_view name) {
  auto b = sysctl_bytes(src, name);
  if (!b) return std::nullopt;
  // The length alone picks the number's width, so a string of exactly 4 or 8 bytes is decoded as a
  // number too.
  if (b->size() == 4) {
    std::uint32_t v;
    std::memcpy(&v, b->data(), 4);
    return v;
  }
  if (b->size() == 8) {
    std::uint64_t v;
    std::memcpy(&v, b->data(), 8);
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> sysctl_string(SysctlSource& src, std::string_view name) {
  auto b = sysctl_bytes(src, name);
  if (!b) return std::nullopt;
  if (auto nul = b->find('\0'); nul != std::string::npos) b->resize(nul);
  const std::string text = base::utf8_lossy(*b);
  return std::string(base::trim_unicode(text));
}

}  // namespace platform
