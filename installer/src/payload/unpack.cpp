#include "installer/src/payload/unpack.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace installer {
namespace {

base::Err fail(std::string_view context, const base::Err& e) {
  return base::err(e.code, std::string(context) + e.message);
}

// Exactly n bytes, or a failure (an early end of the file is one).
base::Status read_exact(base::ReadableFile& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return r.failure();
    if (*r == 0) return base::err(base::ErrCode::invalid, "the installer file ends before the entry does");
    got += *r;
  }
  return base::ok_status();
}

}  // namespace

std::string unpacking_path(std::string_view dest) { return std::string(dest) + ".unpacking"; }

base::Status unpack_payload_entry(platform::Env& env, const std::string& exe, const std::string& dest,
                                  std::uint64_t offset, std::uint64_t len, ByteCounters& counters) {
  base::FileOps& files = env.files();
  const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
  if (!parent.empty()) {
    if (auto s = files.create_dirs(parent, 0777); !s) return fail("mkdir: ", s.failure());
  }
  auto in = files.open_readable(exe);
  if (!in) return fail("open self: ", in.failure());
  if (auto s = (*in)->seek(offset); !s) return fail("seek: ", s.failure());
  const std::string tmp = unpacking_path(dest);
  auto out = files.open_writable(tmp, base::WriteMode::truncate, 0666);
  if (!out) return fail("create " + tmp + ": ", out.failure());

  // Whatever ends the copy early, no half-written side file stays behind to fill the disk.
  const auto abandon = [&](base::Err e) {
    (void)(*out)->close();
    (void)files.remove(tmp);
    return e;
  };
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kUnpackChunk, std::max<std::uint64_t>(len, 1))));
  std::uint64_t remaining = len;
  while (remaining > 0) {
    if (counters.cancel.load()) return abandon(base::err(base::ErrCode::cancelled, "cancelled"));
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining));
    if (auto s = read_exact(**in, buf.data(), n); !s) return abandon(fail("read payload: ", s.failure()));
    if (auto s = (*out)->append(std::string_view(buf.data(), n)); !s) return abandon(fail("write: ", s.failure()));
    counters.done += n;
    remaining -= n;
  }
  // The destination is reused on a later run when its length is right, so its bytes must be on
  // disk before its name is.
  if (auto s = (*out)->sync(); !s) return abandon(fail("flush: ", s.failure()));
  if (auto s = (*out)->close(); !s) return abandon(fail("flush: ", s.failure()));
  (void)files.remove(dest);
  if (auto s = files.rename(tmp, dest); !s) {
    (void)files.remove(tmp);
    return fail("finalize: ", s.failure());
  }
  (void)files.sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
  return base::ok_status();
}

base::async::Task<base::Result<FetchedFile>> copy_out_bundled(Engine& engine, const FetchJob& job,
                                                              const Manifest& manifest, const Paths& paths) {
  const std::string& file = job.artifact.file;
  base::FileOps& files = engine.env.files();
  if (const auto* overlay = engine.payload.overlay()) {
    const auto it = overlay->table.find(file);
    if (it == overlay->table.end()) co_return base::err(base::ErrCode::not_found, file + " is not embedded");
    const OverlayEntry entry = it->second;
    auto channel_dir = join_under(paths.cache, manifest.platform.channel);
    if (!channel_dir) co_return channel_dir.failure();
    auto dest = join_under(*channel_dir + "/unpacked", file);
    if (!dest) co_return dest.failure();
    job.counters->total = entry.len;
    if (auto info = files.stat(*dest); info && info->size == entry.len) {
      job.counters->done = entry.len;
      co_return FetchedFile{*dest, true};
    }
    // The outer result is the blocking task's own; the inner one the copy's.
    auto copy = [&env = engine.env, exe = overlay->exe, path = *dest, entry,
                 counters = job.counters]() -> base::Result<base::Status> {
      return base::Result<base::Status>(unpack_payload_entry(env, exe, path, entry.offset, entry.len, *counters));
    };
    auto ran = co_await engine.runtime.blocking(std::move(copy));
    if (!ran) co_return base::err(ran.code(), "unpack task: " + ran.error());
    if (!*ran) co_return ran->failure();
    co_return FetchedFile{*dest, true};
  }
  const auto* folder = engine.payload.folder();
  auto path = join_under(folder ? folder->path : std::string(), file);
  if (!path) co_return path.failure();
  const auto info = files.stat(*path);
  if (!info) co_return base::err(info.code(), *path + ": " + info.error());
  job.counters->total = info->size;
  job.counters->done = info->size;
  co_return FetchedFile{*path, false};
}

}  // namespace installer
