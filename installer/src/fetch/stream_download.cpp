#include "installer/src/fetch/stream_download.h"

#include <optional>

#include "installer/src/paths/download.h"
#include "installer/src/fetch/transfer_sink.h"
#include "installer/src/paths/source_url.h"

namespace installer {
namespace {

class StreamSink final : public TransferSink {
 public:
  StreamSink(platform::Env& env, bool checksummed, const std::string& url, const Download& dl, std::uint64_t have,
             const std::optional<std::string>& held, std::optional<std::uint64_t> expected, ByteCounters& counters)
      : TransferSink(checksummed), env_(env), url_(url), dl_(dl), part_(dl.part()), have_(have), held_(held),
        expected_(expected), counters_(counters) {}

  bool on_head(const base::http::ResponseHead& head) override {
    head_seen = true;
    std::uint64_t offset = 0;
    base::FileOps& files = env_.files();
    if (head.status == 200) {
      if (const auto len = head.content_length(); len && expected_ && *len != *expected_) {
        return stop(size_mismatch(*len, *expected_));
      }
      auto f = dl_.start_stream(files, resume_validator(head));
      if (!f) return stop(f.failure());
      out.emplace(std::move(*f));
    } else if (head.status == 206) {
      // Appending bytes from anywhere but the end of the .part would corrupt it.
      const auto range = head.content_range();
      if (!range || range->first != have_) {
        return stop(base::err(base::ErrCode::invalid, "GET " + url_ + ": the answer's Content-Range does not start at byte " +
                                                          std::to_string(have_)));
      }
      if (range->complete && expected_ && *range->complete != *expected_) {
        return stop(size_mismatch(*range->complete, *expected_));
      }
      if (held_) {
        if (auto refused = refuse_join(head, *held_, url_, base::ErrCode::io)) {
          // The next attempt starts over from byte 0.
          dl_.drop_transfer(files);
          return stop(std::move(*refused));
        }
      }
      auto f = files.open_writable(part_, base::WriteMode::append, 0666);
      if (!f) return stop(base::err(f.code(), "open " + part_ + ": " + f.error()));
      out.emplace(std::move(*f));
      offset = have_;
    } else if (head.status == 416 && have_ > 0) {
      // Complete only when the server's file has exactly the length held, and the answer names
      // the version held again (or a SHA-256 will check the bytes): a file of the same length may
      // be another version. Otherwise the next attempt starts over from byte 0.
      if (head.unsatisfied_range_length() != have_) {
        dl_.drop_transfer(files);
        return stop(base::err(base::ErrCode::io, "GET " + url_ + ": HTTP 416"));
      }
      if (held_) {
        if (auto refused = refuse_join(head, *held_, url_, base::ErrCode::io)) {
          dl_.drop_transfer(files);
          return stop(std::move(*refused));
        }
      }
      complete = true;
      return false;
    } else {
      return stop(base::err(base::ErrCode::io, "GET " + url_ + ": HTTP " + std::to_string(head.status)));
    }
    if (counters_.total.load() == 0) {
      if (const auto len = head.content_length()) counters_.total = *len + offset;
    }
    counters_.done = offset;
    return true;
  }

  bool on_data(std::string_view bytes) override {
    if (counters_.cancel.load()) return stop(base::err(base::ErrCode::cancelled, "cancelled"));
    counters_.done += bytes.size();
    if (auto w = out->add(bytes); !w) return stop(base::err(w.code(), "write: " + w.error()));
    return true;
  }

  bool complete = false;

 private:
  platform::Env& env_;
  const std::string& url_;
  const Download& dl_;
  const std::string part_;
  std::uint64_t have_;
  const std::optional<std::string>& held_;
  std::optional<std::uint64_t> expected_;
  ByteCounters& counters_;
};

}  // namespace

base::Status download_stream_blocking(const FetchContext& ctx, const std::string& url, const std::string& target,
                                      ByteCounters& counters, std::optional<std::uint64_t> expected,
                                      const std::optional<std::string>& validator) {
  const Download dl(target);
  const std::string part = dl.part();
  base::FileOps& files = ctx.env.files();
  if (auto refused = refuse_source(url, ctx.checksummed)) return *refused;
  // A .part beside a resume record was laid out by a segmented transfer: its length says nothing
  // about which bytes arrived, so it is no prefix to resume from.
  if (files.stat(dl.record())) dl.drop_transfer(files);
  const auto info = files.stat(part);
  std::uint64_t have = info ? info->size : 0;
  // Only bytes of the version the server has now are continued: the .part's recorded version,
  // unless a fresh probe names another one; without one, a hash must be there to catch a mix.
  std::optional<std::string> held;
  if (have > 0) {
    held = dl.stream_validator(files);
    const bool same = held ? (!validator || *validator == *held) : ctx.checksummed;
    if (!same) {
      dl.drop_transfer(files);
      have = 0;
      held.reset();
    }
  }

  base::http::ClientRequest request;
  request.url = url;
  if (have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});
  if (held) request.headers.push_back({"If-Range", *held});
  request.cancel = &counters.cancel;
  StreamSink sink(ctx.env, ctx.checksummed, url, dl, have, held, expected, counters);
  const base::Status s = ctx.http->exchange(request, sink);
  if (sink.complete) return base::ok_status();
  if (sink.failure || !s) {
    // What arrived in whole blocks stays for the next attempt; the rest in the buffer is lost.
    return sink.failure_of(s, url);
  }
  if (!sink.out) return base::err(base::ErrCode::io, "GET " + url + ": the server sent no answer");
  if (auto w = sink.out->drain(); !w) return base::err(w.code(), "write: " + w.error());
  // Written out, not yet synced: the Download syncs the file once, before its name goes into place.
  if (auto f = sink.out->file().close(); !f) return base::err(f.code(), "flush: " + f.error());
  return base::ok_status();
}

base::async::Task<base::Status> download_stream(FetchContext ctx, std::string url, std::string target,
                                                std::shared_ptr<ByteCounters> counters,
                                                std::optional<std::uint64_t> expected,
                                                std::optional<std::string> validator) {
  auto transfer = [ctx, url = std::move(url), target = std::move(target), counters, expected,
                   validator = std::move(validator)] {
    return download_stream_blocking(ctx, url, target, *counters, expected, validator);
  };
  auto r = co_await ctx.runtime.blocking(std::move(transfer));
  co_return r;
}

}  // namespace installer
