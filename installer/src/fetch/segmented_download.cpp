#include "installer/src/fetch/segmented_download.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/watch.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/src/fetch/stream_download.h"
#include "installer/src/fetch/transfer_sink.h"
#include "installer/src/paths/download.h"
#include "installer/src/paths/source_url.h"

namespace installer {
namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// One segmented transfer, shared by its segment tasks and its saver.
struct SegmentedRun {
  SegmentedRun(std::string u, const std::string& target, std::uint64_t size, std::shared_ptr<ByteCounters> c)
      : url(std::move(u)), dl(target), part(dl.part()), total(size), counters(std::move(c)) {}

  const std::string url;
  const Download dl;
  const std::string part;
  const std::uint64_t total;
  const std::shared_ptr<ByteCounters> counters;
  std::vector<Segment> segs;  // fixed once the transfer starts; `done` lives in seg_done
  std::optional<std::string> validator;  // the version the segments hold; fixed with them
  std::unique_ptr<std::atomic<std::uint64_t>[]> seg_done;  // bytes of each segment on disk
  std::atomic<bool> abort{false};  // a segment found that the server ignores ranges
  std::atomic<bool> halted{false};  // a segment met a failure no retry can mend
  std::mutex halt_mu;
  std::optional<base::Err> halt_reason;  // that failure, under halt_mu
  base::async::Watch<bool> stop{false};  // the saver's last round

  bool stopping_early() const { return counters->cancel.load() || abort.load() || halted.load(); }
  // Every segment stops at its next piece; the first such reason is the transfer's outcome.
  void halt(const base::Err& reason) {
    std::lock_guard<std::mutex> g(halt_mu);
    if (!halt_reason) halt_reason = reason;
    halted = true;
  }
};

// Whether a record's bytes may be continued: they are of the version the server has now (as far
// as a fresh probe tells; If-Range tells the rest), or a hash will catch bytes of two versions.
bool same_version(const SegState& state, const std::optional<std::string>& probed, bool checksummed) {
  if (state.validator) return !probed || *probed == *state.validator;
  return checksummed;
}

// The segments to fetch with their version: the kept record's, or a fresh plan of the probed
// version over a fresh .part. Blocking.
base::Result<SegState> set_up(platform::Env& env, const SegmentedRun& run, const std::optional<std::string>& probed,
                              bool checksummed) {
  base::FileOps& files = env.files();
  if (auto text = files.read_file(run.dl.record(), kMaxRecordBytes)) {
    if (auto state = read_seg_state(*text)) {
      const auto part = files.stat(run.part);
      if (state->url == run.url && state->total == run.total && part && part->size == run.total &&
          segments_cover(state->segs, run.total) && same_version(*state, probed, checksummed)) {
        return std::move(*state);
      }
    }
  }
  SegState plan{run.url, run.total, plan_segments(run.total), probed};
  if (auto s = run.dl.start_segmented(files, seg_state_json(plan), run.total); !s) return s.failure();
  return plan;
}

struct Attempt {
  base::Status status = base::ok_status();
  bool no_range = false;  // the answer is not the planned range of the planned version
};

class SegmentSink final : public TransferSink {
 public:
  SegmentSink(platform::Env& env, bool checksummed, SegmentedRun& run, std::size_t index, std::uint64_t from)
      : TransferSink(checksummed), env_(env), run_(run), index_(index), from_(from), want_(run.segs[index].end - from + 1) {}

  bool on_head(const base::http::ResponseHead& head) override {
    head_seen = true;
    const Segment& seg = run_.segs[index_];
    if (head.status == 200) {
      no_range = true;
      return stop(base::err(base::ErrCode::unsupported, "no-range: server ignored Range"));
    }
    if (head.status != 206) {
      return stop(base::err(base::ErrCode::io, "GET " + run_.url + ": HTTP " + std::to_string(head.status)));
    }
    if (run_.validator) {
      if (auto refused = refuse_join(head, *run_.validator, run_.url, base::ErrCode::unsupported)) {
        no_range = true;
        return stop(std::move(*refused));
      }
    }
    // Bytes of another range, or of a file of another length, must never land in this region.
    const auto range = head.content_range();
    if (range && range->complete && *range->complete != run_.total) return stop(size_mismatch(*range->complete, run_.total));
    if (!range || range->first != from_ || range->last != seg.end) {
      return stop(base::err(base::ErrCode::invalid, "GET " + run_.url + ": the answer's Content-Range is not bytes " +
                                                        std::to_string(from_) + "-" + std::to_string(seg.end) + "/" +
                                                        std::to_string(run_.total)));
    }
    auto f = env_.files().open_writable(run_.part, base::WriteMode::existing, 0666);
    if (!f) return stop(base::err(f.code(), "open " + run_.part + ": " + f.error()));
    if (auto s = (*f)->seek(from_); !s) return stop(base::err(s.code(), "seek: " + s.error()));
    out.emplace(std::move(*f));
    return true;
  }

  bool on_data(std::string_view bytes) override {
    if (run_.stopping_early()) return stop(base::err(base::ErrCode::cancelled, "cancelled"));
    if (bytes.size() > want_ - received) {
      return stop(base::err(base::ErrCode::invalid, "read " + run_.url + ": the answer runs past its range"));
    }
    received += bytes.size();
    run_.counters->done += bytes.size();
    auto w = out->add(bytes);
    if (!w) return stop(base::err(w.code(), "write: " + w.error()));
    run_.seg_done[index_] += *w;
    return true;
  }

  // The rest of the body written; fails when the answer ended short of its range.
  base::Status finish() {
    auto w = out->drain();
    if (!w) return base::err(w.code(), "write: " + w.error());
    run_.seg_done[index_] += *w;
    if (received < want_) {
      return base::err(base::ErrCode::io, "read " + run_.url + ": the answer ended after " + std::to_string(received) +
                                              " of " + std::to_string(want_) + " bytes");
    }
    return base::ok_status();
  }

  bool no_range = false;
  std::uint64_t received = 0;

 private:
  platform::Env& env_;
  SegmentedRun& run_;
  std::size_t index_;
  std::uint64_t from_;
  std::uint64_t want_;
};

// One range request from where segment `i` stopped. Blocking.
Attempt segment_attempt(const FetchContext& ctx, SegmentedRun& run, std::size_t i) {
  const Segment& seg = run.segs[i];
  const std::uint64_t from = seg.start + run.seg_done[i].load();
  base::http::ClientRequest request;
  request.url = run.url;
  request.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(seg.end)});
  if (run.validator) request.headers.push_back({"If-Range", *run.validator});
  request.cancel = &run.counters->cancel;
  SegmentSink sink(ctx.env, ctx.checksummed, run, i, from);
  const base::Status s = ctx.http->exchange(request, sink);
  Attempt a;
  a.status = sink.failure || !s ? base::Status(sink.failure_of(s, run.url)) : sink.finish();
  a.no_range = sink.no_range;
  if (!a.status) {
    // Bytes counted as they arrived but never written are not progress.
    const std::uint64_t unwritten = sink.out ? sink.out->pending() : 0;
    std::uint64_t cur = run.counters->done.load();
    while (!run.counters->done.compare_exchange_weak(cur, cur > unwritten ? cur - unwritten : 0)) {
    }
  }
  return a;
}

// A segment's task: attempts with retries. The outer result is the task's own.
base::async::Task<base::Result<base::Status>> download_segment(FetchContext ctx, std::shared_ptr<SegmentedRun> run,
                                                               std::size_t i) {
  int retries = 0;
  for (;;) {
    if (run->seg_done[i].load() >= run->segs[i].length()) co_return base::ok_status();
    auto attempt = [ctx, run, i] { return segment_attempt(ctx, *run, i); };
    auto ran = co_await ctx.runtime.blocking(std::move(attempt));
    if (!ran) co_return ran.failure();
    if (ran->status) co_return base::ok_status();
    const base::Err failure = ran->status.failure();
    if (run->stopping_early()) co_return base::Status(failure);
    if (ran->no_range) {
      run->abort = true;
      co_return base::Status(failure);
    }
    if (!worth_retrying(failure)) {
      run->halt(failure);
      co_return base::Status(failure);
    }
    if (++retries > kSegmentRetries) co_return base::Status(failure);
    (void)co_await ctx.runtime.sleep(std::chrono::milliseconds(300) * (1 << retries));
  }
}

// Writes the record: the .part synced first, so no count in it runs ahead of the disk. Blocking;
// failures are dropped (the record on disk stays as it was, and the next round tries again).
void write_record(platform::Env& env, const SegmentedRun& run, const SegState& state) {
  (void)run.dl.save_record(env.files(), seg_state_json(state));
}

// The saver: every 1.5 s (and once more when told to stop) the counts go to the record.
base::async::Task<void> save_seg_state(FetchContext ctx, std::shared_ptr<SegmentedRun> run) {
  for (;;) {
    const auto [stopped, version] = run->stop.get_versioned();
    if (!stopped) (void)co_await ctx.runtime.with_timeout(run->stop.changed(version), kSegStateSavePeriod);
    // Whether this is the last round is read before the counts: a stop that comes while a round
    // is being written gets a round of its own with the final counts.
    const bool last = run->stop.get();
    SegState state{run->url, run->total, run->segs, run->validator};
    for (std::size_t i = 0; i < state.segs.size(); ++i) state.segs[i].done = run->seg_done[i].load();
    auto save = [&env = ctx.env, run, state = std::move(state)] { write_record(env, *run, state); };
    (void)co_await ctx.runtime.blocking(std::move(save));
    if (last) co_return;
  }
}

}  // namespace

base::async::Task<base::Status> download_segmented(FetchContext ctx, std::string url, std::string target,
                                                   std::uint64_t size, std::shared_ptr<ByteCounters> counters,
                                                   std::optional<std::string> validator) {
  if (auto refused = refuse_source(url, ctx.checksummed)) co_return base::Status(*refused);
  auto run = std::make_shared<SegmentedRun>(url, target, size, counters);
  auto setup = [&env = ctx.env, run, validator, checksummed = ctx.checksummed] {
    return set_up(env, *run, validator, checksummed);
  };
  auto planned = co_await ctx.runtime.blocking(std::move(setup));
  if (!planned) co_return planned.failure();
  run->segs = std::move(planned->segs);
  run->validator = std::move(planned->validator);
  run->seg_done = std::make_unique<std::atomic<std::uint64_t>[]>(run->segs.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < run->segs.size(); ++i) {
    run->seg_done[i] = run->segs[i].done;
    sum += run->segs[i].done;
  }
  counters->done = sum;

  auto saver = ctx.runtime.spawn(save_seg_state(ctx, run));
  std::vector<base::async::JoinHandle<base::Result<base::Status>>> tasks;
  for (std::size_t i = 0; i < run->segs.size(); ++i) {
    if (run->segs[i].done < run->segs[i].length()) tasks.push_back(ctx.runtime.spawn(download_segment(ctx, run, i)));
  }
  std::optional<base::Err> first;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    if (first) continue;
    if (!r) {
      first = base::err(r.code(), "segment task: " + r.error());
    } else if (!*r) {
      first = r->failure();
    }
  }
  run->stop.set(true);
  (void)co_await saver.join();

  if (!first) co_return base::ok_status();
  if (run->halted.load()) {
    std::lock_guard<std::mutex> g(run->halt_mu);
    co_return base::Status(*run->halt_reason);
  }
  if (run->abort.load() && !counters->cancel.load()) {
    auto drop = [&env = ctx.env, dl = run->dl] { dl.remove_all(env.files()); };
    (void)co_await ctx.runtime.blocking(std::move(drop));
    counters->done = 0;
    auto stream = download_stream(ctx, url, target, counters, size, validator);
    auto fallback = co_await std::move(stream);
    co_return fallback;
  }
  co_return base::Status(*first);
}

}  // namespace installer
