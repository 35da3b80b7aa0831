#include "installer/src/install/key_targets.h"

#include <filesystem>
#include <map>

#include "base/text/strings.h"
#include "installer/src/elevated/client.h"
#include "installer/src/programs/program_runner.h"
#include "installer/src/keys/json_files.h"
#include "installer/src/keys/sealed_store.h"

namespace installer {
namespace {

using KeyMap = std::map<std::string, std::string>;

constexpr std::string_view kWarn = "⚠ ";
// What a new opencode.json names as its schema.
constexpr std::string_view kOpencodeSchema = "https://opencode.ai/config.json";

// Claude Code reads provider keys from these environment variables of its settings.
constexpr std::pair<std::string_view, std::string_view> kClaudeVariables[] = {
    {"nvidia", "NVIDIA_API_KEY"},         {"openai", "OPENAI_API_KEY"}, {"anthropic", "ANTHROPIC_API_KEY"},
    {"google", "GEMINI_API_KEY"},         {"openrouter", "OPENROUTER_API_KEY"}, {"xai", "XAI_API_KEY"},
    {"opencode-go", "OPENCODE_API_KEY"},
};
// The providers opencode takes under their own ids.
constexpr std::string_view kOpencodeProviders[] = {"nvidia", "openai", "anthropic", "google", "openrouter", "xai"};

std::string warn(std::string_view text) { return std::string(kWarn) + std::string(text); }

std::string sealed_line(std::size_t count, std::string_view dir) {
  return std::to_string(count) + " key(s) sealed into " + std::string(dir);
}

nlohmann::json claude_patch(const KeyMap& keys) {
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [provider, variable] : kClaudeVariables) {
    if (auto it = keys.find(std::string(provider)); it != keys.end()) env[std::string(variable)] = it->second;
  }
  return nlohmann::json{{"env", env}};
}

nlohmann::json opencode_patch(const KeyMap& keys, bool new_file) {
  nlohmann::json providers = nlohmann::json::object();
  for (std::string_view provider : kOpencodeProviders) {
    if (auto it = keys.find(std::string(provider)); it != keys.end()) {
      providers[std::string(provider)] = {{"options", {{"apiKey", it->second}}}};
    }
  }
  nlohmann::json patch{{"provider", providers}};
  if (new_file) patch["$schema"] = kOpencodeSchema;
  return patch;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// The label the manifest's key form gives `provider`, else its id.
std::string provider_label(const Manifest& manifest, const std::string& provider) {
  for (const auto& p : manifest.keys.providers) {
    if (!p.is_object() || p.value("id", nlohmann::json()) != provider) continue;
    if (auto label = p.find("label"); label != p.end() && label->is_string() && !label->get<std::string>().empty()) {
      return label->get<std::string>();
    }
  }
  return provider;
}

// The outcome of a key-save job that took keys, for the page and the terminal. The keys of a
// failed seal go back among the typed ones (where the user has not typed another since), so the
// page can put them back into their fields.
void set_seal(KeySeal& seal, SealState state, const KeyMap& keys, std::string error = {}, bool after_launch = false) {
  seal.providers.clear();
  for (const auto& [provider, key] : keys) seal.providers.push_back(provider);
  seal.state = state;
  seal.error = std::move(error);
  seal.after_launch = after_launch;
  ++seal.seq;
}

void record_seal(Engine& engine, const KeyMap& keys, const std::optional<std::string>& error) {
  engine.key_hold.with([&](KeyHold& hold) {
    set_seal(hold.seal, error ? SealState::failed : SealState::sealed, keys, error.value_or(""),
             !error && engine.launched.load());
    if (!error) return;
    for (const auto& [provider, key] : keys) {
      std::string& field = hold.typed[provider];
      if (base::trim_unicode(field).empty()) field = key;
    }
  });
}

// A direct after-write command; its failure text or nothing.
base::async::Task<std::optional<std::string>> run_after_write(Engine& engine, std::vector<std::string> argv) {
  std::string program = argv.front();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto ran = co_await run_command(CommandHost{engine.runtime, engine.env}, std::move(program), std::move(args));
  if (!ran) co_return ran.error();
  if (ran->code != 0) co_return "exit " + std::to_string(ran->code);
  co_return std::nullopt;
}

}  // namespace

bool installed_app_present(Engine& engine) {
  const Manifest manifest = manifest_snapshot(engine);
  const Paths paths = paths_snapshot(engine);
  for (const auto& tmpl : manifest.launch.macos_paths) {
    if (engine.env.files().stat(expand_path(engine.env, paths, tmpl)).ok()) return true;
  }
  return false;
}

nlohmann::json key_save_result_json(const KeySaveResult& result) {
  return nlohmann::json{{"deferred", result.deferred},
                        {"error", result.error ? nlohmann::json(*result.error) : nlohmann::json(nullptr)},
                        {"log", result.log},
                        {"waiting", result.waiting}};
}

std::vector<std::pair<std::string, std::string>> clean_key_list(
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [provider, key] : keys) {
    const std::string_view p = base::trim_unicode(provider);
    const std::string_view k = base::trim_unicode(key);
    if (!p.empty() && !k.empty()) out.emplace_back(std::string(p), std::string(k));
  }
  return out;
}

std::string seal_failure_text(const Manifest& manifest, const KeySeal& seal) {
  std::string named;
  for (std::size_t i = 0; i < seal.providers.size(); ++i) {
    if (i > 0) named += i + 1 == seal.providers.size() ? " and " : ", ";
    named += provider_label(manifest, seal.providers[i]);
  }
  return "Couldn't seal the " + named + (seal.providers.size() == 1 ? " key: " : " keys: ") + seal.error;
}

void hold_typed_keys(Engine& engine, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Only the fields named change: a key handed back by a failed seal, not yet in its field on the
  // page, stays held whatever the user types elsewhere meanwhile.
  engine.key_hold.with([&](KeyHold& hold) {
    for (const auto& [provider, text] : fields) {
      if (base::trim_unicode(text).empty()) {
        hold.typed.erase(provider);
      } else {
        hold.typed[provider] = text;
      }
    }
  });
}

std::map<std::string, std::string> held_typed_keys(Engine& engine) {
  return engine.key_hold.with([](KeyHold& hold) { return hold.typed; });
}

// One key-save job: its result lines and, when the app's key store could not be written, why.
base::async::Task<KeySaveResult> run_key_save(Engine& engine) {
  auto taken = engine.pending_keys.with([](std::optional<PendingKeys>& slot) {
    std::optional<PendingKeys> out = std::move(slot);
    slot.reset();
    return out;
  });
  if (!taken) co_return KeySaveResult{};
  const KeyMap keys = std::move(taken->keys);
  KeyMap shared;  // for the stores the user must agree to (optIn)
  for (const auto& [provider, key] : keys) {
    if (taken->shared.count(provider)) shared.emplace(provider, key);
  }
  const auto keys_for = [&](const KeyStoreTarget& t) -> const KeyMap& { return t.opt_in ? shared : keys; };
  const Manifest manifest = manifest_snapshot(engine);
  const Paths paths = paths_snapshot(engine);
  platform::Env& env = engine.env;
  base::FileOps& ops = env.files();

  std::vector<std::string> lines;
  std::optional<std::string> seal_error;  // the first failure of the app's key store
  std::vector<const KeyStoreTarget*> elevated;
  std::vector<const KeyStoreTarget*> done;
  const auto store_dir = [&](const KeyStoreTarget& t) { return expand_path(env, paths, t.dir.value_or("{data}")); };

  for (const KeyStoreTarget& target : manifest.keys.stores) {
    if (keys_for(target).empty()) continue;
    if (target.elevated) {
      elevated.push_back(&target);
      continue;
    }
    if (target.format == "claude-code" || target.format == "opencode") {
      const bool claude = target.format == "claude-code";
      const std::string path = claude ? (std::filesystem::path(paths.claude) / "settings.json").string()
                                      : (std::filesystem::path(paths.home) / ".config" / "opencode" / "opencode.json").string();
      auto merge = [&ops, path, &keys = keys_for(target), claude] {
        if (claude) return merge_json_file(ops, path, claude_patch(keys), MergedFileAccess::holds_keys);
        const auto info = ops.stat(path);
        const bool new_file = !info && info.code() == base::ErrCode::not_found;
        return merge_json_file(ops, path, opencode_patch(keys, new_file), MergedFileAccess::holds_keys);
      };
      auto merged = co_await engine.runtime.blocking(std::move(merge));
      if (merged) {
        lines.push_back((claude ? "Claude Code: " : "opencode: ") + path);
        done.push_back(&target);
      } else {
        lines.push_back(warn(merged.error()));
      }
    } else if (target.format == "brek") {
      auto seal = [&ops, dir = store_dir(target), &keys = keys_for(target)] { return seal_keys(ops, dir, keys); };
      auto sealed = co_await engine.runtime.blocking(std::move(seal));
      if (sealed) {
        lines.push_back(sealed_line(*sealed, store_dir(target)));
        done.push_back(&target);
      } else if (sealed.code() == base::ErrCode::permission) {
        elevated.push_back(&target);  // retried once with administrator rights
      } else {
        lines.push_back(warn(sealed.error()));
        if (!seal_error) seal_error = sealed.error();
      }
    } else {
      lines.push_back(warn("unknown key store '" + target.format + "'"));
    }
  }

  // One administrator prompt for every store that needs it; only key stores can be written so.
  if (!elevated.empty()) {
    std::vector<Op> key_ops;
    std::vector<std::string> sealed_lines;
    for (const KeyStoreTarget* t : elevated) {
      if (t->format != "brek") continue;
      const std::string dir = store_dir(*t);
      sealed_lines.push_back(sealed_line(keys_for(*t).size(), dir));
      key_ops.push_back(Op{Op::Keys{dir, t->owner, keys_for(*t)}});
    }
    bool elevated_ok = true;
    if (!key_ops.empty()) {
      auto ran = co_await run_elevated_ops(CommandHost{engine.runtime, env}, std::move(key_ops));
      if (ran) {
        lines.insert(lines.end(), sealed_lines.begin(), sealed_lines.end());
      } else {
        lines.push_back(warn(ran.error()));
        if (!seal_error) seal_error = ran.error();
        elevated_ok = false;
      }
    }
    if (elevated_ok) done.insert(done.end(), elevated.begin(), elevated.end());
  }

  for (const KeyStoreTarget* t : done) {
    if (t->after_write.empty()) continue;
    std::vector<std::string> argv;
    for (const auto& word : t->after_write) argv.push_back(expand_path(env, paths, word));
    std::optional<std::string> failure;
    if (t->after_write_elevated) {
      std::vector<Op> run_op{Op{Op::Run{argv}}};
      auto ran = co_await run_elevated_ops(CommandHost{engine.runtime, env}, std::move(run_op));
      if (!ran) failure = ran.error();
    } else {
      failure = co_await run_after_write(engine, argv);
    }
    if (failure) lines.push_back(warn(joined(argv) + ": " + *failure));
  }

  record_seal(engine, keys, seal_error);
  for (const auto& line : lines) {
    emit_log(engine, line.starts_with(kWarn) ? "warn" : "ok", "keys", line);
  }
  co_return KeySaveResult{false, std::move(lines), std::move(seal_error), {}};
}

base::async::Task<KeySaveResult> store_keys(Engine& engine, std::vector<std::pair<std::string, std::string>> keys,
                                            bool share) {
  KeyMap saved;
  for (auto& [provider, key] : clean_key_list(keys)) saved[provider] = std::move(key);
  if (saved.empty()) co_return KeySaveResult{};
  // The keys join those that wait: a save before the app lands never drops an earlier one, and a
  // key for the same provider replaces only that provider's (with this save's share).
  const KeyMap waiting = engine.pending_keys.with([&](std::optional<PendingKeys>& slot) {
    if (!slot) slot.emplace();
    for (const auto& [provider, key] : saved) {
      slot->keys[provider] = key;
      if (share) {
        slot->shared.insert(provider);
      } else {
        slot->shared.erase(provider);
      }
    }
    return slot->keys;
  });
  // Saved keys are no longer typed ones: they wait in the slot, and come back if their seal fails.
  engine.key_hold.with([&](KeyHold& hold) {
    for (const auto& [provider, key] : saved) {
      auto it = hold.typed.find(provider);
      if (it != hold.typed.end() && base::trim_unicode(it->second) == key) hold.typed.erase(it);
    }
  });

  bool write_now = engine.core_ready.load();
  if (!write_now && !engine.committed.load()) {
    // Before the install: an app that is already there can take the keys at once.
    write_now = installed_app_present(engine);
  }
  KeySaveResult result;
  if (write_now) {
    result = co_await run_key_save(engine);
  } else {
    result.deferred = true;
    for (const auto& [provider, key] : waiting) result.waiting.push_back(provider);
    engine.key_hold.with([&](KeyHold& hold) { set_seal(hold.seal, SealState::pending, waiting); });
  }
  co_return result;
}

base::async::Task<std::vector<std::string>> write_key_targets(Engine& engine) {
  KeySaveResult written = co_await run_key_save(engine);
  co_return std::move(written.log);
}
}  // namespace installer
