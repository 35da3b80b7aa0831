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
  bool fetching = false;
  bool unpacking = false;
  bool stalled = false;
  std::optional<std::int64_t> retry_in_s;  // the soonest next try of a stalled download
  std::optional<std::string> failure;      // the first of its downloads that failed
};

nlohmann::json eta_of(std::uint64_t done, std::uint64_t total, double rate) {
  if (rate > 1 && total > done) return std::round(static_cast<double>(total - done) / rate);
  return nullptr;
}

nlohmann::json totals_json(const ProgressTotals& t) {
  return {{"done", t.done}, {"total", t.total}, {"rate", std::round(t.rate)}, {"eta", eta_of(t.done, t.total, t.rate)}};
}

// Feeds the job's byte count into its meter and returns the smoothed rate.
double sample(RateMeter& m, std::uint64_t done, std::uint64_t span, base::MonoTime now) {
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
  return m.ema;
}

// Whether the job's transfer has moved no byte for kStallAfter. The clock starts when it is seen
// fetching and restarts at every change of its byte count.
bool stalled(RateMeter& m, Phase phase, std::uint64_t done, std::uint64_t total, base::MonoTime now) {
  if (phase != Phase::fetching || (total > 0 && done >= total)) {
    m.moved_at.reset();
    return false;
  }
  if (!m.moved_at || done != m.moved_bytes) {
    m.moved_bytes = done;
    m.moved_at = now;
  }
  return now - *m.moved_at >= kStallAfter;
}

std::optional<std::int64_t> seconds_until(std::optional<base::MonoTime> at, base::MonoTime now) {
  if (!at || *at <= now) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count();
  return (ms + 999) / 1000;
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
      const double rate = sample(meter, done, span, now);
      Sums& s = sums[job->component];
      s.done += done;
      s.total += span;
      s.verified += job->counters->verified.load();
      s.rate += rate;
      const auto outcome = job->result.get();
      if (outcome && !*outcome && !s.failure) s.failure = outcome->error();
      // A fetch that has ended moves no more bytes: neither fetching nor stalled, whatever phase
      // it was last in.
      const Phase p = outcome ? Phase::idle : job->phase();
      if (p == Phase::fetching && total > done) s.fetching = true;
      if (p == Phase::unpacking && total > done) s.unpacking = true;
      if (stalled(meter, p, done, total, now)) {
        s.stalled = true;
        if (auto next = seconds_until(job->retry_at(), now); next && (!s.retry_in_s || *next < *s.retry_in_s)) {
          s.retry_in_s = next;
        }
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
    row.bytes = ProgressTotals{s.done, s.total, s.rate};
    row.verified = s.verified;
    row.stalled = s.stalled;
    row.retry_in_s = s.retry_in_s;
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
      }
    }
    snap.sig += c.id + ":" + std::string(phase_title(shown)) + ":" + std::to_string(s.done >> 16) + ":" +
                std::to_string(s.verified >> 16) + ":" + std::to_string(row.msg.size()) + "|";
    snap.comps.push_back(std::move(row));
  }
  snap.t = elapsed_ms(engine);
  snap.committed = engine.committed.load();
  snap.core_ready = engine.core_ready.load();
  snap.all_done = engine.all_done.load();
  snap.app_in_place = engine.app_in_place.load();
  snap.launched = engine.launched.load();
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
                    {"eta", eta_of(r.bytes.done, r.bytes.total, r.bytes.rate)},
                    {"elapsedMs", r.elapsed_ms ? nlohmann::json(*r.elapsed_ms) : nlohmann::json(nullptr)},
                    {"stalled", r.stalled},
                    {"retryIn", r.retry_in_s ? nlohmann::json(*r.retry_in_s) : nlohmann::json(nullptr)}});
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
