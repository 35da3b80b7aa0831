/*
 * Keeps the files around one download target: the .part being filled, the records that belong to
 * it, and the .ok with the digest of a verified target. A transfer begins with start_segmented()
 * or start_stream(), which share the .part but use different records, and ends in publish_part();
 * replace_target() writes the target from a fill function instead. The .ok is removed before the
 * target changes and written after the new bytes are in place, so an interruption cannot leave an
 * old digest vouching for new content.
 */
#include "installer/src/paths/download.h"

#include <filesystem>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/text/strings.h"
#include "installer/src/paths/validator.h"

namespace installer {
namespace {

// A bare file name has no parent, so "." stands in and sync_dir() gets a real folder.
std::filesystem::path folder_of(const std::string& path) {
  const std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

// The code is kept, so callers can still tell a full disk or a cancel from other failures.
base::Err with_context(const std::string& context, const base::Err& e) {
  return base::err(e.code, context + ": " + e.message);
}

}  // namespace

// Reads in pieces of kHashChunk, so memory use does not grow with the file. The cancel flag is
// looked at after opening and after each piece, so a cancel waits for one read at most.
base::Result<std::string> hash_file(base::FileOps& files, const std::string& path, HashProgress progress) {
  const auto cancelled = [&] { return progress.cancel && progress.cancel->load(); };
  auto in = files.open_readable(path);
  if (!in) return base::err(in.code(), "open " + path + ": " + in.error());
  if (cancelled()) return base::err(base::ErrCode::cancelled, "cancelled");
  std::vector<char> buf(kHashChunk);
  base::crypto::Sha256 hash;
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) return base::err(n.code(), "read: " + n.error());
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
    // Only adds; check() sets the counter to zero beforehand.
    if (progress.verified) *progress.verified += *n;
    if (cancelled()) return base::err(base::ErrCode::cancelled, "cancelled");
  }
  return hash.finish_hex();
}

// Only the expected text is trimmed, and letter case is ignored: " AB12 " matches "ab12".
bool digest_matches(std::string_view expected, std::string_view digest) {
  const std::string_view trimmed = base::trim_unicode(expected);
  return trimmed.size() == digest.size() && base::iequals_ascii(trimmed, digest);
}

base::Err naming_full_folder(base::Err e, std::string_view folder) {
  if (e.code == base::ErrCode::no_space) e.message += " — the disk that holds " + std::string(folder) + " is full";
  return e;
}

// Compared exactly: "msi" gives true, "MSI" and "store" give false.
bool checked_at_every_use(std::string_view method) {
  for (std::string_view m : {"pkg", "deb", "dmg", "exe", "msi", "nsis", "appimage"}) {
    if (method == m) return true;
  }
  return false;
}

// Never hashes: it trusts the .ok, whose text must equal the wanted digest, so an .ok written for
// another digest counts as absent. With no digest given, a regular file of the right size is
// enough.
bool Download::present(base::FileOps& files, const std::optional<std::uint64_t>& size,
                       const std::optional<std::string>& sha256) const {
  const auto info = files.stat(target_);
  if (!info || info->kind != base::FileInfo::Kind::regular) return false;
  if (size && info->size != *size) return false;
  if (!sha256) return true;
  const auto sidecar = files.read_file(ok(), 4096);
  if (!sidecar) return false;
  return base::iequals_ascii(base::trim_unicode(*sidecar), base::trim_unicode(*sha256));
}

base::Status Download::start_segmented(base::FileOps& files, std::string_view record_json, std::uint64_t size) const {
  // The old .part goes before the new record comes: its bytes belong to no record from now on.
  if (auto s = files.remove(part()); !s && s.code() != base::ErrCode::not_found) {
    return with_context("create " + part(), s.failure());
  }
  (void)files.remove(stream_record());
  if (auto s = base::replace_file(files, record(), record_json, record_side()); !s) {
    return with_context("create " + record(), s.failure());
  }
  auto f = files.open_writable(part(), base::WriteMode::truncate, 0666);
  if (!f) return with_context("create " + part(), f.failure());
  // The .part has its full size from the start, so its length says nothing about how much has
  // arrived.
  if (auto s = (*f)->set_length(size); !s) return with_context("preallocate " + part(), s.failure());
  if (auto s = (*f)->close(); !s) return with_context("preallocate " + part(), s.failure());
  return base::ok_status();
}

base::Status Download::save_record(base::FileOps& files, std::string_view record_json) const {
  // Opens without truncating, since the bytes received so far must stay.
  auto f = files.open_writable(part(), base::WriteMode::existing, 0666);
  if (!f) return f.failure();
  // The bytes reach the disk before the record that counts on them; the other way round, a power
  // loss could leave a record of data that was never written.
  if (auto s = (*f)->sync(); !s) return s;
  (void)(*f)->close();
  if (auto s = base::replace_file(files, record(), record_json, record_side()); !s) return s.failure();
  return base::ok_status();
}

// Clears both kinds of transfer and ignores failures; the target and its .ok are not touched.
void Download::drop_transfer(base::FileOps& files) const {
  (void)files.remove(part());
  for (const std::string& p : {record(), record_side(), stream_record(), stream_record_side()}) (void)files.remove(p);
}

base::Result<std::unique_ptr<base::WritableFile>> Download::start_stream(base::FileOps& files,
                                                                         const std::optional<std::string>& validator) const {
  // The old validator must be gone for good before the .part is emptied, hence the folder sync.
  // Otherwise a crash could leave it beside bytes of a different download.
  if (const base::Status removed = files.remove(stream_record()); removed) {
    if (auto s = files.sync_dir(folder_of(target_)); !s) return with_context("create " + part(), s.failure());
  } else if (removed.code() != base::ErrCode::not_found) {
    return with_context("create " + part(), removed.failure());
  }
  auto f = files.open_writable(part(), base::WriteMode::truncate, 0666);
  if (!f) return with_context("create " + part(), f.failure());
  // Written only once the emptied .part is synced. A failure here does not stop the stream; it
  // only leaves no validator to continue with.
  if (validator && is_validator_text(*validator) && (*f)->sync()) {
    (void)base::replace_file(files, stream_record(), *validator, stream_record_side());
  }
  return std::move(*f);
}

std::optional<std::string> Download::stream_validator(base::FileOps& files) const {
  // One byte beyond the limit is asked for, so an overlong record is not cut down to a text of
  // just the allowed length.
  auto text = files.read_file(stream_record(), kMaxValidator + 1);
  if (!text || !is_validator_text(*text)) return std::nullopt;
  return std::move(*text);
}

// The folder sync makes the removal last before a caller changes the target. A missing .ok is
// success; other failures must stop the caller.
base::Status Download::unvouch(base::FileOps& files) const {
  const base::Status removed = files.remove(ok());
  if (removed) return files.sync_dir(folder_of(target_));
  if (removed.code() == base::ErrCode::not_found) return base::ok_status();
  return removed;
}

// Three outcomes: none when the digest matches or none was given, the digest actually found when
// it differs, and a failure when reading failed or was cancelled. With every_use the .ok is no
// shortcut and the file is hashed again.
base::Result<std::optional<std::string>> Download::check(base::FileOps& files, const std::optional<std::string>& sha256,
                                                         bool every_use, HashProgress progress) const {
  if (!sha256) return std::optional<std::string>();
  if (!every_use && present(files, std::nullopt, sha256)) return std::optional<std::string>();
  if (progress.verified) *progress.verified = 0;
  auto digest = hash_file(files, target_, progress);
  if (!digest) return digest.failure();
  if (!digest_matches(*sha256, *digest)) return std::optional<std::string>(*digest);
  // The .ok is rewritten only when it is missing or differs, so repeated checks leave a good one
  // alone.
  if (!present(files, std::nullopt, sha256)) vouch(files, *digest);
  return std::optional<std::string>();
}

// The result is dropped because a missing .ok only costs another hash at the next check().
void Download::vouch(base::FileOps& files, const std::string& digest) const {
  (void)base::replace_file(files, ok(), digest, ok_side());
}

base::Status Download::publish_part(base::FileOps& files, const std::optional<std::string>& digest) const {
  if (auto s = unvouch(files); !s) return with_context("finalize " + target_, s.failure());
  // On failure the records are still there, as they go only after the target is in place.
  if (auto s = base::publish_file(files, part(), target_); !s) return with_context("finalize " + target_, s.failure());
  if (digest) vouch(files, *digest);
  (void)files.remove(record());
  (void)files.remove(stream_record());
  return base::ok_status();
}

base::Status Download::replace_target(base::FileOps& files, const base::FillFile& fill,
                                      const std::optional<std::string>& digest) const {
  if (auto s = unvouch(files); !s) return s;
  base::ReplaceMode mode;
  mode.create = 0666;
  if (auto s = base::replace_file(files, target_, fill, unpacking(), mode); !s) return s.failure();
  // Without a digest the target stays without an .ok, and present() with a digest then says false.
  if (digest) vouch(files, *digest);
  return base::ok_status();
}

void Download::remove_all(base::FileOps& files) const {
  // An .ok left without its target vouches for nothing; it goes last.
  for (const std::string& p :
       {target_, part(), record(), record_side(), stream_record(), stream_record_side(), unpacking(), ok_side(), ok()}) {
    (void)files.remove(p);
  }
}

// Unlike unvouch(), it neither syncs the folder nor reports a failure, so a change of the target
// must not rely on it.
void Download::forget(base::FileOps& files) const { (void)files.remove(ok()); }

}  // namespace installer
