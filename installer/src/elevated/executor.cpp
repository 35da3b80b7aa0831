#include "installer/src/elevated/executor.h"

#include "installer/src/elevated/apt_status.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/fs/durable_replace.h"
#include "base/fs/held_file.h"
#include "base/keystore/key_table.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/elevated/task_files.h"
#include "installer/src/keys/sealed_store.h"
#include "installer/src/programs/owner.h"
#include "installer/src/programs/program_runner.h"
#include "platform/system/owners.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

int exit_code(const base::ProcessOutput& out) { return out.term_signal != 0 ? -1 : out.status; }

// A variable that counts as set: present with valid UTF-8 (also when empty).
std::optional<std::string> env_text(platform::Env& env, std::string_view name) {
  auto v = env.env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

base::Status run_op(platform::Env& env, const Op::Run& op, HelperStreams streams) {
  if (op.argv.empty()) return base::err(base::ErrCode::invalid, "empty command");
  base::ProcessRequest req;
  req.argv = op.argv;
  req.time_limit = kCommandTimeLimit;
  if (streams == HelperStreams::serve) {
    req.stdin_mode = base::Stdio::null;
    req.stdout_mode = base::Stdio::to_stderr;
  } else {
    req.stdin_mode = base::Stdio::inherit;
    req.stdout_mode = base::Stdio::inherit;
  }
  req.stderr_mode = base::Stdio::inherit;
  auto ran = env.run_program(req);
  if (!ran) {
    if (ran.code() == base::ErrCode::timeout) return ran.failure();  // names the program already
    return base::err(ran.code(), op.argv.front() + ": " + ran.error());
  }
  if (exit_code(*ran) != 0) {
    return base::err(op.argv.front() + " exited with " + std::to_string(exit_code(*ran)));
  }
  return base::ok_status();
}

// Reads apt-get's standard output line by line as it comes, handing status lines to the sink and
// remembering the last other line that is not blank.
class AptOutput {
 public:
  explicit AptOutput(const ProgressSink& progress) : progress_(progress) {}

  void feed(std::string_view bytes) {
    if (stopped_) return;
    partial_.append(bytes);
    std::size_t start = 0;
    for (auto nl = partial_.find('\n', start); nl != std::string::npos; nl = partial_.find('\n', start)) {
      line(std::string_view(partial_).substr(start, nl - start));
      start = nl + 1;
      if (stopped_) break;
    }
    partial_.erase(0, start);
  }
  // The last line counts without its line feed too.
  void finish() {
    if (!stopped_ && !partial_.empty()) line(partial_);
    partial_.clear();
  }
  const std::string& last_line() const { return last_; }

 private:
  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Output that is not text ends the reading there.
    if (!base::is_valid_utf8(text)) {
      stopped_ = true;
      return;
    }
    if (text.starts_with("pmstatus:")) {
      if (auto value = apt_progress(text)) progress_(*value);
      return;
    }
    if (!base::trim_unicode(text).empty()) last_ = std::string(text);
  }

  const ProgressSink& progress_;
  std::string partial_;
  std::string last_;
  bool stopped_ = false;
};

// The last line of `text` that is not blank, without its line end.
std::string last_non_blank_line(std::string_view text) {
  std::string found;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::trim_unicode(line).empty()) found = std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return found;
}

base::Status apt_op(platform::Env& env, const Op::Apt& op, const ProgressSink& progress) {
  base::ProcessRequest req;
  req.argv = {"apt-get", "install", "-y", "--allow-downgrades", "-o", "APT::Status-Fd=1", "-o", "Dpkg::Use-Pty=0"};
  req.argv.insert(req.argv.end(), op.debs.begin(), op.debs.end());
  req.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  req.time_limit = kCommandTimeLimit;
  AptOutput output(progress);
  req.on_out = [&output](std::string_view bytes) { output.feed(bytes); };
  auto ran = env.run_program(req);
  if (!ran) {
    if (ran.code() == base::ErrCode::timeout) return ran.failure();
    return base::err(ran.code(), "apt-get: " + ran.error());
  }
  output.finish();
  if (exit_code(*ran) == 0) return base::ok_status();
  // Error output that is not text is left out, as if it were empty.
  std::string detail = base::is_valid_utf8(ran->err) ? last_non_blank_line(ran->err) : std::string();
  if (detail.empty()) detail = output.last_line();
  return base::err("apt-get exited with " + std::to_string(exit_code(*ran)) + ": " + detail);
}

// Who placed files go to: the owner the operation names, else the user who asked for the helper.
std::optional<base::FileOwner> place_owner(platform::Env& env, const Op::Place& op) {
  std::optional<std::string> owner = op.owner;
  if (!owner) owner = env_text(env, "PKEXEC_UID");
  if (!owner) owner = env_text(env, "SUDO_USER");
  if (!owner || !is_valid_owner(*owner)) return std::nullopt;
  return platform::owner_ids(*owner);
}

// Hands a placed file over on its descriptor: owner (when one is known) and mode 0644. Tidying:
// failures are passed over.
void hand_over(base::HeldFile& file, const std::optional<base::FileOwner>& owner) {
  if (owner) (void)file.set_owner(*owner);
  (void)file.set_mode(0644);
}

// `src` and `dest` lie in folders a user may write, and the prompt gives time to swap them: every
// path is resolved without following a link anywhere on it (a folder on the way swapped for a
// link fails the step), the source is held open and taken only when it is the asking user's own
// file with one name (a hard link could be anybody's file), a move is checked to have moved that
// very file, and a copy is written from the held descriptor through a new side file.
base::Status place_op(platform::Env& env, const Op::Place& op) {
  base::FileOps& files = env.no_follow_files();
  const std::optional<base::FileOwner> owner = place_owner(env, op);
  TaskFiles taken(files, TaskUser{asking_user(env), std::nullopt}, owner);
  const auto copy_failed = [&op](const base::Err& e) { return base::err(e.code, "copy to " + op.dest + ": " + e.message); };
  // A source that is refused leaves everything as it was, no folder made.
  auto src = taken.hold(op.src, base::HeldKind::regular);
  if (!src) return copy_failed(src.failure());
  const fs::path dest(op.dest);
  if (dest.has_parent_path()) {
    if (auto s = files.create_dirs(dest.parent_path(), 0777); !s) {
      return base::err(s.code(), "mkdir " + dest.parent_path().string() + ": " + s.error());
    }
  }
  if (op.movable && files.rename(op.src, dest)) {
    auto moved = files.hold(dest, base::HeldKind::regular);
    if (moved && (*moved)->info().same_file((*src)->info())) {
      hand_over(**moved, owner);
      return base::ok_status();
    }
    // Something else was moved in its place: it goes, and the held file is copied.
    (void)files.remove(dest);
  }
  base::ReplaceMode mode;
  mode.exact = 0644;
  const base::FillFile copy = [&](base::WritableFile& out) { return base::copy_rest(**src, out, 1 << 20); };
  if (auto s = base::replace_file(taken, dest, copy, op.dest + ".part", mode); !s) return copy_failed(s.failure());
  return base::ok_status();
}

// The store folder lies in a folder a user may write: as for place, no link anywhere on a path is
// followed, an existing secret.key or keys.json is read only when it is the asking user's with one
// name, and the files are handed over on their descriptors. A store whose files stay the helper's
// (no owner to hand them to) may also hold files of the helper's own user.
base::Status keys_op(platform::Env& env, const Op::Keys& op) {
  base::FileOps& files = env.no_follow_files();
  const bool had_folder = files.stat(op.dir).ok();
  std::optional<base::FileOwner> owner;
  if (op.owner) {
    if (is_valid_owner(*op.owner)) owner = platform::owner_ids(*op.owner);
  } else if (auto folder = files.hold(op.dir, base::HeldKind::folder); folder && (*folder)->info().uid != 0) {
    // The folder's own owner, unless that is root (then the files stay the helper's).
    owner = base::FileOwner{(*folder)->info().uid, (*folder)->info().gid};
  }
  TaskUser user{asking_user(env), std::nullopt};
  if (!owner) user.also_uid = env.user_id();
  TaskFiles taken(files, user, owner);
  auto sealed = seal_keys(taken, op.dir, op.keys);
  if (!sealed) return sealed.failure();
  if (!owner) return base::ok_status();
  // keys.json, and a secret.key made now, went to the owner as they were made; a key file that was
  // there already goes on the descriptor it is checked on.
  if (auto key = taken.hold(base::keystore::key_file_path(op.dir), base::HeldKind::regular)) {
    (void)(*key)->set_owner(*owner);
  }
  // A store folder this helper made is private (0700): without its owner the app could not enter
  // it. Only the helper's own folder goes, never one a user put in its place meanwhile.
  if (!had_folder) {
    auto folder = files.hold(op.dir, base::HeldKind::folder);
    if (folder && (*folder)->info().uid == env.user_id()) (void)(*folder)->set_owner(*owner);
  }
  return base::ok_status();
}

}  // namespace

void discard_progress(const nlohmann::json&) {}

base::Status execute_elevated_task(platform::Env& env, Task task, const ProgressSink& progress,
                                   HelperStreams streams) {
  for (const Op& op : task.ops) {
    base::Status done = base::ok_status();
    if (const auto* run = std::get_if<Op::Run>(&op.v)) {
      done = run_op(env, *run, streams);
    } else if (const auto* apt = std::get_if<Op::Apt>(&op.v)) {
      done = apt_op(env, *apt, progress);
    } else if (const auto* place = std::get_if<Op::Place>(&op.v)) {
      done = place_op(env, *place);
    } else if (const auto* keys = std::get_if<Op::Keys>(&op.v)) {
      done = keys_op(env, *keys);
    }
    if (!done) return done;
  }
  return base::ok_status();
}

}  // namespace installer
