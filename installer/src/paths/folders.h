#pragma once
// The installer's folders (Paths) and the path templates of the manifest ("{models}/x",
// "~/Apps"). Folders come from the user's home, or all from one sandbox root when
// CORVANTIS_SANDBOX names one (tests). Nothing here creates anything on disk except
// artifact_target_path's staging folder, and nothing fails except the refusal of unsafe names.
// Every call reads the environment through the Env it is given; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "installer/src/manifest/manifest.h"
#include "platform/env/env.h"

namespace installer {

struct Paths {
  std::string home;
  std::string data;
  std::string config;
  std::string cache;
  std::string models;
  std::string claude;   // the coding agent's folder (<home>/.claude)
  std::string payload;  // the payload path text (overlay: the executable; folder: the folder)
  bool operator==(const Paths&) const = default;
};

// The seven entries as a JSON object (keys in ascending byte order).
nlohmann::json paths_to_json(const Paths& paths);

// An environment variable that counts as set: present with valid UTF-8 (the empty text too).
std::optional<std::string> env_text(platform::Env& env, std::string_view name);

// CORVANTIS_SANDBOX when it is set and not empty.
std::optional<std::string> sandbox_root(platform::Env& env);

// A Windows-style environment folder: <root>/<name in lower case> in a sandbox, else the
// variable's value ("" when unset).
std::string env_dir(platform::Env& env, const std::optional<std::string>& root, std::string_view name);

// The folders before the manifest's models location is applied.
Paths build_paths(platform::Env& env, std::string payload_text);

// `models` from the manifest's "models.macos" or "models" location, expanded; else unchanged.
Paths apply_models_location(platform::Env& env, const Paths& paths, const StringMap& locations);

// The template with a leading "~" (alone or before "/") replaced by `home`, then the eleven
// placeholders replaced in order by plain text replacement.
std::string expand_path(platform::Env& env, const Paths& paths, std::string_view tmpl);

// The feed's base URL (CORVANTIS_INSTALLERS_URL when set, else `fallback`), ending in "/".
std::string installers_base_url(platform::Env& env, std::string_view fallback);

// `name` joined under `folder` with "/", refused (ErrCode::invalid) when it could leave the
// folder or mean something else: empty, absolute, a ".." part, a NUL. Names come from a manifest
// that may arrive over the network. Subfolders ("sub/x.bin") are fine.
base::Result<std::string> join_under(std::string_view folder, std::string_view name);

// Where a downloaded artifact is kept: a "store" artifact in <dest or {models}>/.installer/<file>
// (the folder is created, mode 0777 before the umask), falling back to
// <cache>/<channel>/<file> when that folder cannot be made. Fails only for unsafe names.
base::Result<std::string> artifact_target_path(platform::Env& env, std::string_view channel,
                                               const Artifact& artifact, const Paths& paths);


}  // namespace installer
