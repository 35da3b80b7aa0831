#pragma once
// Reading the release manifest from JSON, in one pass straight from the bytes (base/json/record.h
// gives the common rules: exact keys, unknown keys skipped, duplicate and missing keys, the array
// form, the nesting budget, strict UTF-8). The same readers serve the live feed's bytes and the
// compiled-in text, so the same document gives the same Manifest from either source.
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "installer/src/manifest/manifest.h"

namespace installer {

// One whole document read as a Manifest, then nothing but whitespace. The error text is the
// reader's message with the line and column where reading stopped.
base::Result<Manifest> parse_manifest(std::string_view bytes);
// The same, under the name the engine uses for the live manifest.
inline base::Result<Manifest> read_manifest_json(std::string_view bytes) { return parse_manifest(bytes); }

// Index of `key` among the Manifest keys in declaration order ("schema" 0 .. "engage" 11), or -1
// for a key that is skipped.
int manifest_field_id(std::string_view key);

// Record readers: each takes the reader before a value and fills the record (from its defaults).
bool read_manifest(base::json::Reader& r, Manifest& out);
bool read_platform(base::json::Reader& r, Platform& out);
bool read_remote(base::json::Reader& r, Remote& out);
bool read_requirements(base::json::Reader& r, Requirements& out);
bool read_locations(base::json::Reader& r, StringMap& out);
bool read_launch(base::json::Reader& r, Launch& out);
bool read_keys_config(base::json::Reader& r, KeysConfig& out);
bool read_providers(base::json::Reader& r, std::vector<nlohmann::json>& out);
bool read_key_store_target(base::json::Reader& r, KeyStoreTarget& out);
bool read_key_store_targets(base::json::Reader& r, std::vector<KeyStoreTarget>& out);
// Null gives an absent mission.
bool read_mission_cfg(base::json::Reader& r, std::optional<MissionCfg>& out);
bool read_components(base::json::Reader& r, std::vector<Component>& out);
bool read_component(base::json::Reader& r, Component& out);
bool read_artifacts(base::json::Reader& r, std::vector<Artifact>& out);
bool read_artifact(base::json::Reader& r, Artifact& out);
bool read_post_steps(base::json::Reader& r, std::vector<PostStep>& out);
bool read_post_step(base::json::Reader& r, PostStep& out);
// Null gives an absent merge.
bool read_write_json(base::json::Reader& r, std::optional<WriteJson>& out);

// The record readers under the name the table-driven readers look up.
inline bool read_into(base::json::Reader& r, Manifest& out) { return read_manifest(r, out); }
inline bool read_into(base::json::Reader& r, Platform& out) { return read_platform(r, out); }
inline bool read_into(base::json::Reader& r, Remote& out) { return read_remote(r, out); }
inline bool read_into(base::json::Reader& r, Requirements& out) { return read_requirements(r, out); }
inline bool read_into(base::json::Reader& r, Launch& out) { return read_launch(r, out); }
inline bool read_into(base::json::Reader& r, KeysConfig& out) { return read_keys_config(r, out); }
inline bool read_into(base::json::Reader& r, KeyStoreTarget& out) { return read_key_store_target(r, out); }
bool read_into(base::json::Reader& r, MissionCfg& out);
inline bool read_into(base::json::Reader& r, Component& out) { return read_component(r, out); }
inline bool read_into(base::json::Reader& r, Artifact& out) { return read_artifact(r, out); }
inline bool read_into(base::json::Reader& r, PostStep& out) { return read_post_step(r, out); }
bool read_into(base::json::Reader& r, WriteJson& out);

}  // namespace installer
