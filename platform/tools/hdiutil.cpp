// hdiutil: attach, detach (eject) and create for the stand-in image format (archive.h).
//
// attach mounts a fresh tmpfs on the mount point, unpacks the image into it and remounts it
// read-only, where the process may mount (root with CAP_SYS_ADMIN); detach unmounts it. Where it
// may not (an ordinary user), attach unpacks into the empty mount point and leaves the hidden
// file ".corvantis-image" there, and detach empties the folder again; only a folder marked so is
// ever emptied.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/tools/archive.h"
#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTool = "hdiutil";
constexpr const char* kImageSource = "corvantis-image";  // the mount's source in mountinfo
constexpr const char* kMarkerName = ".corvantis-image";

int usage() {
  print_err(
      "Usage: hdiutil <verb> <options>\n"
      "  hdiutil attach [-nobrowse] [-readonly] [-noautoopen] [-noverify] [-quiet] -mountpoint <folder> <image>\n"
      "  hdiutil detach <mount point> [-force] [-quiet]\n"
      "  hdiutil create -srcfolder <folder> [-ov] [-volname <name>] [-format <format>] [-quiet] <image>\n");
  return 1;
}

// mountinfo writes blanks, tabs, line feeds and backslashes as octal escapes.
std::string decode_mountinfo_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// True when the topmost mount at `dir` (a canonical path) is an image this tool attached.
bool is_image_mount(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (fields.size() < 5 || decode_mountinfo_field(fields[4]) != dir.string()) continue;
    std::size_t dash = 5;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    ours = dash + 2 < fields.size() && fields[dash + 1] == "tmpfs" && fields[dash + 2] == kImageSource;
  }
  return ours;
}

bool has_marker(const fs::path& dir) {
  struct stat st;
  return ::lstat((dir / kMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes `p` and everything below it, making folders writable first (images may hold
// read-only folders). The first error's text, or nothing.
std::optional<std::string> remove_entry(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(errno_message(errno));
  if (S_ISDIR(st.st_mode)) {
    ::chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto e = remove_entry(it->path())) return e;
    }
    if (ec) return ec.message();
    if (::rmdir(p.c_str()) != 0) return errno_message(errno);
    return std::nullopt;
  }
  if (::unlink(p.c_str()) != 0) return errno_message(errno);
  return std::nullopt;
}

std::optional<std::string> empty_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto e = remove_entry(it->path())) return e;
  }
  if (ec) return ec.message();
  return std::nullopt;
}

int attach_failed(std::string_view why) { return fail(kTool, "attach failed - " + std::string(why)); }

// Prints tar's complaint, then the summary line callers read: a full disk as such (the image may
// be sound), anything else as an image that is not one.
int unpack_failed(const base::Status& unpacked) {
  print_err(unpacked.error() + "\n");
  return attach_failed(unpacked.code() == base::ErrCode::no_space ? errno_message(ENOSPC) : "image not recognized");
}

int attach(const Args& args) {
  // What -nobrowse, -readonly, -noautoopen, -noverify and -noautofsck ask for is what this
  // stand-in always does.
  const auto parsed = parse_args(kTool, args, 1,
                                 {"-nobrowse", "-readonly", "-noautoopen", "-noverify", "-noautofsck", "-quiet"},
                                 {"-mountpoint"});
  if (!parsed || parsed->operands.size() != 1 || !parsed->value("-mountpoint")) return usage();
  const std::string& image = parsed->operands.front();
  const std::string mountpoint = *parsed->value("-mountpoint");
  const bool quiet = parsed->has("-quiet");

  struct stat st;
  if (::stat(image.c_str(), &st) != 0) return attach_failed(errno_message(errno));
  if (!S_ISREG(st.st_mode)) return attach_failed("image not recognized");
  std::error_code ec;
  fs::create_directories(mountpoint, ec);
  const fs::path dir = fs::canonical(mountpoint, ec);
  if (ec) return attach_failed(ec.message());
  if (is_image_mount(dir) || has_marker(dir)) return attach_failed(errno_message(EBUSY));

  if (::mount(kImageSource, dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
    if (auto unpacked = unpack_archive(image, dir, UnpackInto::kImage); !unpacked.ok()) {
      ::umount2(dir.c_str(), MNT_DETACH);
      return unpack_failed(unpacked);
    }
    if (::mount(kImageSource, dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
      const int e = errno;
      ::umount2(dir.c_str(), MNT_DETACH);
      return attach_failed(errno_message(e));
    }
  } else if (errno == EPERM || errno == EACCES) {
    // No right to mount: the image is unpacked into the mount point itself, which must be empty
    // so that detach never removes anything that was there before.
    if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec)
      return attach_failed(ec ? ec.message() : errno_message(EBUSY));
    if (auto unpacked = unpack_archive(image, dir, UnpackInto::kImage); !unpacked.ok()) {
      (void)empty_folder(dir);
      return unpack_failed(unpacked);
    }
    const int fd = ::open((dir / kMarkerName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) {
      const int e = errno;
      (void)empty_folder(dir);
      return attach_failed(errno_message(e));
    }
    ::close(fd);
  } else {
    return attach_failed(errno_message(errno));
  }
  if (!quiet) print_out(std::string(kImageSource) + "\t\t" + dir.string() + "\n");
  return 0;
}

int detach(const Args& args) {
  const auto parsed = parse_args(kTool, args, 1, {"-quiet", "-force"}, {});
  if (!parsed || parsed->operands.size() != 1) return usage();
  const bool quiet = parsed->has("-quiet"), force = parsed->has("-force");
  std::error_code ec;
  const fs::path dir = fs::canonical(parsed->operands.front(), ec);
  if (ec) return fail(kTool, "detach failed - " + errno_message(ENOENT));
  if (is_image_mount(dir)) {
    // -force detaches even while the image is in use: it disappears now, its files stay
    // readable to whoever holds them open.
    if (::umount2(dir.c_str(), force ? MNT_DETACH : 0) != 0) {
      const int e = errno;
      if (e == EBUSY) return fail(kTool, "couldn't unmount \"" + dir.string() + "\" - " + errno_message(e), 16);
      return fail(kTool, "detach failed - " + errno_message(e));
    }
  } else if (has_marker(dir)) {
    if (auto e = empty_folder(dir)) return fail(kTool, "detach failed - " + *e);
  } else {
    return fail(kTool, "detach failed - " + errno_message(ENOENT));
  }
  if (!quiet) print_out("\"" + dir.string() + "\" ejected.\n");
  return 0;
}

int create(const Args& args) {
  // The volume name, format and file system do not apply to this image format.
  const auto parsed = parse_args(kTool, args, 1, {"-ov", "-quiet"}, {"-srcfolder", "-volname", "-format", "-fs"});
  if (!parsed || parsed->operands.size() != 1) return usage();
  const auto src = parsed->value("-srcfolder");
  std::string out = parsed->operands.front();
  const bool quiet = parsed->has("-quiet");
  if (!src) return fail(kTool, "create failed - only images made from a folder (-srcfolder) can be created here");
  struct stat st;
  if (::stat(src->c_str(), &st) != 0) return fail(kTool, "create failed - " + errno_message(errno));
  if (!S_ISDIR(st.st_mode)) return fail(kTool, "create failed - " + errno_message(ENOTDIR));
  // Like hdiutil, the image file always carries the ".dmg" extension.
  if (!out.ends_with(".dmg")) out += ".dmg";
  if (!parsed->has("-ov") && ::lstat(out.c_str(), &st) == 0) return fail(kTool, "create failed - " + errno_message(EEXIST));
  if (auto packed = pack_folder(*src, out); !packed.ok()) return fail(kTool, "create failed - " + packed.error());
  if (!quiet) print_out("created: " + out + "\n");
  return 0;
}

}  // namespace

int hdiutil_main(const Args& args) {
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb == "attach") return attach(args);
  if (verb == "detach" || verb == "eject") return detach(args);
  if (verb == "create") return create(args);
  print_err("hdiutil: unknown verb " + verb + "\n");
  return usage();
}

}  // namespace platform::tools::detail
