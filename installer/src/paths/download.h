#pragma once
// One file on its way into the installer's cache: its target T and the side files beside it,
// named here and nowhere else:
//   T.part       the bytes of a transfer in progress
//   T.part.json  the resume record of a segmented transfer (seg_state.h), through T.part.json.tmp
//   T.part.validator  the server's validator (validator.h) of the version a single stream's .part
//                holds, through T.part.validator.tmp; a .part without it is of no known version
//   T.ok         the verified SHA-256 (64 lower-case hex digits), through T.ok.tmp
//   T.unpacking  the copy of a payload entry in progress
// A Download is the only writer of these files, and writes them in an order that keeps "a side
// file says so" => "the bytes are so" true at every instant, a kill -9 included:
//   - a record is only replaced after the .part is synced, and a new plan's record (all zero) is
//     on disk before its .part is laid out, so a .part without a record is always a plain
//     stream's prefix, never a preallocated file of zeros;
//   - a stream's validator goes before its .part is emptied and comes back only once the empty
//     .part is synced, so it never names a version other than the one of every byte held;
//   - an .ok is removed (durably) before new bytes take the target's name, and written only
//     after they are synced and in place.
// Each suffix is appended to the whole path, so the file's own extension stays.
//
// Blocking file steps on the calling thread (run them on the blocking pool); every call is safe
// from any thread, but two Downloads of one target must not run at once (the fetch holds a lock
// per target).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/durable_replace.h"
#include "base/fs/file_ops.h"
#include "base/result.h"

namespace installer {

inline constexpr std::size_t kHashChunk = 4 * 1024 * 1024;

// Where hashing reports: bytes read so far, and a stop request seen before the first chunk and
// after each.
struct HashProgress {
  std::atomic<std::uint64_t>* verified = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// The SHA-256 of the file at `path` as 64 lower-case hex digits, read 4 MiB at a time into one
// buffer. Failures: "open {path}: {why}", "read: {why}", "cancelled". The one hash loop of the
// installer's files.
base::Result<std::string> hash_file(base::FileOps& files, const std::string& path, HashProgress progress);

// Whether `digest` (64 lower-case hex digits) is the manifest's `expected`: blanks around it and
// letter case not counted.
bool digest_matches(std::string_view expected, std::string_view digest);

// Artifacts that run or install with administrator rights (pkg, deb, dmg, exe, msi, nsis,
// appimage): a copy kept from earlier is hashed again at every use instead of being taken on its
// .ok alone.
bool checked_at_every_use(std::string_view method);

// A full disk (ErrCode::no_space) names the folder the files were going to, so the user knows
// which disk to clear: " — the disk that holds {folder} is full".
base::Err naming_full_folder(base::Err e, std::string_view folder);

class Download {
 public:
  explicit Download(std::string target) : target_(std::move(target)) {}

  const std::string& target() const { return target_; }
  std::string part() const { return target_ + ".part"; }
  std::string record() const { return target_ + ".part.json"; }
  std::string record_side() const { return target_ + ".part.json.tmp"; }
  std::string stream_record() const { return target_ + ".part.validator"; }
  std::string stream_record_side() const { return target_ + ".part.validator.tmp"; }
  std::string ok() const { return target_ + ".ok"; }
  std::string ok_side() const { return target_ + ".ok.tmp"; }
  std::string unpacking() const { return target_ + ".unpacking"; }

  // The target is a finished, verified file: readable, of `size` when one is given, and, when a
  // SHA-256 is given, with an .ok holding it.
  bool present(base::FileOps& files, const std::optional<std::uint64_t>& size,
               const std::optional<std::string>& sha256) const;

  // A new plan of a segmented transfer: the old .part goes, the record `record_json` (nothing
  // done yet) is written durably, then the .part is created and laid out at `size` bytes (sparse).
  // Failures: "create {record}: {why}", "create {part}: {why}", "preallocate {part}: {why}".
  base::Status start_segmented(base::FileOps& files, std::string_view record_json, std::uint64_t size) const;
  // The record replaced by `record_json` once the .part's bytes it counts are synced. Failures
  // are returned for the caller to drop (the record on disk stays as it was).
  base::Status save_record(base::FileOps& files, std::string_view record_json) const;
  // The record and the .part go, the .part first (a .part must never outlive... see above).
  void drop_transfer(base::FileOps& files) const;

  // A single stream starting over: the old validator removed (durably), the .part created or
  // emptied (mode 0666 before the umask) and synced, then `validator` (when the answer gave one)
  // written durably as the version of what follows. The open .part, or "create {part}: {why}"
  // (also when the old validator cannot be removed). A validator that cannot be written is passed
  // over: the .part is then of no known version.
  base::Result<std::unique_ptr<base::WritableFile>> start_stream(base::FileOps& files,
                                                                 const std::optional<std::string>& validator) const;
  // The version a single stream's .part holds; nothing when no usable validator is recorded.
  std::optional<std::string> stream_validator(base::FileOps& files) const;

  // The finished .part becomes the target: any .ok removed (and the folder synced), the .part
  // synced and renamed into place, the folder synced, then `digest` (when given) written to the
  // .ok through its side file, and the records removed. "finalize {target}: {why}" when the
  // .part cannot take the target's place; an .ok that cannot be written is passed over (the
  // file is then simply not known as verified).
  base::Status publish_part(base::FileOps& files, const std::optional<std::string>& digest) const;

  // The target written anew by `fill` through the .unpacking side file (mode 0666 before the
  // umask), in the same order as publish_part. A failure removes the side file and leaves an
  // older target as it was; the error is fill's or the file step's.
  base::Status replace_target(base::FileOps& files, const base::FillFile& fill,
                              const std::optional<std::string>& digest) const;

  // Whether the target is the file of `sha256` (none: it is): taken on its .ok, unless
  // `every_use` asks for a hash (checked_at_every_use) or the .ok does not say so; a hash that
  // matches writes the .ok. Nothing when it is right, else the digest it has instead.
  base::Result<std::optional<std::string>> check(base::FileOps& files, const std::optional<std::string>& sha256,
                                                 bool every_use, HashProgress progress) const;

  // The .ok of a target that was hashed and found right.
  void vouch(base::FileOps& files, const std::string& digest) const;

  // The target and every side file removed; missing ones passed over. Never fails.
  void remove_all(base::FileOps& files) const;
  // Only the .ok: the target was moved away.
  void forget(base::FileOps& files) const;

 private:
  base::Status unvouch(base::FileOps& files) const;
  std::string target_;
};

}  // namespace installer
