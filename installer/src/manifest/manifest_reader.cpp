/*
 * Maps the JSON keys of a manifest onto the records of manifest.h. One constant table per record
 * ties each key to a member and marks the keys that must be present. parse_manifest starts the
 * read from the bytes; the other readers either pair a record with its table or pass lists and
 * optional parts to base::json. A new member needs a row in its table, and the row count in the
 * table's type must grow with it. Because the array form goes by position, a row put in the middle
 * shifts those after it.
 */
#include "installer/src/manifest/manifest_reader.h"

namespace installer {
namespace {

using base::json::field;
using base::json::kRequired;
using base::json::Reader;
using base::json::RecordTable;

// Key tables, in declaration order (which is also the order of the array form).

constexpr RecordTable<Manifest, 12> kManifest{
    "struct Manifest",
    {{
        field<&Manifest::schema>("schema", kRequired),
        field<&Manifest::release>("release"),
        field<&Manifest::platform>("platform", kRequired),
        field<&Manifest::brand>("brand"),
        field<&Manifest::remote>("remote", kRequired),
        field<&Manifest::requirements>("requirements"),
        field<&Manifest::locations>("locations"),
        field<&Manifest::components>("components", kRequired),
        field<&Manifest::launch>("launch"),
        field<&Manifest::keys>("keys"),
        field<&Manifest::mission>("mission"),
        field<&Manifest::engage>("engage"),
    }}};

// edition and arch may be missing and then read as empty; the other four keys must be there.
// installer_title depends on name when the brand gives no title.
constexpr RecordTable<Platform, 6> kPlatform{
    "struct Platform",
    {{
        field<&Platform::id>("id", kRequired),
        field<&Platform::name>("name", kRequired),
        field<&Platform::edition>("edition"),
        field<&Platform::os>("os", kRequired),
        field<&Platform::arch>("arch"),
        field<&Platform::channel>("channel", kRequired),
    }}};

// An object with only base reads with the defaults set in Remote: manifest "manifest.json" and
// timeoutMs 1500.
constexpr RecordTable<Remote, 3> kRemote{"struct Remote",
                                         {{
                                             field<&Remote::base>("base", kRequired),
                                             field<&Remote::manifest>("manifest"),
                                             field<&Remote::timeout_ms>("timeoutMs"),
                                         }}};

// No key is required. A missing one leaves its optional empty, which keeps "no limit given" apart
// from a limit of 0.
constexpr RecordTable<Requirements, 7> kRequirements{
    "struct Requirements",
    {{
        field<&Requirements::min_ram_gb>("minRamGb"),
        field<&Requirements::recommended_ram_gb>("recommendedRamGb"),
        field<&Requirements::min_disk_gb>("minDiskGb"),
        field<&Requirements::apple_gen_min>("appleGenMin"),
        field<&Requirements::apple_gen_max>("appleGenMax"),
        field<&Requirements::gpu>("gpu"),
        field<&Requirements::otherwise_suggest>("otherwiseSuggest"),
    }}};

// The path lists are keyed by the bare system name, so the JSON keys differ from the member names.
// A missing list reads as empty, and no key is required.
constexpr RecordTable<Launch, 5> kLaunch{"struct Launch",
                                         {{
                                             field<&Launch::label>("label"),
                                             field<&Launch::windows_paths>("windows"),
                                             field<&Launch::macos_paths>("macos"),
                                             field<&Launch::linux_paths>("linux"),
                                             field<&Launch::url>("url"),
                                         }}};

// The two lists are treated differently: a store is read as a record and must have its format,
// while a provider stays raw JSON of whatever shape it has.
constexpr RecordTable<KeysConfig, 2> kKeysConfig{"struct KeysConfig",
                                                 {{
                                                     field<&KeysConfig::providers>("providers"),
                                                     field<&KeysConfig::stores>("stores"),
                                                 }}};

// Only format is required, and its text is not compared with known names here, so a new format
// needs no change to this table. The three flags read as false when missing, so elevation and
// opt-in have to be asked for in the manifest.
constexpr RecordTable<KeyStoreTarget, 8> kKeyStoreTarget{
    "struct KeyStoreTarget",
    {{
        field<&KeyStoreTarget::format>("format", kRequired),
        field<&KeyStoreTarget::dir>("dir"),
        field<&KeyStoreTarget::elevated>("elevated"),
        field<&KeyStoreTarget::owner>("owner"),
        field<&KeyStoreTarget::opt_in>("optIn"),
        field<&KeyStoreTarget::after_write>("afterWrite"),
        field<&KeyStoreTarget::after_write_elevated>("afterWriteElevated"),
        field<&KeyStoreTarget::label>("label"),
    }}};

// With no required key, an empty "mission" object gives a MissionCfg whose members are all empty.
// That differs from a manifest without "mission", where Manifest::mission itself is empty, so code
// must test both levels.
constexpr RecordTable<MissionCfg, 5> kMissionCfg{"struct MissionCfg",
                                                 {{
                                                     field<&MissionCfg::api>("api"),
                                                     field<&MissionCfg::health>("health"),
                                                     field<&MissionCfg::token_file>("tokenFile"),
                                                     field<&MissionCfg::window>("window"),
                                                     field<&MissionCfg::file>("file"),
                                                 }}};

// "default" and "requires" are C++ keywords, so their members are called is_default and
// requires_ids. A component with only id, name and artifacts reads as kind "app", recommended but
// not required, with priority 50 and pick "all".
constexpr RecordTable<Component, 19> kComponent{
    "struct Component",
    {{
        field<&Component::id>("id", kRequired),
        field<&Component::name>("name", kRequired),
        field<&Component::tagline>("tagline"),
        field<&Component::description>("description"),
        field<&Component::kind>("kind"),
        field<&Component::required>("required"),
        field<&Component::is_default>("default"),
        field<&Component::background>("background"),
        field<&Component::prefetch>("prefetch"),
        field<&Component::priority>("priority"),
        field<&Component::requires_ids>("requires"),
        field<&Component::min_ram_gb>("minRamGb"),
        field<&Component::min_vram_gb>("minVramGb"),
        field<&Component::group>("group"),
        field<&Component::pick>("pick"),
        field<&Component::fallback_with>("fallbackWith"),
        field<&Component::artifacts>("artifacts", kRequired),
        field<&Component::post>("post"),
        field<&Component::ui>("ui"),
    }}};

// Only file and method are required. url, sha256 and size stay empty when missing, so code that
// uses an artifact must test them first. size and approxSize are separate keys, and neither fills
// in for the other here.
constexpr RecordTable<Artifact, 11> kArtifact{"struct Artifact",
                                              {{
                                                  field<&Artifact::file>("file", kRequired),
                                                  field<&Artifact::url>("url"),
                                                  field<&Artifact::mirrors>("mirrors"),
                                                  field<&Artifact::sha256>("sha256"),
                                                  field<&Artifact::size>("size"),
                                                  field<&Artifact::approx_size>("approxSize"),
                                                  field<&Artifact::method>("method", kRequired),
                                                  field<&Artifact::dest>("dest"),
                                                  field<&Artifact::args>("args"),
                                                  field<&Artifact::owner>("owner"),
                                                  field<&Artifact::label>("label"),
                                              }}};

// A label alone makes a step that reads: run, health and writeJson may each be missing, and this
// table does not ask for one of them. A missing timeoutSec stays empty rather than becoming 30, so
// the default belongs to the code that waits.
constexpr RecordTable<PostStep, 8> kPostStep{"struct PostStep",
                                             {{
                                                 field<&PostStep::label>("label", kRequired),
                                                 field<&PostStep::os>("os"),
                                                 field<&PostStep::run>("run"),
                                                 field<&PostStep::elevated>("elevated"),
                                                 field<&PostStep::health>("health"),
                                                 field<&PostStep::timeout_sec>("timeoutSec"),
                                                 field<&PostStep::write_json>("writeJson"),
                                                 field<&PostStep::optional>("optional"),
                                             }}};

// A step may leave out writeJson as a whole, but once it is there both keys must be too; one with
// a path and no merge fails the read.
constexpr RecordTable<WriteJson, 2> kWriteJson{"struct WriteJson",
                                               {{
                                                   field<&WriteJson::path>("path", kRequired),
                                                   field<&WriteJson::merge>("merge", kRequired),
                                               }}};

}  // namespace

// The build step and load_manifest_text_or_die both come through here, so a text is judged by the
// same tables when it is compiled in and when it is loaded.
base::Result<Manifest> parse_manifest(std::string_view bytes) {
  return base::json::read_document<Manifest>(bytes);
}

// Looks in the same table read_manifest uses, so the two cannot disagree about which keys exist.
int manifest_field_id(std::string_view key) { return base::json::field_id(kManifest, key); }

// The tables are private to this file; other code reaches them through these functions.
bool read_manifest(Reader& r, Manifest& out) { return base::json::read_record(r, kManifest, out); }
bool read_platform(Reader& r, Platform& out) { return base::json::read_record(r, kPlatform, out); }
bool read_remote(Reader& r, Remote& out) { return base::json::read_record(r, kRemote, out); }
bool read_requirements(Reader& r, Requirements& out) { return base::json::read_record(r, kRequirements, out); }
// The names of locations are free, so there is no table of keys and no name is refused as unknown
// here.
bool read_locations(Reader& r, StringMap& out) { return base::json::read_string_map(r, out); }
bool read_launch(Reader& r, Launch& out) { return base::json::read_record(r, kLaunch, out); }
bool read_keys_config(Reader& r, KeysConfig& out) { return base::json::read_record(r, kKeysConfig, out); }
bool read_providers(Reader& r, std::vector<nlohmann::json>& out) { return base::json::read_into(r, out); }
bool read_key_store_target(Reader& r, KeyStoreTarget& out) {
  return base::json::read_record(r, kKeyStoreTarget, out);
}
bool read_key_store_targets(Reader& r, std::vector<KeyStoreTarget>& out) { return base::json::read_into(r, out); }
// Takes the record itself under the general name read_into, while read_mission_cfg takes the
// optional around it. WriteJson is split the same way below.
bool read_into(Reader& r, MissionCfg& out) { return base::json::read_record(r, kMissionCfg, out); }
bool read_mission_cfg(Reader& r, std::optional<MissionCfg>& out) { return base::json::read_into(r, out); }
bool read_components(Reader& r, std::vector<Component>& out) { return base::json::read_into(r, out); }
bool read_component(Reader& r, Component& out) { return base::json::read_record(r, kComponent, out); }
bool read_artifacts(Reader& r, std::vector<Artifact>& out) { return base::json::read_into(r, out); }
bool read_artifact(Reader& r, Artifact& out) { return base::json::read_record(r, kArtifact, out); }
bool read_post_steps(Reader& r, std::vector<PostStep>& out) { return base::json::read_into(r, out); }
bool read_post_step(Reader& r, PostStep& out) { return base::json::read_record(r, kPostStep, out); }
bool read_into(Reader& r, WriteJson& out) { return base::json::read_record(r, kWriteJson, out); }
bool read_write_json(Reader& r, std::optional<WriteJson>& out) { return base::json::read_into(r, out); }

// The last value wins for a repeated key: with a -> "1" held, adding a -> "2" leaves "2" in the
// map and answers "1". A new key answers nothing.
std::optional<std::string> collect_string_map(StringMap& map, std::string key, std::string value) {
  // try_emplace does not move from its arguments when the key is already present, so `value` is
  // still whole for the assignment below. emplace gives no such promise, and using it here could
  // store an emptied text.
  auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
  if (inserted) return std::nullopt;
  std::string old = std::move(it->second);
  it->second = std::move(value);
  return old;
}

}  // namespace installer
