#pragma once
// The release manifest: what one release of one edition consists of, where its feed lives, what
// the machine must offer, and how the installed app is opened and given its keys.
//
// Plain values. Members carry the defaults a reader gives a missing key, so a default-constructed
// record is what an empty object reads as (required members aside). Copies are deep; a manifest is
// not changed after it was read. Texts are UTF-8.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer {

// Sorted by key in ascending byte order.
using StringMap = std::map<std::string, std::string>;

struct Platform {
  std::string id;
  std::string name;
  std::string edition;
  std::string os;
  std::vector<std::string> arch;
  // The edition's folder on the installer feed.
  std::string channel;
  bool operator==(const Platform&) const = default;
};

struct Remote {
  std::string base;
  std::string manifest = "manifest.json";
  // Limit of the live manifest request. Turn it into a clock duration with
  // manifest_request_timeout (timeouts.h), which saturates.
  std::uint64_t timeout_ms = 1500;
  bool operator==(const Remote&) const = default;
};

struct Requirements {
  std::optional<double> min_ram_gb;
  std::optional<double> recommended_ram_gb;
  std::optional<double> min_disk_gb;
  std::optional<std::uint32_t> apple_gen_min;
  std::optional<std::uint32_t> apple_gen_max;
  std::optional<std::string> gpu;
  std::optional<std::string> otherwise_suggest;
  bool operator==(const Requirements&) const = default;
};

struct Launch {
  std::string label;
  // Path templates of the installed app (keys "windows", "macos", "linux"), tried in order.
  std::vector<std::string> windows_paths;
  std::vector<std::string> macos_paths;
  std::vector<std::string> linux_paths;
  std::optional<std::string> url;
  bool operator==(const Launch&) const = default;
};

struct KeyStoreTarget {
  // "brek", "claude-code" or "opencode"; others are read and reported when keys are saved.
  std::string format;
  std::optional<std::string> dir;
  bool elevated = false;
  std::optional<std::string> owner;
  bool opt_in = false;
  std::vector<std::string> after_write;
  bool after_write_elevated = false;
  std::optional<std::string> label;
  bool operator==(const KeyStoreTarget&) const = default;
};

struct KeysConfig {
  // The page's key form, one free value per provider, carried unread.
  std::vector<nlohmann::json> providers;
  std::vector<KeyStoreTarget> stores;
  bool operator==(const KeysConfig&) const = default;
};

struct MissionCfg {
  std::optional<std::string> api;
  std::optional<std::string> health;
  std::optional<std::string> token_file;
  std::optional<std::string> window;
  std::optional<std::string> file;
  bool operator==(const MissionCfg&) const = default;
};

struct WriteJson {
  std::string path;
  nlohmann::json merge;
  bool operator==(const WriteJson&) const = default;
};

struct PostStep {
  std::string label;
  std::optional<std::string> os;
  std::vector<std::string> run;
  bool elevated = false;
  std::optional<std::string> health;
  // How long `health` is polled (30 s when absent); see health_wait_timeout (timeouts.h).
  std::optional<std::uint64_t> timeout_sec;
  std::optional<WriteJson> write_json;
  bool optional = false;
  bool operator==(const PostStep&) const = default;
};

struct Artifact {
  std::string file;
  std::optional<std::string> url;
  std::vector<std::string> mirrors;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> approx_size;
  std::string method;
  std::optional<std::string> dest;
  std::vector<std::string> args;
  std::optional<std::string> owner;
  std::optional<std::string> label;
  bool operator==(const Artifact&) const = default;
};

struct Component {
  std::string id;
  std::string name;
  std::string tagline;
  std::string description;
  std::string kind = "app";
  bool required = false;
  // Key "default": recommended when it fits the machine.
  bool is_default = true;
  bool background = false;
  bool prefetch = false;
  std::int32_t priority = 50;
  // Key "requires": ids of components installed before this one.
  std::vector<std::string> requires_ids;
  std::optional<double> min_ram_gb;
  std::optional<double> min_vram_gb;
  std::optional<std::string> group;
  std::string pick = "all";
  std::optional<std::string> fallback_with;
  std::vector<Artifact> artifacts;
  std::vector<PostStep> post;
  nlohmann::json ui;
  bool operator==(const Component&) const = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string release;
  Platform platform;
  nlohmann::json brand;
  Remote remote;
  Requirements requirements;
  StringMap locations;
  std::vector<Component> components;
  Launch launch;
  KeysConfig keys;
  std::optional<MissionCfg> mission;
  nlohmann::json engage;
  bool operator==(const Manifest&) const = default;
};

// The first component with this id, in manifest order; nullptr when there is none.
inline const Component* find_component(const Manifest& m, std::string_view id) {
  for (const auto& c : m.components) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Inserts key -> value; when the key was present its old value is replaced and handed back.
std::optional<std::string> collect_string_map(StringMap& map, std::string key, std::string value);

}  // namespace installer
