/*
 * Lists the graphics cards that nvidia-smi reports and enters them in the profile. probe_gpus runs
 * the program under a 1.5 s limit and gives each output line to parse_nvidia_line; apply_gpu_list
 * stores the list and settles is_dgx.
 */
#include <charconv>
#include <cmath>

#include "base/text/strings.h"
#include "installer/src/probe/run_with_timeout.h"
#include "installer/src/probe/system_probe.h"

namespace installer {

using namespace std::chrono_literals;

GpuInfo parse_nvidia_line(std::string_view line) {
  const auto comma = line.find(',');
  GpuInfo gpu;
  gpu.name = std::string(base::trim_unicode(line.substr(0, comma)));
  if (comma == std::string_view::npos) return gpu;
  std::string_view mib = line.substr(comma + 1);
  mib = base::trim_unicode(mib.substr(0, mib.find(',')));
  double value = 0;
  const auto [end, ec] = std::from_chars(mib.data(), mib.data() + mib.size(), value);
  // The whole field has to be one finite number; otherwise the card keeps its name and has no
  // memory figure.
  if (!mib.empty() && ec == std::errc() && end == mib.data() + mib.size() && std::isfinite(value)) {
    // For example, 24564 MiB / 1024 is 23.99, which rounds to 24.0.
    gpu.vram_gb = std::round(value / 1024.0 * 10.0) / 10.0;
  }
  return gpu;
}

base::async::Task<std::vector<GpuInfo>> probe_gpus(base::async::TaskRunner& rt, platform::Env& env) {
  std::string program = "nvidia-smi";
  std::vector<std::string> args{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  const auto text = co_await run_with_timeout(rt, env, std::move(program), std::move(args), 1500ms);
  std::vector<GpuInfo> gpus;
  // A run without a result gives an empty list, the same as a machine without cards.
  if (!text) co_return gpus;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    gpus.push_back(parse_nvidia_line(line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  co_return gpus;
}

void apply_gpu_list(Profile& profile, std::vector<GpuInfo> gpus, bool dgx_release_file) {
  profile.gpus = std::move(gpus);
  bool unified = false;
  for (const auto& g : profile.gpus) {
    if (g.name.find("GB10") != std::string::npos || g.name.find("DGX") != std::string::npos) unified = true;
  }
  if (unified) {
    profile.is_dgx = true;
    for (auto& g : profile.gpus) {
      // profile.ram_gb has to be filled in before this call, as cards without a figure take it
      // over.
      if (!g.vram_gb) g.vram_gb = profile.ram_gb;
    }
  } else {
    profile.is_dgx = dgx_release_file;
  }
}

}  // namespace installer
