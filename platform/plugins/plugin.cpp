#include "platform/plugins/plugin.h"

#include <dlfcn.h>

namespace platform {

std::filesystem::path plugin_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "PlugIns";
}

void* load_plugin_entry(const std::string& file, const char* entry, std::string* error) {
  const auto path = plugin_dir() / file;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (error) *error = "cannot load " + path.string() + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  void* e = ::dlsym(handle, entry);
  if (!e && error) *error = path.string() + " has no entry point " + entry;
  return e;
}

}  // namespace platform
