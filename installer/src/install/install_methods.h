#pragma once
// Putting a fetched artifact into use by its `method`: mount a disk image and copy the app bundle
// out of it, hand a package to the system's installer, unpack an archive, place a model file, copy
// an app image, run a Windows installer; or install a batch of Debian packages through the
// administrator helper. Every program runs through the command runner; notes go to ctx.log.
//
// The coroutines run on the install run's task and suspend it while a program runs; file work
// (folders, renames, copies, removals, hashing) runs on the run time's blocking pool. One artifact
// is installed at a time: the disk image's mount point and the write-test file carry only the
// process id. Arguments passed by reference must outlive the awaited call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/fs/file_ops.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/install/install_ctx.h"

namespace installer {

// Installs the file at `path` as `job`'s artifact says. Success texts: "Installed", "Package
// installed", "Unpacked", "Ready"; failures as the method gives them ("unknown install method
// '<m>'" for a method nobody knows). `counters.verified` follows the copies of "store" and
// "appimage". `own_copy`: the file is the installer's own copy and may be moved.
base::async::Task<base::Result<std::string>> install_artifact(std::string path, const FetchJob& job,
                                                              const InstallCtx& ctx,
                                                              std::shared_ptr<ByteCounters> counters, bool own_copy);

// Installs Debian package files (absolute paths of ".deb" files, else refused) as one apt-get
// run through the administrator helper. The counters do not move: the helper reports no progress.
base::async::Task<base::Status> install_deb_batch(std::vector<std::string> paths, const InstallCtx& ctx,
                                                  std::shared_ptr<ByteCounters> counters);

// Copies `src` to `dest` through "<dest>.part" in 4 MiB pieces, counting `verified` up from 0,
// then puts it in place by the durable replace (synced, renamed, folder synced). Blocks; run it
// through join_blocking. Failures: "mkdir <parent>: <why>", "open <src>: <why>", "create <part>:
// <why>", "read: <why>", "write <part>: <why>", "finalize <dest>: <why>"; a failed copy removes
// its .part (a disk it filled is given back).
base::Status copy_payload_file(base::FileOps& files, const std::string& src, const std::string& dest,
                               ByteCounters& counters);

// copy_payload_file on the blocking pool; "copy task: <why>" when the pool could not run it.
base::async::Task<base::Status> join_blocking(const InstallCtx& ctx, std::string src, std::string dest,
                                              std::shared_ptr<ByteCounters> counters);

// Some argument is MSIINSTALLPERUSER=1, letters in any case.
bool is_per_user_msi(const std::vector<std::string>& args);

// The AppleScript that asks the running app `app_name` to quit, the name escaped for the
// script's string syntax.
std::string quit_script(std::string_view app_name);

}  // namespace installer
