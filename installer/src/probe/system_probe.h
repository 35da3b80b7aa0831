#pragma once
// The machine probe: what boot tells the page about this machine (Profile, manifest/profile.h).
// The edition's identity (os "macos", arch "aarch64") is compiled in; the facts come from the Env
// and from the programs a Mac answers them with ("sysctl"), run by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task_runner.h"
#include "installer/src/manifest/profile.h"
#include "installer/src/paths/folders.h"
#include "platform/env/env.h"

namespace installer {

// Describes the machine; never fails (a fact that cannot be read keeps its default). The disk
// figures are those of the models folder of `paths` as given. Runs at most one program at a time,
// each with its own deadline (0.8 s for "sysctl", 1.5 s for "nvidia-smi"); the system facts are
// read on the blocking pool. `rt` and `env` outlive the task.
base::async::Task<Profile> probe_profile(base::async::TaskRunner& rt, platform::Env& env, Paths paths);

// "MacOS <version> <release name>"; the name is empty for versions without one, and both parts
// are empty when the version is unknown.
std::string long_os_version(const std::optional<std::string>& product_version);

// The number right after the first " M" of a chip's brand text ("Apple M2 Pro" gives 2); nothing
// without " M", without a digit after it, or when it does not fit 32 bits.
std::optional<std::uint32_t> apple_generation(std::string_view brand);

// What the brand text of "sysctl -n machdep.cpu.brand_string" makes of a profile: the chip and
// processor text, its generation, and one graphics processor with the whole memory (unified).
void apply_apple_brand(Profile& profile, const std::string& brand);

// Memory in binary gigabytes: round(bytes / 2^30 x 10) / 10.
double binary_gb(std::uint64_t bytes);

// One graphics processor from a line of "nvidia-smi --query-gpu=name,memory.total
// --format=csv,noheader,nounits": the name, and the memory in GB when the second field is a
// number of MiB.
GpuInfo parse_nvidia_line(std::string_view line);

// The graphics processors "nvidia-smi" lists (systems other than macOS); empty when it answers
// nothing.
base::async::Task<std::vector<GpuInfo>> probe_gpus(base::async::TaskRunner& rt, platform::Env& env);

// Systems other than macOS: the listed graphics processors, and whether this is a DGX-class
// machine (a GB10 or DGX processor, whose memory is the unified memory, or the DGX release file).
void apply_gpu_list(Profile& profile, std::vector<GpuInfo> gpus, bool dgx_release_file);

}  // namespace installer
