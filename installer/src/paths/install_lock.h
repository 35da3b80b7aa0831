#pragma once
// One install at a time per home and per sandbox: an advisory lock (flock) on a file in the
// installer's cache folder, which names the process that holds it. It is released when the
// holder lets go of it or ends, however it ends (kill -9 included); programs the holder starts do
// not keep it. Taken by installs before their first fetch, never by --list, --version, --help or
// the administrator helper.
#include <memory>
#include <optional>
#include <string>

#include "base/fs/file_ops.h"
#include "base/result.h"
#include "installer/src/paths/folders.h"
#include "platform/env/env.h"

namespace installer {

// <cache>/install.lock.
std::string install_lock_path(const Paths& paths);

// <cache>/tools: the links under the macOS tools' names (hdiutil, ditto, ...) that the install
// runs, which point at an installer file (platform/tools). Only the install that holds the lock
// points them, at its own file, and only while it holds it: another copy's file may be deleted.
std::string tool_links_dir(const Paths& paths);

// "Another Quellbrook Setup is running (process N); wait for it to finish or close it." (without
// the process when it is not known).
std::string another_setup_text(std::optional<int> pid);

// The lock for `paths`' home and sandbox, through env.files(); the cache folder is made when
// missing. Fails with another_setup_text (ErrCode::busy) when another open lock holds it (another
// process, or another engine of this one); with "the install lock <path>: <why>" when the file
// cannot be made or locked. Does not wait for the holder; may wait up to 200 ms of env's clock
// for a holder that has not named itself yet.
base::Result<std::unique_ptr<base::FileLock>> take_install_lock(platform::Env& env, const Paths& paths);

}  // namespace installer
