/*
 * Writes the user's text to a JSON file and then, in a background task, posts it to an API on this
 * machine. save_first_mission writes the file first, then fills the engine's pending_mission slot
 * and spawns hand_off_mission, which lets one task at a time go on to post_pending_mission. That
 * loop waits for core_ready and the health check before it reads the slot, so the latest save is
 * what gets posted. Later saves share the slot and the handoff_running flag, so the order in which
 * the two are set and read matters.
 */
#include "installer/src/run/mission.h"

#include <filesystem>

#include "base/fs/atomic_file.h"
#include "base/text/strings.h"
#include "installer/src/keys/json_files.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using Mission = std::pair<std::string, std::string>;  // (text, window)

constexpr auto kRetry = std::chrono::seconds(3);
constexpr auto kDeadline = std::chrono::seconds(900);
constexpr auto kRequestLimit = std::chrono::seconds(6);
constexpr std::size_t kMaxReplyBytes = 1 << 20;
constexpr std::size_t kMaxTokenBytes = 64 << 10;

// Why one attempt ended: after accepted or nothing_pending, hand_off_mission looks for a newer
// mission; after the other two it stops.
enum class Ending { accepted, nothing_pending, refused, gave_up };

std::shared_ptr<base::http::Client> mission_client(Engine& engine) {
  base::http::ClientSettings settings;
  settings.user_agent = engine_http_settings(engine.env).user_agent;
  settings.clock = engine.env.clock();
  // Only loopback addresses are called: a proxy or a redirect would carry the key elsewhere.
  settings.proxy_from_environment = false;
  settings.follow_redirects = false;
  if (auto client = base::http::Client::create(settings)) return *client;
  if (auto fallback = base::http::Client::create({})) return *fallback;
  return nullptr;
}

// A missing or unreadable file gives an empty key, and the post then goes out with no
// Authorization header. Trimming drops the newline a text file often ends with, which has no place
// in a header value.
std::string read_token(Engine& engine, const std::string& path) {
  auto text = engine.env.files().read_file(path, kMaxTokenBytes);
  if (!text) return {};
  return std::string(base::trim_unicode(*text));
}

// The extra brace level in messages makes one object in the array; with one level less, nlohmann
// would build two arrays, ["content", text] and ["role", "user"].
nlohmann::json mission_request(const Mission& mission) {
  return nlohmann::json{{"app", "installer"},
                        {"kind", "best_of_n"},
                        {"messages", nlohmann::json::array({{{"content", mission.first}, {"role", "user"}}})},
                        {"window", mission.second}};
}

// Gives JSON null for a missing key and for a reply that is not an object.
nlohmann::json member_or_null(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  const auto it = reply.find(key);
  return it == reply.end() ? nlohmann::json(nullptr) : *it;
}

// One hand-off, from waiting for the core to the runtime's answer.
base::async::Task<Ending> post_pending_mission(std::shared_ptr<Engine> engine, std::optional<std::string> api,
                                               std::optional<std::string> health,
                                               std::optional<std::string> token_file) {
  Engine& eng = *engine;
  const auto client = mission_client(eng);
  if (!client || !api) co_return Ending::gave_up;
  // Set anew for each attempt, so a mission taken up after another one gets its own 900 s.
  const base::MonoTime deadline = eng.env.clock()->now() + kDeadline;
  for (;;) {
    // Looked at only between passes: one begun at 899 s still makes its health call and its post.
    if (eng.env.clock()->now() >= deadline) co_return Ending::gave_up;
    const Paths paths = paths_snapshot(eng);
    bool ready = eng.core_ready.load();
    if (ready && health) {
      auto check = [client, url = expand_path(eng.env, paths, *health)] {
        base::http::CallOptions options;
        options.time_limit = kRequestLimit;
        return client->get(url, kMaxReplyBytes, options);
      };
      auto answer = co_await eng.runtime.blocking(std::move(check));
      ready = answer.ok() && answer->head.status >= 200 && answer->head.status <= 299;
    }
    if (ready) {
      const std::optional<Mission> mission = eng.pending_mission.get();
      if (!mission) co_return Ending::nothing_pending;
      // Read again on each pass, so a 401 for a token not yet written can turn into a 200 on a
      // later one.
      std::string key = token_file ? read_token(eng, expand_path(eng.env, paths, *token_file)) : std::string();
      auto post = [client, url = expand_path(eng.env, paths, *api), body = mission_request(*mission).dump(),
                   key = std::move(key)] {
        base::http::CallOptions options;
        options.time_limit = kRequestLimit;
        if (!key.empty()) options.headers.push_back({"Authorization", "Bearer " + key});
        return client->post_json(url, body, kMaxReplyBytes, options);
      };
      auto answer = co_await eng.runtime.blocking(std::move(post));
      const int status = answer.ok() ? answer->head.status : 0;
      if (status >= 200 && status <= 299) {
        // The post has already succeeded, so a body that is not JSON is no error: parsing without
        // exceptions gives a discarded value, which becomes null.
        nlohmann::json reply = nlohmann::json::parse(answer->body, nullptr, false);
        if (reply.is_discarded()) reply = nullptr;
        // A mission saved while this one was on its way stays pending.
        eng.pending_mission.with([&](std::optional<Mission>& slot) {
          if (slot == mission) slot.reset();
        });
        const nlohmann::json id = member_or_null(reply, "id");
        // A numeric id such as 7 is logged as "job", while the event still carries 7.
        emit_log(eng, "ok", "mission",
                 "First night queued (" + (id.is_string() ? id.get<std::string>() : std::string("job")) + ")");
        eng.sink->emit(MissionQueued{id, member_or_null(reply, "status"), member_or_null(reply, "estimated_start"),
                                     mission->second, elapsed_ms(eng)});
        co_return Ending::accepted;
      }
      // No answer (0), 401 and 403 fall through to the sleep and another pass; another status,
      // such as 404 or 500, ends the attempt and leaves the mission in the slot.
      if (status != 0 && status != 401 && status != 403) {
        emit_log(eng, "warn", "mission",
                 "Runtime refused the mission (HTTP " + std::to_string(status) + "); it is saved for later");
        co_return Ending::refused;
      }
    }
    auto slept = co_await eng.runtime.sleep(kRetry);
    if (!slept) co_return Ending::gave_up;
  }
}

}  // namespace

nlohmann::json mission_save_json(const MissionSaveResult& result) {
  return nlohmann::json{{"file", result.file}, {"willQueue", result.will_queue}};
}

base::Result<MissionSaveResult> save_first_mission(const std::shared_ptr<Engine>& engine, std::string_view text,
                                                   std::optional<std::string> window) {
  Engine& eng = *engine;
  const std::string mission(base::trim_unicode(text));
  if (mission.empty()) return base::err(base::ErrCode::invalid, "Write a mission first");
  const Manifest manifest = manifest_snapshot(eng);
  const Paths paths = paths_snapshot(eng);
  const std::optional<MissionCfg> cfg = manifest.mission;
  if (!window) window = cfg && cfg->window ? *cfg->window : std::string("quiet");

  const fs::path file = expand_path(eng.env, paths, cfg && cfg->file ? *cfg->file : "{data}/first-mission.json");
  if (file.has_parent_path()) {
    if (auto s = eng.env.files().create_dirs(file.parent_path(), 0777); !s) return s.failure();
  }
  const nlohmann::json saved{{"createdAt", base::unix_seconds(eng.env.clock()->wall())},
                             {"mission", mission},
                             {"platform", manifest.platform.id},
                             {"source", "installer"},
                             {"window", *window}};
  // A failed write returns here, before the pending mission is touched.
  if (auto s = eng.env.replace_file(file, pretty_json(saved), base::tmp_path_for(file)); !s) return s.failure();

  MissionSaveResult result{file.string(), false};
  if (!cfg || !cfg->api) return result;
  const std::string api = expand_path(eng.env, paths, *cfg->api);
  // Tested on the expanded text, as that is the form that gets called; a missing health URL does
  // not count against it.
  const bool local = base::http::is_loopback_url(api) &&
                     (!cfg->health || base::http::is_loopback_url(expand_path(eng.env, paths, *cfg->health)));
  if (!local) {
    emit_log(eng, "warn", "mission", "The mission API " + api + " is not on this machine; the mission is saved for later");
    return result;
  }
  // Set before the spawn: a hand-off that ran first would find the slot empty and end with
  // nothing_pending.
  eng.pending_mission.set(Mission{mission, *window});
  // The templates go unexpanded; each pass expands them with the paths of that moment.
  eng.runtime.spawn(hand_off_mission(engine, cfg->api, cfg->health, cfg->token_file));
  result.will_queue = true;
  return result;
}

base::async::Task<void> hand_off_mission(std::shared_ptr<Engine> engine, std::optional<std::string> api,
                                         std::optional<std::string> health, std::optional<std::string> token_file) {
  // exchange tests and sets in one step, so of two tasks started together just one goes on.
  if (engine->handoff_running.exchange(true)) co_return;
  for (;;) {
    const Ending ending = co_await post_pending_mission(engine, api, health, token_file);
    // Cleared before the slot is read again. The other way round, a save made in between would
    // find the flag set and quit, leaving its mission with no task.
    engine->handoff_running.store(false);
    if (ending != Ending::accepted && ending != Ending::nothing_pending) co_return;
    // A save made while this hand-off was finishing found the flag still set and left its mission
    // to it: take it on, unless another hand-off did.
    if (!engine->pending_mission.get() || engine->handoff_running.exchange(true)) co_return;
  }
}

}  // namespace installer
