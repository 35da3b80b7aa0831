/*
 * Takes the lock without blocking and, when it is held elsewhere, turns the holder's note into the
 * error text. Each process offers its own id as the note, which pid_of reads back in the process
 * that finds the lock taken. The lock lives as long as the returned object, so the caller has to
 * keep it for the whole install.
 */
#include "installer/src/paths/install_lock.h"

#include <chrono>

#include "base/text/strings.h"

namespace installer {
namespace {

using namespace std::chrono_literals;

// A holder names itself right after it takes the lock; this covers the moment in between.
constexpr int kNoteReads = 20;
constexpr auto kNoteReadPause = 10ms;

// The trim drops the newline that ends a note: "4711\n" gives 4711. An empty or half-written note
// that is no number gives nothing, which makes the caller read again. The upper bound keeps the
// cast to int positive.
std::optional<int> pid_of(const std::string& note) {
  const auto id = base::parse_u64_decimal(base::trim_unicode(note));
  if (!id || *id == 0 || *id > 0x7FFFFFFFull) return std::nullopt;
  return static_cast<int>(*id);
}

}  // namespace

std::string install_lock_path(const Paths& paths) { return paths.cache + "/install.lock"; }

std::string tool_links_dir(const Paths& paths) { return paths.cache + "/tools"; }

std::string another_setup_text(std::optional<int> pid) {
  const std::string who = pid ? " (process " + std::to_string(*pid) + ")" : "";
  return "Another Quellbrook Setup is running" + who + "; wait for it to finish or close it.";
}

base::Result<std::unique_ptr<base::FileLock>> take_install_lock(platform::Env& env, const Paths& paths) {
  const std::string path = install_lock_path(paths);
  const auto cant = [&path](const base::Err& e) { return base::err(e.code, "the install lock " + path + ": " + e.message); };
  if (auto made = env.files().create_dirs(paths.cache, 0777); !made) return cant(made.failure());
  const std::string note = std::to_string(env.process_id()) + "\n";
  std::optional<int> holder;
  for (int read = 0; read < kNoteReads; ++read) {
    auto tried = env.files().try_lock_file(path, note, 0644);
    // A failure here means the file could not be made or locked; a lock held by another comes back
    // as success with an empty `lock`.
    if (!tried) return cant(tried.failure());
    if (tried->lock) return std::move(tried->lock);
    if ((holder = pid_of(tried->holder_note))) break;
    // Each round tries the lock again, so a holder that lets go in the meantime leaves it to this
    // process.
    env.clock()->sleep_for(kNoteReadPause);
  }
  return base::err(base::ErrCode::busy, another_setup_text(holder));
}

}  // namespace installer
