/*
 * Supplies an artifact the installer brings along, either as a copy cut from the executable or as
 * a file of the payload folder. copy_out_bundled picks the source: with an overlay it settles the
 * digest, then reuses an older copy or runs unpack_payload_entry; otherwise it locates the
 * folder's file and hashes it when the manifest has a digest. Copying and hashing run on the
 * blocking pool and share one ByteCounters for progress and cancelling.
 */
#include "installer/src/payload/unpack.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/paths/download.h"

namespace installer {
namespace {

// The error code is kept and only the text gains a prefix, so a caller can still tell the kinds of
// failure apart.
base::Err fail(std::string_view context, const base::Err& e) {
  return base::err(e.code, std::string(context) + e.message);
}

// Exactly n bytes, or a failure (an early end of the file is one).
base::Status read_exact(base::ReadableFile& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  // One read may give fewer bytes than asked for, so the loop goes on until n bytes are in; a read
  // of zero bytes is the end of the file.
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return r.failure();
    if (*r == 0) return base::err(base::ErrCode::invalid, "the installer file ends before the entry does");
    got += *r;
  }
  return base::ok_status();
}

std::string file_name(const std::string& path) {
  return base::utf8_lossy(std::filesystem::path(path).filename().string());
}

// What an overlay entry is checked against: the manifest's digest, else the payload index's. Two
// that disagree cannot both be right, and neither is taken.
base::Result<std::optional<std::string>> digest_to_check(const Artifact& art, const OverlayEntry& entry) {
  if (art.sha256 && entry.sha256 && !digest_matches(*art.sha256, base::trim_unicode(*entry.sha256))) {
    return base::err(base::ErrCode::invalid, "sha256 of " + art.file + " differs between the manifest (" + *art.sha256 +
                                                 ") and the payload index (" + *entry.sha256 + ")");
  }
  // When both digests are present and agree, the manifest's text is the one returned. With
  // neither, the result is a success holding no digest, and the copy goes unchecked.
  return art.sha256 ? art.sha256 : entry.sha256;
}

}  // namespace

base::Err checksum_mismatch(std::string_view name, std::string_view expected, std::string_view digest) {
  return base::err(base::ErrCode::invalid, "checksum mismatch for " + std::string(name) + " (expected " +
                                               std::string(expected) + ", got " + std::string(digest) + ")");
}

base::Status unpack_payload_entry(platform::Env& env, const std::string& exe, const std::string& dest,
                                  std::uint64_t offset, std::uint64_t len, ByteCounters& counters,
                                  const std::optional<std::string>& sha256) {
  base::FileOps& files = env.files();
  const Download dl(dest);
  const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
  // A bare file name has no parent, and there is no folder to make.
  if (!parent.empty()) {
    if (auto s = files.create_dirs(parent, 0777); !s) return fail("mkdir: ", s.failure());
  }
  auto in = files.open_readable(exe);
  if (!in) return fail("open self: ", in.failure());
  if (auto s = (*in)->seek(offset); !s) return fail("seek: ", s.failure());

  std::optional<std::string> digest;
  // Tells a failure inside the copy, which already carries its own text, from a failure of the
  // steps replace_target does itself, which gets the "finalize: " prefix below.
  bool copy_failed = false;
  const auto copy_into = [&](base::WritableFile& out) -> base::Status {
    // The buffer is never larger than a chunk or a non-empty entry: 10 bytes get a buffer of 10,
    // while 6 MiB get 4 MiB and are read as 4 and then 2. An empty entry gets one byte, and the
    // loop does not run.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kUnpackChunk, std::max<std::uint64_t>(len, 1))));
    std::uint64_t remaining = len;
    while (remaining > 0) {
      // A cancel takes effect at the next chunk, so the chunk in progress is still written.
      if (counters.cancel.load()) return base::err(base::ErrCode::cancelled, "cancelled");
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining));
      if (auto s = read_exact(**in, buf.data(), n); !s) return fail("read payload: ", s.failure());
      if (auto s = out.append(std::string_view(buf.data(), n)); !s) return fail("write: ", s.failure());
      // Grows only once the chunk is written, and from the value the caller left, as nothing here
      // sets it to zero.
      counters.done += n;
      remaining -= n;
    }
    if (!sha256) return base::ok_status();
    // Checked before it takes the destination's name: a damaged payload never stands as a copy.
    counters.verified = 0;
    // The digest is taken from the side file, read back by its path, and not from the chunks in
    // the buffer.
    auto got = hash_file(files, dl.unpacking(), HashProgress{&counters.verified, &counters.cancel});
    if (!got) return got.failure();
    if (!digest_matches(*sha256, *got)) return checksum_mismatch(file_name(dest), *sha256, *got);
    digest = *got;
    return base::ok_status();
  };
  const base::FillFile copy = [&](base::WritableFile& out) {
    base::Status s = copy_into(out);
    copy_failed = !s;
    return s;
  };
  // The check is part of the fill callback, so a mismatch fails the fill and the older destination
  // is not replaced.
  if (auto s = dl.replace_target(files, copy, std::nullopt); !s) {
    return copy_failed ? s : base::Status(fail("finalize: ", s.failure()));
  }
  // Vouching comes last, once the copy has its final name; without a given SHA-256 there is no
  // digest to vouch with.
  if (digest) dl.vouch(files, *digest);
  return base::ok_status();
}

base::async::Task<base::Result<FetchedFile>> copy_out_bundled(Engine& engine, const FetchJob& job,
                                                              const Manifest& manifest, const Paths& paths) {
  const Artifact& art = job.artifact;
  const std::string& file = art.file;
  base::FileOps& files = engine.env.files();
  const std::shared_ptr<ByteCounters> counters = job.counters;
  if (const auto* overlay = engine.payload.overlay()) {
    const auto it = overlay->table.find(file);
    // An overlay, once present, is the sole source: a file it lacks is an error, and the payload
    // folder is not tried.
    if (it == overlay->table.end()) co_return base::err(base::ErrCode::not_found, file + " is not embedded");
    const OverlayEntry entry = it->second;
    auto digest = digest_to_check(art, entry);
    if (!digest) co_return digest.failure();
    const std::optional<std::string> sha = std::move(*digest);
    // The channel and the file name each go through join_under, and a failure of either ends the
    // fetch before a file is touched.
    auto channel_dir = join_under(paths.cache, manifest.platform.channel);
    if (!channel_dir) co_return channel_dir.failure();
    auto dest = join_under(*channel_dir + "/unpacked", file);
    if (!dest) co_return dest.failure();
    counters->total = entry.len;
    // The length is the cheap first test: a copy of another length is not hashed but goes straight
    // to the new copy below.
    if (auto info = files.stat(*dest); info && info->size == entry.len) {
      // An earlier copy is reused only once it is known to be right; a wrong one is made again.
      auto check = [&files, dl = Download(*dest), art, sha, counters]() -> base::Result<base::Result<bool>> {
        auto wrong = dl.check(files, sha, checked_at_every_use(art.method), {&counters->verified, &counters->cancel});
        if (!wrong) return base::Result<base::Result<bool>>(wrong.failure());
        if (*wrong) dl.remove_all(files);
        // `check` answers whether the copy is wrong, so the value is turned round: true from this
        // task means that the copy can be reused.
        return base::Result<base::Result<bool>>(base::Result<bool>(!*wrong));
      };
      auto checked = co_await engine.runtime.blocking(std::move(check));
      if (!checked) co_return base::err(checked.code(), "unpack task: " + checked.error());
      // A check that could not be completed ends the fetch; a copy found wrong falls through and
      // is made again.
      if (!*checked) co_return checked->failure();
      if (**checked) {
        counters->done = entry.len;
        co_return FetchedFile{*dest, true};
      }
    }
    // The outer result is the blocking task's own; the inner one the copy's.
    auto copy = [&env = engine.env, exe = overlay->exe, path = *dest, entry, counters,
                 sha]() -> base::Result<base::Status> {
      return base::Result<base::Status>(unpack_payload_entry(env, exe, path, entry.offset, entry.len, *counters, sha));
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
  // A link inside the payload folder may point at another of its files, never out of it: the
  // folder's files are handed on (copied, placed with other modes), an outside file is not ours.
  if (folder) {
    // Both paths are made canonical, because a link in the folder's own path would otherwise make
    // its files look like outsiders.
    const auto real = files.canonical(*path);
    const auto root = files.canonical(folder->path);
    if (!real || !root) co_return base::err(real ? root.code() : real.code(), *path + ": " + (real ? root.error() : real.error()));
    // The closing slash keeps a sibling out: with the root /p, /p/a passes and /p2/a does not.
    const std::string inside = root->string() + "/";
    if (!real->string().starts_with(inside)) {
      co_return base::err(base::ErrCode::permission, *path + ": leads out of the payload folder");
    }
  }
  counters->total = info->size;
  // The manifest's digest is the only one used for a folder file; without it the file is handed on
  // unhashed.
  if (art.sha256) {
    auto hash = [&files, p = *path, counters]() -> base::Result<base::Result<std::string>> {
      counters->verified = 0;
      return base::Result<base::Result<std::string>>(hash_file(files, p, HashProgress{&counters->verified, &counters->cancel}));
    };
    auto hashed = co_await engine.runtime.blocking(std::move(hash));
    if (!hashed) co_return base::err(hashed.code(), "hash task: " + hashed.error());
    if (!*hashed) co_return hashed->failure();
    if (!digest_matches(*art.sha256, **hashed)) co_return checksum_mismatch(file_name(*path), *art.sha256, **hashed);
  }
  // Nothing is copied here, so `done` jumps to the total once the file is accepted.
  counters->done = info->size;
  co_return FetchedFile{*path, false};
}

}  // namespace installer
