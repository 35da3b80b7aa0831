#pragma once
// The manifest and the machine profile as JSON values for the installer's page.
//
// Every record becomes an object with all of its keys: an absent member is null, a defaulted one
// carries its default. Objects are nlohmann's default json, so keys come out in ascending byte
// order. Unsigned members are written as unsigned integers, `priority` as a signed one, float
// members as floats (8 is written 8.0), and a float that is not finite as null. Free values are
// deep copies with the same rule for their floats. Nothing here fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/manifest/manifest.h"
#include "installer/src/manifest/profile.h"

namespace installer {

using Json = nlohmann::json;

// Value functions.
Json json_string(std::string_view text);
Json json_opt_string(const std::optional<std::string>& text);
// Copy of `value`: non-finite floats become null, non-negative signed integers unsigned ones.
Json to_json_value(const Json& value);
// An array of copies made by to_json_value, in list order.
Json json_array(const std::vector<Json>& values);
Json json_str_list(const std::vector<std::string>& texts);

// Field writers: each adds `key` with the member's JSON form to the object `obj` (replacing a key
// already there).
void put_str_field(Json& obj, std::string_view key, std::string_view value);
void put_opt_str_field(Json& obj, std::string_view key, const std::optional<std::string>& value);
void put_bool_field(Json& obj, std::string_view key, bool value);
void put_u64_field(Json& obj, std::string_view key, std::uint64_t value);
void put_f64_field(Json& obj, std::string_view key, std::optional<double> value);
void put_opt_u32_field(Json& obj, std::string_view key, std::optional<std::uint32_t> value);
void put_opt_u64_field(Json& obj, std::string_view key, std::optional<std::uint64_t> value);
void put_priority_field(Json& obj, std::int32_t priority);
void put_str_list_field(Json& obj, std::string_view key, const std::vector<std::string>& value);
void put_json_field(Json& obj, std::string_view key, const Json& value);
void put_cores_field(Json& obj, std::size_t cores);
void put_ram_gb_field(Json& obj, double ram_gb);
void put_gpus_field(Json& obj, const std::vector<GpuInfo>& gpus);

// Record writers: each adds one key holding the record's object, or an array of them.
void put_platform_field(Json& obj, const Platform& platform);
void put_remote_field(Json& obj, const Remote& remote);
void put_requirements_field(Json& obj, const Requirements& requirements);
void put_locations_field(Json& obj, const StringMap& locations);
void put_components_field(Json& obj, const std::vector<Component>& components);
void put_launch_field(Json& obj, const Launch& launch);
void put_keys_field(Json& obj, const KeysConfig& keys);
void put_mission_field(Json& obj, const std::optional<MissionCfg>& mission);
void put_artifacts_field(Json& obj, const std::vector<Artifact>& artifacts);
void put_post_field(Json& obj, const std::vector<PostStep>& post);
void put_write_json_field(Json& obj, const std::optional<WriteJson>& write_json);

Json component_to_json(const Component& component);
Json artifact_to_json(const Artifact& artifact);
Json post_step_to_json(const PostStep& step);
Json key_store_target_to_json(const KeyStoreTarget& target);

// The whole manifest: the 12 keys, records nested.
Json manifest_to_json(const Manifest& manifest);
// The profile's 13 keys.
Json profile_to_json(const Profile& profile);

}  // namespace installer
