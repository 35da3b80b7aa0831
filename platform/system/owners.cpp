#include "platform/system/owners.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::size_t lookup_buffer_size() {
  const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

}  // namespace

std::optional<std::string> owner_names(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::vector<char> buf(lookup_buffer_size());
  passwd pw{};
  passwd* pw_found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pw_found) != 0 || !pw_found) return std::nullopt;
  std::string out = pw.pw_name;
  group gr{};
  group* gr_found = nullptr;
  std::vector<char> gbuf(lookup_buffer_size());
  if (::getgrgid_r(st.st_gid, &gr, gbuf.data(), gbuf.size(), &gr_found) != 0 || !gr_found) return std::nullopt;
  out += ":";
  out += gr.gr_name;
  return out;
}

}  // namespace platform
