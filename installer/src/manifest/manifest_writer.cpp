/*
 * Converts manifest and profile records into in-memory nlohmann values. Leaf writers turn one
 * member into a value and pass it to `put`, through which a record's keys enter its object. Record
 * writers fill a fresh local object and either return it or move it into the parent under a fixed
 * key, so nesting follows the calls from manifest_to_json down to the leaves. Free JSON values
 * take a separate path, the recursive copy in to_json_value. No state is shared between calls.
 */
#include "installer/src/manifest/manifest_writer.h"

#include <cmath>

namespace installer {
namespace {

// An `obj` of another type, including the null of a default-constructed Json, is replaced by an
// empty object and its old content is lost. The check has to come first because get_ref throws
// when the stored type does not match.
void put(Json& obj, std::string_view key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  // Assigns over an existing key, where emplace would keep the old value. The map owns its keys,
  // so the view is copied into a std::string.
  obj.get_ref<Json::object_t&>().insert_or_assign(std::string(key), std::move(value));
}

// JSON text has no form for NaN or infinity. Turning them into null here means that is_null on the
// value already agrees with what a dump would print.
Json float_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json platform_to_json(const Platform& p) {
  Json o = Json::object();
  put_str_field(o, "id", p.id);
  put_str_field(o, "name", p.name);
  put_str_field(o, "edition", p.edition);
  put_str_field(o, "os", p.os);
  put_str_list_field(o, "arch", p.arch);
  put_str_field(o, "channel", p.channel);
  return o;
}

// A mission that is present but has nothing set becomes an object of five nulls, which differs
// from the plain null put_mission_field writes for an absent mission.
Json mission_to_json(const MissionCfg& m) {
  Json o = Json::object();
  put_opt_str_field(o, "api", m.api);
  put_opt_str_field(o, "health", m.health);
  put_opt_str_field(o, "tokenFile", m.token_file);
  put_opt_str_field(o, "window", m.window);
  put_opt_str_field(o, "file", m.file);
  return o;
}

// Starts from Json::array(), so an empty list comes out as [] and not as the null of a default
// Json. `to_json` runs once per item, in list order.
template <class T, class Fn>
Json array_of(const std::vector<T>& items, Fn to_json) {
  Json a = Json::array();
  auto& arr = a.get_ref<Json::array_t&>();
  arr.reserve(items.size());
  for (const auto& item : items) arr.push_back(to_json(item));
  return a;
}

}  // namespace

// The bytes are copied as they are, so the result does not depend on the view's lifetime. nlohmann
// checks for UTF-8 only when the value is dumped.
Json json_string(std::string_view text) { return Json(std::string(text)); }

// An empty string that is present stays "", and only an absent one becomes null.
Json json_opt_string(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Rebuilds arrays and objects element by element so that the number rules reach every level. The
// recursion goes as deep as the value is nested.
Json to_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return float_or_null(value.get<double>());
    case Json::value_t::number_integer: {
      const auto i = value.get<Json::number_integer_t>();
      // A 5 held as signed becomes an unsigned 5, the type nlohmann's parser gives a non-negative
      // integer, while -5 keeps its signed type. The printed digits are the same either way.
      if (i >= 0) return Json(static_cast<Json::number_unsigned_t>(i));
      return value;
    }
    case Json::value_t::array: {
      Json a = Json::array();
      auto& arr = a.get_ref<Json::array_t&>();
      arr.reserve(value.size());
      for (const auto& e : value) arr.push_back(to_json_value(e));
      return a;
    }
    case Json::value_t::object: {
      Json o = Json::object();
      auto& obj = o.get_ref<Json::object_t&>();
      // emplace is enough here: the target starts empty and the keys of the source object are
      // unique.
      for (const auto& [k, v] : value.items()) obj.emplace(k, to_json_value(v));
      return o;
    }
    // Strings, booleans, null and integers already held as unsigned need no change and are copied
    // whole.
    default:
      return value;
  }
}

// Goes through to_json_value for each element. Building a Json straight from the vector would skip
// the float and integer rules.
Json json_array(const std::vector<Json>& values) { return array_of(values, to_json_value); }

Json json_str_list(const std::vector<std::string>& texts) {
  return array_of(texts, [](const std::string& s) { return Json(s); });
}

void put_str_field(Json& obj, std::string_view key, std::string_view value) { put(obj, key, json_string(value)); }
void put_opt_str_field(Json& obj, std::string_view key, const std::optional<std::string>& value) {
  put(obj, key, json_opt_string(value));
}
void put_bool_field(Json& obj, std::string_view key, bool value) { put(obj, key, Json(value)); }
// The unsigned type keeps counts above the signed 64-bit maximum intact.
void put_u64_field(Json& obj, std::string_view key, std::uint64_t value) {
  put(obj, key, Json(static_cast<Json::number_unsigned_t>(value)));
}
// Null has two sources here, an absent value and one that is not finite. A present 8 stays a
// float. A plain double argument converts to the optional implicitly, so both kinds of member can
// use this writer.
void put_f64_field(Json& obj, std::string_view key, std::optional<double> value) {
  put(obj, key, value ? float_or_null(*value) : Json(nullptr));
}
void put_opt_u32_field(Json& obj, std::string_view key, std::optional<std::uint32_t> value) {
  put(obj, key, value ? Json(static_cast<Json::number_unsigned_t>(*value)) : Json(nullptr));
}
void put_opt_u64_field(Json& obj, std::string_view key, std::optional<std::uint64_t> value) {
  put(obj, key, value ? Json(static_cast<Json::number_unsigned_t>(*value)) : Json(nullptr));
}
// Stays signed even when it is not negative, unlike an integer passing through to_json_value: a
// priority of 10 is stored as a signed 10.
void put_priority_field(Json& obj, std::int32_t priority) {
  put(obj, "priority", Json(static_cast<Json::number_integer_t>(priority)));
}
void put_str_list_field(Json& obj, std::string_view key, const std::vector<std::string>& value) {
  put(obj, key, json_str_list(value));
}
// Stores a deep copy, so later changes to the source value do not reach `obj`.
void put_json_field(Json& obj, std::string_view key, const Json& value) { put(obj, key, to_json_value(value)); }
void put_cores_field(Json& obj, std::size_t cores) {
  put(obj, "cores", Json(static_cast<Json::number_unsigned_t>(cores)));
}
void put_ram_gb_field(Json& obj, double ram_gb) { put(obj, "ramGb", float_or_null(ram_gb)); }
// With no graphics cards the key holds an empty array. A card whose memory is unknown still gets
// its object, with "vramGb" null.
void put_gpus_field(Json& obj, const std::vector<GpuInfo>& gpus) {
  put(obj, "gpus", array_of(gpus, [](const GpuInfo& g) {
        Json o = Json::object();
        put_str_field(o, "name", g.name);
        put_f64_field(o, "vramGb", g.vram_gb);
        return o;
      }));
}

void put_platform_field(Json& obj, const Platform& platform) { put(obj, "platform", platform_to_json(platform)); }

void put_remote_field(Json& obj, const Remote& remote) {
  Json o = Json::object();
  put_str_field(o, "base", remote.base);
  put_str_field(o, "manifest", remote.manifest);
  put_u64_field(o, "timeoutMs", remote.timeout_ms);
  // Moving hands the finished subtree to the parent without a deep copy, so `o` must not be used
  // afterwards.
  put(obj, "remote", std::move(o));
}

// The object is written even when no limit is set; an unset limit shows up as a null inside it.
void put_requirements_field(Json& obj, const Requirements& q) {
  Json o = Json::object();
  put_f64_field(o, "minRamGb", q.min_ram_gb);
  put_f64_field(o, "recommendedRamGb", q.recommended_ram_gb);
  put_f64_field(o, "minDiskGb", q.min_disk_gb);
  put_opt_u32_field(o, "appleGenMin", q.apple_gen_min);
  put_opt_u32_field(o, "appleGenMax", q.apple_gen_max);
  put_opt_str_field(o, "gpu", q.gpu);
  put_opt_str_field(o, "otherwiseSuggest", q.otherwise_suggest);
  put(obj, "requirements", std::move(o));
}

// The keys come from the data here and are not fixed names. An empty map gives {}, because `o`
// starts as an object.
void put_locations_field(Json& obj, const StringMap& locations) {
  Json o = Json::object();
  for (const auto& [k, v] : locations) put_str_field(o, k, v);
  put(obj, "locations", std::move(o));
}

// `size` and `approxSize` are written independently, and neither stands in for the other when it
// is absent. Lists such as `mirrors` are [] when empty, whereas an absent `sha256` is null.
Json artifact_to_json(const Artifact& a) {
  Json o = Json::object();
  put_str_field(o, "file", a.file);
  put_opt_str_field(o, "url", a.url);
  put_str_list_field(o, "mirrors", a.mirrors);
  put_opt_str_field(o, "sha256", a.sha256);
  put_opt_u64_field(o, "size", a.size);
  put_opt_u64_field(o, "approxSize", a.approx_size);
  put_str_field(o, "method", a.method);
  put_opt_str_field(o, "dest", a.dest);
  put_str_list_field(o, "args", a.args);
  put_opt_str_field(o, "owner", a.owner);
  put_opt_str_field(o, "label", a.label);
  return o;
}

// The early return keeps the key present as null and avoids reading through an empty optional
// below.
void put_write_json_field(Json& obj, const std::optional<WriteJson>& write_json) {
  if (!write_json) {
    put(obj, "writeJson", Json(nullptr));
    return;
  }
  Json o = Json::object();
  put_str_field(o, "path", write_json->path);
  put_json_field(o, "merge", write_json->merge);
  put(obj, "writeJson", std::move(o));
}

// An absent `timeoutSec` is written as null. The 30 second default is applied in
// health_wait_timeout and does not appear in this output.
Json post_step_to_json(const PostStep& s) {
  Json o = Json::object();
  put_str_field(o, "label", s.label);
  put_opt_str_field(o, "os", s.os);
  put_str_list_field(o, "run", s.run);
  put_bool_field(o, "elevated", s.elevated);
  put_opt_str_field(o, "health", s.health);
  put_opt_u64_field(o, "timeoutSec", s.timeout_sec);
  put_write_json_field(o, s.write_json);
  put_bool_field(o, "optional", s.optional);
  return o;
}

void put_artifacts_field(Json& obj, const std::vector<Artifact>& artifacts) {
  put(obj, "artifacts", array_of(artifacts, artifact_to_json));
}

void put_post_field(Json& obj, const std::vector<PostStep>& post) { put(obj, "post", array_of(post, post_step_to_json)); }

// Nests two further levels: the artifacts, and the post steps with their optional writeJson.
// `default` and `requires` are C++ keywords, so the members behind those keys have other names.
Json component_to_json(const Component& c) {
  Json o = Json::object();
  put_str_field(o, "id", c.id);
  put_str_field(o, "name", c.name);
  put_str_field(o, "tagline", c.tagline);
  put_str_field(o, "description", c.description);
  put_str_field(o, "kind", c.kind);
  put_bool_field(o, "required", c.required);
  put_bool_field(o, "default", c.is_default);
  put_bool_field(o, "background", c.background);
  put_bool_field(o, "prefetch", c.prefetch);
  put_priority_field(o, c.priority);
  put_str_list_field(o, "requires", c.requires_ids);
  put_f64_field(o, "minRamGb", c.min_ram_gb);
  put_f64_field(o, "minVramGb", c.min_vram_gb);
  put_opt_str_field(o, "group", c.group);
  put_str_field(o, "pick", c.pick);
  put_opt_str_field(o, "fallbackWith", c.fallback_with);
  put_artifacts_field(o, c.artifacts);
  put_post_field(o, c.post);
  put_json_field(o, "ui", c.ui);
  return o;
}

void put_components_field(Json& obj, const std::vector<Component>& components) {
  put(obj, "components", array_of(components, component_to_json));
}

// The path lists for all three systems are written, whichever one the installer runs on.
void put_launch_field(Json& obj, const Launch& launch) {
  Json o = Json::object();
  put_str_field(o, "label", launch.label);
  put_str_list_field(o, "windows", launch.windows_paths);
  put_str_list_field(o, "macos", launch.macos_paths);
  put_str_list_field(o, "linux", launch.linux_paths);
  put_opt_str_field(o, "url", launch.url);
  put(obj, "launch", std::move(o));
}

Json key_store_target_to_json(const KeyStoreTarget& t) {
  Json o = Json::object();
  put_str_field(o, "format", t.format);
  put_opt_str_field(o, "dir", t.dir);
  put_bool_field(o, "elevated", t.elevated);
  put_opt_str_field(o, "owner", t.owner);
  put_bool_field(o, "optIn", t.opt_in);
  put_str_list_field(o, "afterWrite", t.after_write);
  put_bool_field(o, "afterWriteElevated", t.after_write_elevated);
  put_opt_str_field(o, "label", t.label);
  return o;
}

// `providers` holds free JSON and is copied by the to_json_value rules, while `stores` holds typed
// records with a fixed set of keys.
void put_keys_field(Json& obj, const KeysConfig& keys) {
  Json o = Json::object();
  put(o, "providers", json_array(keys.providers));
  put(o, "stores", array_of(keys.stores, key_store_target_to_json));
  put(obj, "keys", std::move(o));
}

void put_mission_field(Json& obj, const std::optional<MissionCfg>& mission) {
  put(obj, "mission", mission ? mission_to_json(*mission) : Json(nullptr));
}

// A member added to Manifest reaches the output only if it gets a line here. The order of the
// calls does not show in the result: the object sorts its keys, so "brand" comes first and
// "schema" last.
Json manifest_to_json(const Manifest& m) {
  Json o = Json::object();
  put_u64_field(o, "schema", m.schema);
  put_str_field(o, "release", m.release);
  put_platform_field(o, m.platform);
  put_json_field(o, "brand", m.brand);
  put_remote_field(o, m.remote);
  put_requirements_field(o, m.requirements);
  put_locations_field(o, m.locations);
  put_components_field(o, m.components);
  put_launch_field(o, m.launch);
  put_keys_field(o, m.keys);
  put_mission_field(o, m.mission);
  put_json_field(o, "engage", m.engage);
  return o;
}

// Values the probe left absent, such as `apple_gen` or the disk figures, appear as null, so a
// reader can tell "unknown" from zero.
Json profile_to_json(const Profile& p) {
  Json o = Json::object();
  put_str_field(o, "os", p.os);
  put_str_field(o, "osVersion", p.os_version);
  put_str_field(o, "arch", p.arch);
  put_str_field(o, "hostname", p.hostname);
  put_str_field(o, "cpu", p.cpu);
  put_cores_field(o, p.cores);
  put_ram_gb_field(o, p.ram_gb);
  put_gpus_field(o, p.gpus);
  put_opt_u32_field(o, "appleGen", p.apple_gen);
  put_opt_str_field(o, "appleChip", p.apple_chip);
  put_bool_field(o, "isDgx", p.is_dgx);
  put_f64_field(o, "diskFreeGb", p.disk_free_gb);
  put_f64_field(o, "diskTotalGb", p.disk_total_gb);
  return o;
}

}  // namespace installer
