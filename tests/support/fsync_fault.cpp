/*
 * Defines fsync itself, so the executable's calls land here and are failed with EIO or handed on.
 * The switch and the count are process-wide: FolderSyncFailure zeroes the count, then turns
 * failures on, and its destructor turns them off. Keep one object alive at a time, since two would
 * share both.
 */
#include "tests/support/fsync_fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <atomic>

namespace {
std::atomic<bool> g_fail_folders{false};
std::atomic<int> g_failed{0};
}  // namespace

// Every fsync of the test executable comes here; files pass to libc's.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  // RTLD_NEXT looks past this definition; an ordinary lookup could find this function again and
  // recurse.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (g_fail_folders.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    g_failed.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return real(fd);
}

namespace testsupport {

FolderSyncFailure::FolderSyncFailure() {
  g_failed.store(0);
  g_fail_folders.store(true);
}

FolderSyncFailure::~FolderSyncFailure() { g_fail_folders.store(false); }

int FolderSyncFailure::failed() const { return g_failed.load(); }

}  // namespace testsupport
