/*
 * Finds the carried files by reading the running executable backwards: trailer, then index, then a
 * bounds check of the entries. A sound overlay ends the search; otherwise the candidate folders
 * are tried in order, with the reason for any damage carried along. The resulting PayloadLocations
 * then answers lookups, from the in-memory table for an overlay and from the file system for a
 * folder.
 */
#include "installer/src/paths/payload_locations.h"

#include <cstring>
#include <filesystem>

#include "base/text/utf8.h"
#include "installer/src/paths/folders.h"

namespace installer {
namespace {

std::uint64_t little_endian_u64(std::string_view bytes) {
  std::uint64_t v = 0;
  // Starts at byte 7, the highest, so byte 0 ends up lowest: 00 01 followed by six zeros is 256.
  // `bytes` needs at least eight bytes. The cast to unsigned char keeps bytes from 0x80 up from
  // being sign-extended over the rest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

bool is_folder(platform::Env& env, const std::string& path) {
  const auto info = env.files().stat(path);
  return info && info->kind == base::FileInfo::Kind::directory;
}

}  // namespace

std::optional<std::uint64_t> overlay_index_length(std::string_view trailer, std::uint64_t file_size) {
  // Ruling out files under 16 bytes first keeps file_size - 16 below from wrapping. A file of 1000
  // bytes allows L from 1 to 984.
  if (trailer.size() != 16 || file_size < 16 || trailer.substr(8) != kOverlayMagic) return std::nullopt;
  const std::uint64_t len = little_endian_u64(trailer);
  if (len < 1 || len > kOverlayIndexMax || len > file_size - 16) return std::nullopt;
  return len;
}

OverlayRead read_payload_overlay(platform::Env& env, const std::string& exe) {
  const auto info = env.files().stat(exe);
  if (!info || info->kind != base::FileInfo::Kind::regular) return {};
  const std::uint64_t size = info->size;
  if (size < 16) return {};
  const auto trailer = env.files().read_range(exe, size - 16, 16);
  // Up to this point any failure counts as "no overlay" and leaves `damaged` empty, so an ordinary
  // executable is not reported as broken.
  if (!trailer || trailer->substr(8) != kOverlayMagic) return {};
  // From here on the file says it carries files: what stands in their way is damage.
  const auto damaged = [](std::string why) { return OverlayRead{std::nullopt, std::move(why)}; };
  const auto len = overlay_index_length(*trailer, size);
  if (!len) return damaged("its index length " + std::to_string(little_endian_u64(*trailer)) + " does not fit the file");
  // Cannot wrap, as the length was checked against size - 16. With size 1000 and L 200 the index
  // starts at 784, and the carried files must lie in [0, 784).
  const std::uint64_t index_at = size - 16 - *len;
  const auto index = env.files().read_range(exe, index_at, static_cast<std::size_t>(*len));
  if (!index) return damaged("reading its index: " + index.error());
  auto entries = read_overlay_index(*index);
  if (!entries) return damaged("its index: " + entries.error());
  for (const auto& e : *entries) {
    // Subtracting after the offset check avoids the sum offset + len, which could wrap for huge
    // values. With index_at 784, offset 700 and len 84 just fit; len 85 is refused. One bad entry
    // rejects the whole overlay.
    if (e.offset > index_at || e.len > index_at - e.offset) {
      return damaged(base::utf8_lossy(e.name) + " lies outside the file");
    }
  }
  return OverlayRead{PayloadLocations::Overlay{exe, overlay_table(std::move(*entries))}, std::nullopt};
}

std::string damaged_installer_text(std::string_view why) {
  return "the installer file is damaged (" + std::string(why) + "); download it again";
}

std::vector<std::string> payload_folder_candidates(platform::Env& env, const std::string& exe_dir,
                                                   std::string_view installer_name) {
  const std::string name(installer_name);
  const auto under = [&](std::string_view rest) {
    return exe_dir.empty() ? std::string(rest) : exe_dir + "/" + std::string(rest);
  };
  // The order is the priority. The four fixed places are added whatever the environment says, so
  // the list is never empty and locate_payload may take its front. An unknown exe_dir makes the
  // first three of them relative to the working directory.
  std::vector<std::string> out;
  if (auto dir = env_text(env, "CORVANTIS_PAYLOAD_DIR")) out.push_back(*dir);
  out.push_back(under("payload"));
  out.push_back(under("../Resources/payload"));
  out.push_back(under("../lib/" + name + "/payload"));
  if (auto appdir = env_text(env, "APPDIR")) out.push_back(*appdir + "/usr/lib/" + name + "/payload");
  out.push_back("/usr/lib/" + name + "/payload");
  return out;
}

PayloadLocations locate_payload(platform::Env& env, std::string_view installer_name) {
  const auto exe = env.executable_path();
  OverlayRead read;
  if (exe) {
    read = read_payload_overlay(env, exe->string());
    // A sound overlay wins over the folders, CORVANTIS_PAYLOAD_DIR included.
    if (read.overlay) return PayloadLocations{std::move(*read.overlay)};
  }
  const std::string exe_dir = exe ? base::utf8_lossy(exe->parent_path().string()) : std::string();
  const auto candidates = payload_folder_candidates(env, exe_dir, installer_name);
  for (const auto& c : candidates) {
    if (!is_folder(env, c)) continue;
    // If the path cannot be made canonical, the candidate is used as written, since it is known to
    // be a folder.
    auto canon = env.files().canonical(c);
    return PayloadLocations{PayloadLocations::Folder{canon ? base::utf8_lossy(canon->string()) : c}, read.damaged};
  }
  // No folder exists, yet callers still get a path to show; lookups in it find nothing while it
  // stays missing.
  return PayloadLocations{PayloadLocations::Folder{candidates.front()}, read.damaged};
}

std::string payload_text(const PayloadLocations& payload) {
  if (const auto* o = payload.overlay()) return base::utf8_lossy(o->exe);
  return base::utf8_lossy(payload.folder()->path);
}

std::optional<std::uint64_t> find_bundled_payload(platform::Env& env, const PayloadLocations& payload,
                                                  std::string_view file) {
  if (const auto* o = payload.overlay()) {
    // The name is a plain key here and touches no path, so join_under is needed for the folder
    // form alone.
    const auto it = o->table.find(std::string(file));
    if (it == o->table.end()) return std::nullopt;
    return it->second.len;
  }
  const auto path = join_under(payload.folder()->path, file);
  if (!path) return std::nullopt;
  const auto info = env.files().stat(*path);
  // A directory or other special file under that name does not count as carried. The size is what
  // the disk holds now, not a recorded one.
  if (!info || info->kind != base::FileInfo::Kind::regular) return std::nullopt;
  return info->size;
}

}  // namespace installer
