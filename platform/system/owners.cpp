/*
 * Translates file ownership between ids and names in both directions: owner_names goes from a
 * path's ids to text, owner_ids from text back to ids. Both use the reentrant _r lookups, whose
 * results point into a buffer the caller supplies, so each buffer must outlive the use of its
 * entry.
 */
#include "platform/system/owners.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

// sysconf answers -1 when the system names no size; 16384 bytes are used then.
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

namespace {

// Takes plain decimal digits only, no sign or blank. Ten digits fit easily in 64 bits, so the sum
// cannot overflow before the range check; 4294967294 is the largest id accepted.
std::optional<unsigned> number(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= 0xFFFFFFFFull) return std::nullopt;  // -1 means "leave as it is" to fchown
  return static_cast<unsigned>(v);
}

}  // namespace

std::optional<base::FileOwner> owner_ids(std::string_view owner) {
  const auto colon = owner.find(':');
  const std::string_view user = owner.substr(0, colon);
  const std::optional<std::string_view> grp =
      colon == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(owner.substr(colon + 1));
  if (grp && grp->find(':') != std::string_view::npos) return std::nullopt;
  base::FileOwner out;
  std::optional<unsigned> login_group;
  if (!user.empty()) {
    std::vector<char> buf(lookup_buffer_size());
    passwd pw{};
    passwd* found = nullptr;
    const std::string name(user);
    // Names are tried before numbers, so a user actually called "1000" wins over user id 1000.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
      out.uid = pw.pw_uid;
      login_group = pw.pw_gid;
    } else if (auto id = number(user)) {
      out.uid = *id;
      if (::getpwuid_r(*id, &pw, buf.data(), buf.size(), &found) == 0 && found) login_group = pw.pw_gid;
    } else {
      return std::nullopt;
    }
  }
  if (grp) {
    // "alice:" takes the login group found above, "alice" leaves the group unset, and ":" alone is
    // refused.
    if (grp->empty()) {
      if (user.empty()) return std::nullopt;
      out.gid = login_group;
    } else {
      std::vector<char> buf(lookup_buffer_size());
      group gr{};
      group* found = nullptr;
      const std::string name(*grp);
      if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) {
        out.gid = gr.gr_gid;
      } else if (auto id = number(*grp)) {
        out.gid = *id;
      } else {
        return std::nullopt;
      }
    }
  }
  // An empty text skips both parts above and ends here with neither id.
  if (!out.uid && !out.gid) return std::nullopt;
  return out;
}

unsigned real_user_id() { return ::getuid(); }

}  // namespace platform
