#include "installer/src/engine/snapshot.h"

#include <cmath>

#include "installer/src/engine/plan.h"

namespace installer {
namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr int kTicksPerResend = 10;
// Rate samples closer together than this say more about timing noise than about the transfer.
constexpr double kMinSampleSeconds = 0.2;

struct Sums {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t verified = 0;
  double rate = 0;
  double rate_left = 0;  // of the downloads that still have bytes to move
  bool fetching = false;
  bool unpacking = false;
  bool stalled = false;
  bool last_try = false;  // a stalled try is its download's last
  std::optional<NextTry> next_try;     // the soonest next try of a download between tries
  std::optional<std::string> failure;  // the first of its downloads that failed
};

nlohmann::json eta_of(std::uint64_t done, std::uint64_t total, double rate) {
  if (rate > 1 && total > done) return std::round(static_cast<double>(total - done) / rate);
  return nullptr;
}

nlohmann::json totals_json(const ProgressTotals& t) {
  return {{"done", t.done}, {"total", t.total}, {"rate", std::round(t.rate)}, {"eta", eta_of(t.done, t.total, t.rate_left)}};
}

// Feeds the job's byte count into its meter's smoothed rate.
void sample(RateMeter& m, std::uint64_t done, std::uint64_t span, base::MonoTime now) {
  if (!m.last_sample) {
    m.last_bytes = done;
    m.last_sample = now;
  } else {
    double dt = std::chrono::duration<double>(now - *m.last_sample).count();
    if (dt < 0) dt = 0;
    if (dt >= kMinSampleSeconds) {
      const double moved = done > m.last_bytes ? static_cast<double>(done - m.last_bytes) : 0.0;
      const double instant = moved / dt;
      m.ema = m.ema == 0 ? instant : 0.75 * m.ema + 0.25 * instant;
      m.last_bytes = done;
      m.last_sample = now;
    }
  }
  // A finished transfer's rate fades out.
  if (span > 0 && done >= span) m.ema /= 2;
}

// How long a try of the job's transfer has moved no byte; nothing when no try runs (the job is not
// fetching, has all its bytes, or waits between tries). The clock starts when a try is seen
// running and restarts at every change of its byte count.
std::optional<base::MonoTime::duration> still_for(RateMeter& m, Phase phase, std::uint64_t done, std::uint64_t total,
                                                  bool between_tries, base::MonoTime now) {
  if (phase != Phase::fetching || (total > 0 && done >= total) || between_tries) {
    m.moved_at.reset();
    return std::nullopt;
  }
  if (!m.moved_at || done != m.moved_bytes) {
    m.moved_bytes = done;
    m.moved_at = now;
  }
  return now - *m.moved_at;
}

// The cause at the end of a failure text: failures read "<operation> <object>: <cause>", nested
// ones end with the innermost cause.
std::string failure_cause(std::string_view message) {
  const std::size_t at = message.rfind(": ");
  return std::string(at == std::string_view::npos ? message : message.substr(at + 2));
}

NextTry next_try_of(const TryPause& pause, base::MonoTime now) {
  const auto ms = pause.until > now ? std::chrono::duration_cast<std::chrono::milliseconds>(pause.until - now).count() : 0;
  return NextTry{(ms + 999) / 1000, pause.next, pause.tries, failure_cause(pause.why)};
}

}  // namespace

Snapshot build_snapshot(Engine& engine) {
  const auto jobs = engine.jobs.get();
  const auto statuses = engine.status.get();
  const base::MonoTime now = engine.env.clock()->now();

  std::map<std::string, Sums> sums;
  engine.rate_meters.with([&](std::map<std::string, RateMeter>& meters) {
    for (const auto& [key, job] : jobs) {
      const std::uint64_t done = job->counters->done.load();
      const std::uint64_t total = job->counters->total.load();
      const std::uint64_t span = std::max(total, done);
      RateMeter& meter = meters[key];
      sample(meter, done, span, now);
      const auto outcome = job->result.get();
      // A fetch that has ended moves no more bytes: neither fetching nor stalled, whatever phase
      // it was last in.
      const Phase p = outcome ? Phase::idle : job->phase();
      const auto pause = outcome ? std::nullopt : job->try_pause();
      const auto still = still_for(meter, p, done, total, pause.has_value(), now);
      // A transfer that moves nothing has no rate, and so no time left: not a rate fading for
      // seconds on end, from which a time of hundreds of hours would be told.
      if (pause || (still && *still >= kRateGoneAfter)) meter.ema = 0;
      Sums& s = sums[job->component];
      s.done += done;
      s.total += span;
      s.verified += job->counters->verified.load();
      s.rate += meter.ema;
      if (span == 0 || done < span) s.rate_left += meter.ema;
      if (outcome && !*outcome && !s.failure) s.failure = outcome->error();
      if (p == Phase::fetching && total > done) s.fetching = true;
      if (p == Phase::unpacking && total > done) s.unpacking = true;
      if (still && *still >= kStallAfter) {
        s.stalled = true;
        if (job->last_try.load()) s.last_try = true;
      }
      if (pause) {
        NextTry next = next_try_of(*pause, now);
        if (!s.next_try || next.in_s < s.next_try->in_s) s.next_try = std::move(next);
      }
    }
  });

  const Manifest manifest = manifest_snapshot(engine);
  const std::set<std::string> core = engine.core.get();
  Snapshot snap;
  for (const auto& c : manifest.components) {
    const Sums s = sums.count(c.id) ? sums[c.id] : Sums{};
    const auto st = statuses.find(c.id);
    const bool has_status = st != statuses.end();
    Phase shown = has_status ? st->second.phase : Phase::idle;
    std::string msg = has_status ? st->second.msg : "";
    if ((shown == Phase::queued || shown == Phase::waiting) && s.failure) {
      // A planned component whose download failed has failed, also before the install run
      // reaches it and says so: nothing of it streams on.
      shown = Phase::error;
      msg = *s.failure;
    } else if (shown == Phase::idle || shown == Phase::queued || shown == Phase::waiting) {
      if (s.fetching) {
        shown = Phase::fetching;
      } else if (s.unpacking) {
        shown = Phase::unpacking;
      }
    }
    ComponentProgress row;
    row.id = c.id;
    row.phase = shown;
    row.msg = std::move(msg);
    row.bytes = ProgressTotals{s.done, s.total, s.rate, s.rate_left};
    row.verified = s.verified;
    row.stalled = s.stalled;
    row.last_try = s.last_try;
    row.next_try = s.next_try;
    if (has_status && st->second.started) {
      const base::MonoTime end = st->second.finished.value_or(now);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *st->second.started).count();
      row.elapsed_ms = ms < 0 ? 0 : ms;
    }
    if (shown != Phase::skipped) {
      const bool in_core = core.empty() ? !c.background : core.count(c.id) > 0;
      for (ProgressTotals* t : {&snap.totals, in_core ? &snap.core : nullptr}) {
        if (!t) continue;
        t->done += s.done;
        t->total += s.total;
        t->rate += s.rate;
        t->rate_left += s.rate_left;
      }
    }
    // A failed try shows at the next tick, with its number.
    snap.sig += c.id + ":" + std::string(phase_title(shown)) + ":" + std::to_string(s.done >> 16) + ":" +
                std::to_string(s.verified >> 16) + ":" + std::to_string(row.msg.size()) +
                (s.next_try ? ":" + std::to_string(s.next_try->number) : "") + "|";
    snap.comps.push_back(std::move(row));
  }
  snap.t = elapsed_ms(engine);
  snap.committed = engine.committed.load();
  snap.core_ready = engine.core_ready.load();
  snap.all_done = engine.all_done.load();
  snap.app_in_place = engine.app_in_place.load();
  snap.launched = engine.launched.load();
  if (snap.launched && snap.all_done) {
    // Asked afresh (the user may quit the app at any time), and only once everything is done: the
    // done screen is what offers to open the app again, and a read of the process table is not
    // free at ten snapshots a second.
    const auto bundle = engine.launched_app.get();
    snap.app_running = bundle && engine.env.app_running(*bundle);
  }
  if (const auto at = engine.committed_at_ms.load(); at >= 0) snap.committed_at_ms = at;
  if (const auto at = engine.all_done_at_ms.load(); at >= 0) snap.all_done_at_ms = at;
  snap.keys = engine.key_hold.with([](const KeyHold& hold) { return hold.seal; });
  if (snap.keys.seq > 0) snap.sig += "keys:" + std::to_string(snap.keys.seq);  // a new outcome is sent at once
  return snap;
}

namespace {

nlohmann::json optional_ms(const std::optional<std::int64_t>& ms) { return ms ? nlohmann::json(*ms) : nlohmann::json(nullptr); }

// The seal's outcome without a key: {afterLaunch, error, providers, seq, state}.
nlohmann::json key_seal_json(const KeySeal& seal) {
  static constexpr const char* kStates[] = {"none", "pending", "sealed", "failed"};
  return {{"state", kStates[static_cast<int>(seal.state)]},
          {"providers", seal.providers},
          {"error", seal.state == SealState::failed ? nlohmann::json(seal.error) : nlohmann::json(nullptr)},
          {"afterLaunch", seal.after_launch},
          {"seq", seal.seq}};
}

}  // namespace

nlohmann::json snapshot_json(const Snapshot& snap) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : snap.comps) {
    rows.push_back({{"id", r.id},
                    {"phase", phase_name(r.phase)},
                    {"msg", r.msg},
                    {"done", r.bytes.done},
                    {"total", r.bytes.total},
                    {"verified", r.verified},
                    {"rate", std::round(r.bytes.rate)},
                    {"eta", eta_of(r.bytes.done, r.bytes.total, r.bytes.rate_left)},
                    {"elapsedMs", optional_ms(r.elapsed_ms)},
                    {"stalled", r.stalled},
                    {"lastTry", r.last_try},
                    {"retry", r.next_try ? nlohmann::json{{"in", r.next_try->in_s},
                                                          {"next", r.next_try->number},
                                                          {"of", r.next_try->tries},
                                                          {"why", r.next_try->why}}
                                         : nlohmann::json(nullptr)}});
  }
  return {{"t", snap.t},
          {"sig", snap.sig},
          {"comps", std::move(rows)},
          {"totals", totals_json(snap.totals)},
          {"core", totals_json(snap.core)},
          {"committed", snap.committed},
          {"coreReady", snap.core_ready},
          {"allDone", snap.all_done},
          {"appInPlace", snap.app_in_place},
          {"launched", snap.launched},
          {"appRunning", snap.app_running},
          {"committedAt", optional_ms(snap.committed_at_ms)},
          {"allDoneAt", optional_ms(snap.all_done_at_ms)},
          {"keys", key_seal_json(snap.keys)}};
}

base::async::Task<void> engine_tick_task(std::weak_ptr<Engine> weak) {
  std::string last_sig;
  int since_emit = 0;
  for (;;) {
    base::async::TaskRunner* runtime = nullptr;
    if (auto engine = weak.lock()) runtime = &engine->runtime;  // outlives the engine
    if (!runtime) co_return;
    if (!co_await runtime->sleep(kTick)) co_return;
    auto engine = weak.lock();
    if (!engine) co_return;
    Snapshot snap = build_snapshot(*engine);
    ++since_emit;
    if (snap.sig != last_sig || since_emit >= kTicksPerResend) {
      last_sig = snap.sig;
      since_emit = 0;
      engine->sink->emit(TickEvent{std::move(snap)});
    }
  }
}

}  // namespace installer
