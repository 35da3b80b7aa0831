/*
 * Puts an ownership check and a handover between an operation and the file steps it uses. The
 * reading steps go through TaskFiles::hold, which first holds the file and then judges the held
 * file's own info with check_taken, so a path swapped afterwards changes nothing. New files are
 * wrapped so that closing them changes their owner. asking_user supplies the uid that callers put
 * into the check.
 */
#include "installer/src/elevated/task_files.h"

#include "base/text/strings.h"
#include "platform/system/owners.h"

namespace installer {
namespace {

// A file the operation made, going to its owner as it is closed: after it is written and synced,
// before anything renames or links it into place.
class HandedOverOnClose final : public base::ForwardingWritableFile {
 public:
  HandedOverOnClose(std::unique_ptr<base::WritableFile> file, base::FileOwner owner)
      : ForwardingWritableFile(std::move(file)), owner_(owner) {}
  // The owner can be set only while the descriptor is open. A failure there is dropped, and the
  // result is that of the close alone.
  base::Status close() override {
    (void)file_->set_owner(owner_);
    return file_->close();
  }

 private:
  base::FileOwner owner_;
};

}  // namespace

unsigned asking_user(platform::Env& env) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (auto v = env.env_var(name)) {
      // A value that does not parse or is too large is passed over, not reported: PKEXEC_UID
      // 4294967295 with SUDO_UID 1000 gives 1000. The excluded 0xFFFFFFFF is (uid_t)-1, which
      // chown takes as "leave unchanged" and not as a user.
      if (auto id = base::parse_u64_decimal(*v); id && *id < 0xFFFFFFFFull) return static_cast<unsigned>(*id);
    }
  }
  return platform::real_user_id();
}

base::Status check_taken(const std::filesystem::path& path, const base::HeldInfo& info, const TaskUser& user) {
  // Another name of the file may lie anywhere and belong to anybody.
  if (info.links != 1) {
    // A count of 0 ends here too: a file whose last name was removed while it was held.
    return base::err(base::ErrCode::permission,
                     path.string() + " is a file with " + std::to_string(info.links) + " names (a hard link)");
  }
  // With uid 1000 and also_uid 0, files of 1000 and of 0 pass and one of 1001 is refused; without
  // also_uid only those of 1000 pass.
  if (info.uid != user.uid && (!user.also_uid || info.uid != *user.also_uid)) {
    return base::err(base::ErrCode::permission, path.string() + " is owned by user " + std::to_string(info.uid) +
                                                    ", not by the user the task is for (" + std::to_string(user.uid) + ")");
  }
  return base::ok_status();
}

base::Result<std::unique_ptr<base::HeldFile>> TaskFiles::hold(const std::filesystem::path& path, base::HeldKind kind) {
  auto held = target_.hold(path, kind);
  // Folders skip the check: their link count is commonly above 1, as subfolders add to it, so
  // check_taken would refuse ordinary ones.
  if (!held || kind != base::HeldKind::regular) return held;
  if (auto s = check_taken(path, (*held)->info(), user_); !s) return s.failure();
  return held;
}

base::Result<std::string> TaskFiles::read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto held = hold(path, base::HeldKind::regular);
  if (!held) return held.failure();
  return base::read_to_end(**held, max_bytes);
}

base::Result<std::string> TaskFiles::read_range(const std::filesystem::path& path, std::uint64_t offset,
                                                std::size_t len) {
  auto held = hold(path, base::HeldKind::regular);
  if (!held) return held.failure();
  return base::read_exactly(**held, offset, len);
}

base::Result<std::unique_ptr<base::ReadableFile>> TaskFiles::open_readable(const std::filesystem::path& path) {
  auto held = hold(path, base::HeldKind::regular);
  if (!held) return held.failure();
  return std::unique_ptr<base::ReadableFile>(std::move(*held));
}

base::Result<std::unique_ptr<base::WritableFile>> TaskFiles::create_exclusive(const std::filesystem::path& path,
                                                                              unsigned mode) {
  auto made = target_.create_exclusive(path, mode);
  // With no owner to hand to, the file is returned unwrapped and keeps the owner it was created
  // with.
  if (!made || !hand_to_) return made;
  return std::unique_ptr<base::WritableFile>(new HandedOverOnClose(std::move(*made), *hand_to_));
}

}  // namespace installer
