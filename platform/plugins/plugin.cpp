/*
 * Loads a module with dlopen and returns the address of its named entry point, either from the
 * plug-in folder or from bytes held in memory. Carried bytes first go into a memory file opened
 * through /proc; if that file cannot be made or reached, they go to a temporary folder. Both ways
 * end in open_and_find(), and module handles are not closed, so a returned entry stays valid.
 */
#include "platform/plugins/plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fs/write_all.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels that forbid running memory files unless asked (6.3 and later)
#endif

namespace platform {
namespace {

void* open_and_find(const std::string& path, const std::string& shown, const char* entry, std::string* error) {
  // RTLD_NOW makes a missing function fail here with a message instead of later in a call;
  // RTLD_LOCAL keeps the module's symbols from being used by libraries loaded after it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (error) *error = "cannot load " + shown + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  void* e = ::dlsym(handle, entry);
  if (!e && error) *error = shown + " has no entry point " + entry;
  return e;
}

std::string_view bytes_of(CarriedModule m) {
  return {reinterpret_cast<const char*>(m.begin), static_cast<std::size_t>(m.end - m.begin)};
}

// An anonymous memory file holding the module, sealed against change; -1 when none can be made.
int carried_memory_file(const std::string& name, CarriedModule bytes) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // Older kernels refuse the unknown MFD_EXEC flag with EINVAL, so the second try leaves it out.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The bytes go in before the seals, since F_SEAL_WRITE would refuse them afterwards.
  if (base::write_all(fd, bytes_of(bytes)) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace

std::filesystem::path plugin_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "PlugIns";
}

void* load_plugin_entry(const std::string& file, const char* entry, std::string* error) {
  const auto path = plugin_dir() / file;
  return open_and_find(path.string(), path.string(), entry, error);
}

void* load_carried_plugin_entry(const std::string& file, CarriedModule bytes, const char* entry,
                                std::string* error) {
  const std::string shown = "the " + file + " carried in the executable";
  if (const int fd = carried_memory_file(file, bytes); fd >= 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Without /proc the descriptor has no path to give dlopen, so the folder copy is used. Once
    // the path can be read, a failed load is final and does not fall back.
    if (::access(path.c_str(), R_OK) == 0) {
      void* e = open_and_find(path, shown, entry, error);
      ::close(fd);  // the loaded module keeps its own mapping
      return e;
    }
    ::close(fd);
  }
  // No memory file (or no /proc): a copy in a folder only this user can reach, gone once loaded.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qb-module-XXXXXX";
  // mkdtemp replaces the six X characters in dir itself, so the lines below use the real name.
  if (!::mkdtemp(dir.data())) {
    if (error) *error = "cannot load " + shown + ": no place for it: " + std::strerror(errno);
    return nullptr;
  }
  const std::string path = dir + "/" + file;
  void* e = nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  const int failed = fd < 0 ? errno : base::write_all(fd, bytes_of(bytes));
  if (failed != 0) {
    if (error) *error = "cannot load " + shown + ": cannot write " + path + ": " + std::strerror(failed);
  } else {
    e = open_and_find(path, shown, entry, error);
  }
  // The steps from here on run after success and failure alike; a loaded module's mapping survives
  // the unlink.
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return e;
}

}  // namespace platform
