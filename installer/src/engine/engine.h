#pragma once
// The engine record: the one shared object behind every installer operation. The window program
// and the terminal installer each build one (build_engine_context) and every task the engine
// starts holds a shared_ptr to it.
//
// Threads: every field has its own lock or is atomic; readers copy (manifest_snapshot,
// paths_snapshot) and let go at once; no lock is held while waiting for a task, a transfer or the
// sink. The TaskRunner and the Env it is built on must outlive it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task_runner.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/sync/guarded.h"
#include "installer/src/engine/event_sink.h"
#include "installer/src/engine/phase.h"
#include "installer/src/engine/progress.h"
#include "installer/src/manifest/manifest.h"
#include "installer/src/paths/artifact_source.h"
#include "installer/src/paths/folders.h"
#include "installer/src/paths/payload_locations.h"
#include "platform/env/env.h"

namespace installer {

// What the engine runs on. Both outlive the engine.
struct EngineDeps {
  base::async::TaskRunner& runtime;
  platform::Env& env;
  // Set by the installer program (never by a test's engine): once the engine holds the install
  // lock, the stand-in tools' links of its home or sandbox point at this program's own file.
  bool owns_tool_links = false;
};

struct ComponentStatus {
  Phase phase = Phase::idle;
  std::string msg;
  std::optional<base::MonoTime> started;   // the first working phase
  std::optional<base::MonoTime> finished;  // the last final phase
};

// A fetch job's progress, read by the snapshot at any time.
struct ByteCounters {
  std::atomic<std::uint64_t> done{0};      // bytes transferred or copied
  std::atomic<std::uint64_t> total{0};     // expected bytes, 0 when unknown
  std::atomic<std::uint64_t> verified{0};  // bytes hashed so far
  std::atomic<bool> cancel{false};         // stop request, seen at the next check
};

// A fetched file: the path to install, and whether it is the installer's own copy in its cache
// (which may be removed after installing) rather than a file used where it lies.
struct FetchedFile {
  std::string path;
  bool own_copy = false;
  bool operator==(const FetchedFile&) const = default;
};
// The outcome of one fetch; a failure's message is "<file>: <why>".
using FetchOutcome = base::Result<FetchedFile>;

// A transfer's pause after a failed try: when the next try begins, its number among all the
// tries there may be (2..tries), and the failed try's message.
struct TryPause {
  base::MonoTime until;
  int next = 0;
  int tries = 0;
  std::string why;
};

// One artifact of one component to fetch. Made once per component and file; its source is the
// one found at creation and is not looked at again.
class FetchJob {
 public:
  FetchJob(std::string component, Artifact artifact, ArtifactSource source, bool background,
           std::uint64_t expected_total);

  const std::string component;
  const Artifact artifact;
  const ArtifactSource source;
  const bool background;
  const std::shared_ptr<ByteCounters> counters = std::make_shared<ByteCounters>();
  // The running try of its transfer is the last: a failure of it ends the fetch. Set by the fetch
  // before each try, read by the snapshot.
  std::atomic<bool> last_try{false};
  // Empty until the job's fetch stores its outcome; set once, waiters are woken.
  base::async::Watch<std::optional<FetchOutcome>> result;
  std::atomic<bool> started{false};

  Phase phase() const;
  void set_phase(Phase p);
  // While the transfer waits between tries: the pause; nothing otherwise.
  std::optional<TryPause> try_pause() const;
  void set_try_pause(std::optional<TryPause> pause);

 private:
  mutable std::mutex mu_;
  Phase phase_ = Phase::idle;
  std::optional<TryPause> try_pause_;
};

// The smoothed transfer rate of one fetch job, kept by the progress snapshot, and since when its
// transfer has moved no byte.
struct RateMeter {
  std::uint64_t last_bytes = 0;
  std::optional<base::MonoTime> last_sample;
  double ema = 0;  // bytes per second
  std::uint64_t moved_bytes = 0;
  std::optional<base::MonoTime> moved_at;  // the last byte seen moving while fetching; none otherwise
};

// The job map's key: "<component>/<file>".
std::string job_key(std::string_view component, std::string_view file);

// A job with `total` as the record expects it at creation: the artifact's size, else the carried
// file's size, else 0.
std::shared_ptr<FetchJob> make_fetch_job(platform::Env& env, const PayloadLocations& payload,
                                         std::string component, const Artifact& artifact, ArtifactSource source,
                                         bool background);

// API keys the user saved that wait for the key-save job: provider id -> key (trimmed, not
// empty), and the providers whose keys the coding agents' settings files may receive too (as the
// save that brought each key said).
struct PendingKeys {
  std::map<std::string, std::string> keys;
  std::set<std::string> shared;
  bool operator==(const PendingKeys&) const = default;
};

// The user's keys that are not in the key store: what the page's key fields hold (provider id ->
// text), kept only in memory so that a page that reloads gets them back, and the keys of a seal
// that failed, brought back the same way. Never written anywhere, never logged.
struct KeyHold {
  std::map<std::string, std::string> typed;
  KeySeal seal;
};

class Engine {
 public:
  Engine(EngineDeps deps, Manifest manifest, Paths paths, PayloadLocations payload,
         std::shared_ptr<base::http::Client> http, std::shared_ptr<EventSink> sink, bool headless);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::async::TaskRunner& runtime;
  platform::Env& env;
  base::RwGuarded<Manifest> manifest;  // replaced once by boot when a live manifest arrives
  base::RwGuarded<Paths> paths;        // replaced by boot and by commit
  const PayloadLocations payload;
  const std::shared_ptr<base::http::Client> http;
  const std::shared_ptr<EventSink> sink;
  base::Guarded<std::map<std::string, std::shared_ptr<FetchJob>>> jobs;
  base::Guarded<std::map<std::string, ComponentStatus>> status;  // written only through set_phase
  base::async::Semaphore transfers{2};                           // remote transfers at a time
  // One fetch at a time per target file: two components that carry the same file share its
  // download (the later fetch finds it present) instead of writing one .part at once.
  base::Guarded<std::map<std::string, std::shared_ptr<base::async::Semaphore>>> target_locks;
  // Opens background downloads; goes from false to true once and stays.
  base::async::Watch<bool> foreground_idle{false};
  base::Guarded<std::vector<std::string>> order;  // the install order, stored by commit
  base::Guarded<std::set<std::string>> core;      // the core set, stored by commit
  base::Guarded<std::optional<std::pair<std::string, std::string>>> pending_mission;  // (text, window)
  base::Guarded<std::map<std::string, RateMeter>> rate_meters;  // by job key; only the snapshot writes
  base::Guarded<std::optional<PendingKeys>> pending_keys;  // emptied by each key-save job
  base::Guarded<KeyHold> key_hold;
  // The one-install-at-a-time lock, once claim_install took it; held as long as the engine lives.
  base::Guarded<std::shared_ptr<base::FileLock>> install_lock;
  const bool owns_tool_links;  // EngineDeps::owns_tool_links
  const base::MonoTime t0;                        // event times count from here
  std::atomic<std::uint64_t> foreground_transfers{0};
  const bool headless;
  std::atomic<bool> committed{false};
  std::atomic<bool> core_ready{false};
  std::atomic<bool> all_done{false};
  std::atomic<bool> handoff_running{false};
  // Whether the installed app was found where the launch looks for it, as of the last milestone.
  std::atomic<bool> app_in_place{false};
  std::atomic<bool> launched{false};  // the launch was asked for (its keys written first)
  // The app bundle the launch opened, once it opened one.
  base::Guarded<std::optional<std::string>> launched_app;
  // When the install was committed and when it reached all-done, in ms since t0; -1 before, so
  // that a page that reloads shows the same clock.
  std::atomic<std::int64_t> committed_at_ms{-1};
  std::atomic<std::int64_t> all_done_at_ms{-1};
};

// The engine's HTTP client settings: user agent "CorvantisInstaller/1.0.0", 12 s to connect,
// 45 s without a byte of the answer, no limit for a whole request, 10 idle connections, proxies
// from the environment, redirects followed; time measured on `env`'s clock.
base::http::ClientSettings engine_http_settings(platform::Env& env);

// Builds the record: the folders (sandbox or user folders, then the manifest's models location),
// the HTTP client, the transfer semaphore and t0, and starts the progress tick task (which ends
// once the engine is gone). Fails with "http client" when the client cannot be built.
base::Result<std::shared_ptr<Engine>> build_engine_context(EngineDeps deps, Manifest manifest,
                                                           PayloadLocations payload,
                                                           std::shared_ptr<EventSink> sink, bool headless);

// Whole milliseconds since t0 on the monotonic clock.
std::uint64_t elapsed_ms(const Engine& engine);

// Emits "engine:log" {comp, level, t, text}; comp is null without a component.
void emit_log(Engine& engine, std::string_view level, std::optional<std::string_view> comp, std::string_view text);

// Records the phase and message of component `id` (started at the first working phase, finished
// at every final one) and emits "engine:phase" {id, msg, phase, t} after letting go of the lock.
void set_phase(Engine& engine, std::string_view id, Phase phase, std::string_view msg);

// The status of `id`; a component never set is idle with an empty message.
ComponentStatus component_status(Engine& engine, std::string_view id);

// Sets `cancel` on every job in the job map.
void cancel_all_jobs(Engine& engine);

Manifest manifest_snapshot(const Engine& engine);
Paths paths_snapshot(const Engine& engine);

// Foreground transfers and the foreground-idle latch: a remote foreground job is counted when
// its fetch starts and uncounted when it ends; the count falling to 0 opens the latch for good.
void count_foreground_transfer(Engine& engine);
void end_foreground_transfer(Engine& engine);

// A background job's turn: returns at once when no foreground transfer runs or the latch is
// open; otherwise waits for the latch, re-checking every 500 ms of the clock. Fails with
// "cancelled" when `counters.cancel` is set meanwhile.
base::async::Task<base::Status> wait_for_background_turn(Engine& engine, const ByteCounters& counters);

}  // namespace installer
