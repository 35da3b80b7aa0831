/*
 * Builds paths as plain text from the environment and from manifest templates. build_paths gives
 * the default folders, apply_models_location may then move the models folder, and the resulting
 * Paths feed expand_path and artifact_target_path. Templates are filled by expand_path, while file
 * names pass join_under, which refuses rather than repairs. No state is kept between calls: the
 * sandbox root is read anew each time, so the environment has to stay the same for the results to
 * agree.
 */
#include "installer/src/paths/folders.h"

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/paths/edition.h"

namespace installer {
namespace {

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('/');
  out.append(b);
  return out;
}

// The search resumes behind the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends. `what` must not be empty, since an empty text matches at each
// position forever.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// The home folder: HOME when set and not empty, else the user database's, else ".".
std::string home_folder(platform::Env& env, bool& found) {
  // `found` stays true for both real sources and turns false with ".", which tells build_paths to
  // use its relative folders. Bytes that are not UTF-8 are replaced here, whereas env_text would
  // treat such a variable as unset.
  found = true;
  if (auto home = env.env_var("HOME"); home && !home->empty()) return base::utf8_lossy(*home);
  if (auto home = env.user_home(); home && !home->empty()) return base::utf8_lossy(*home);
  found = false;
  return ".";
}

}  // namespace

nlohmann::json paths_to_json(const Paths& p) {
  return nlohmann::json{{"home", p.home},   {"data", p.data},     {"config", p.config}, {"cache", p.cache},
                        {"models", p.models}, {"claude", p.claude}, {"payload", p.payload}};
}

std::optional<std::string> env_text(platform::Env& env, std::string_view name) {
  auto v = env.env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> sandbox_root(platform::Env& env) {
  auto v = env_text(env, "CORVANTIS_SANDBOX");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string env_dir(platform::Env& env, const std::optional<std::string>& root, std::string_view name) {
  // In a sandbox the real variable is not consulted: root "/tmp/s" and "ProgramFiles" give
  // "/tmp/s/programfiles".
  if (root) return joined(*root, base::ascii_lower(name));
  return env_text(env, name).value_or("");
}

Paths build_paths(platform::Env& env, std::string payload_text) {
  Paths p;
  if (const auto root = sandbox_root(env)) {
    p.home = joined(*root, "home");
    p.data = joined(*root, "data/Corvantis");
    p.config = joined(*root, "config/Corvantis");
    p.cache = joined(*root, "cache/Corvantis/installer");
  } else {
    bool found = false;
    p.home = home_folder(env, found);
    if (found) {
      // The Mac's user folders: data and configuration share Application Support.
      const std::string support = joined(p.home, "Library/Application Support");
      p.data = joined(support, "Corvantis");
      p.config = joined(support, "Corvantis");
      p.cache = joined(joined(p.home, "Library/Caches"), "Corvantis/installer");
    } else {
      // Without a home these are relative to the working directory.
      p.data = ".local/share/Corvantis";
      p.config = ".config/Corvantis";
      p.cache = ".cache/Corvantis/installer";
    }
  }
  // Derived after the branches, so models follows whichever data folder was chosen and .claude
  // whichever home, sandbox included.
  p.models = joined(p.data, "models");
  p.claude = joined(p.home, ".claude");
  p.payload = std::move(payload_text);
  return p;
}

Paths apply_models_location(platform::Env& env, const Paths& paths, const StringMap& locations) {
  Paths out = paths;
  auto it = locations.find("models." + std::string(kEditionOs));
  if (it == locations.end()) it = locations.find("models");
  // Expanded against the unchanged `paths`, so "{models}" inside the location means the default
  // folder: "{models}/big" becomes <data>/models/big. The system's own key wins over the plain
  // "models".
  if (it != locations.end()) out.models = expand_path(env, paths, it->second);
  return out;
}

std::string expand_path(platform::Env& env, const Paths& paths, std::string_view tmpl) {
  std::string text(tmpl);
  // Done before the placeholders, so a "~" that a placeholder's value brings in is left alone.
  // "~/Apps" becomes <home>/Apps; "~bob/x" and "a/~" stay as they are.
  if (text == "~" || text.starts_with("~/")) text.replace(0, 1, paths.home);
  const auto root = sandbox_root(env);
  // The order matters: text inserted by one step is still seen by the steps after it, but not by
  // those before. A placeholder missing from this list stays in the result as written.
  const std::pair<std::string_view, std::string> steps[] = {
      {"{home}", paths.home},
      {"{data}", paths.data},
      {"{config}", paths.config},
      {"{cache}", paths.cache},
      {"{models}", paths.models},
      {"{payload}", paths.payload},
      {"{localAppData}", env_dir(env, root, "LOCALAPPDATA")},
      {"{appData}", env_dir(env, root, "APPDATA")},
      {"{programFiles}", env_dir(env, root, "ProgramFiles")},
      {"{os}", std::string(kEditionOs)},
      {"{arch}", std::string(kEditionArch)},
  };
  for (const auto& [placeholder, value] : steps) replace_all(text, placeholder, value);
  return text;
}

std::string installers_base_url(platform::Env& env, std::string_view fallback) {
  // A value that is not valid UTF-8 counts as unset, so the fallback is used.
  std::string url = env_text(env, "CORVANTIS_INSTALLERS_URL").value_or(std::string(fallback));
  if (!url.ends_with('/')) url.push_back('/');
  return url;
}

base::Result<std::string> join_under(std::string_view folder, std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    // The name is made valid UTF-8 for the message, as it may hold arbitrary bytes.
    return base::err(base::ErrCode::invalid, "unsafe file name \"" + base::utf8_lossy(name) + "\": " + std::string(why));
  };
  if (name.empty()) return refuse("empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL");
  if (name.front() == '/') return refuse("an absolute path");
  // Every part must be a plain name: ".." would climb out of the folder. The joined text then
  // stays under the folder by construction.
  std::size_t start = 0;
  // With "a/b" the parts are [0,1) and [2,3), then start is 4 and the loop ends. "<=" also admits
  // the empty part after a trailing slash. Whole parts are compared, so "sub/../x" is refused
  // while "a..b" passes.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return refuse("climbs out of its folder");
    start = end + 1;
  }
  return joined(folder, name);
}

base::Result<std::string> artifact_target_path(platform::Env& env, std::string_view channel,
                                               const Artifact& artifact, const Paths& paths) {
  if (artifact.method == "store") {
    const std::string base_dir = expand_path(env, paths, artifact.dest.value_or("{models}"));
    const std::string staging = joined(base_dir, ".installer");
    // A folder that cannot be made falls through to the cache, but an unsafe file name is returned
    // as an error at once, since it would be refused there too.
    if (env.files().create_dirs(staging, 0777)) {
      auto target = join_under(staging, artifact.file);
      if (!target) return target.failure();
      return target;
    }
  }
  // The channel goes through the same refusal as the file name, so neither can lead out of the
  // cache folder. This folder is not created here.
  auto channel_dir = join_under(paths.cache, channel);
  if (!channel_dir) return channel_dir.failure();
  return join_under(*channel_dir, artifact.file);
}

}  // namespace installer
