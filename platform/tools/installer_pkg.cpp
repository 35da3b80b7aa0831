// installer -pkg P -target T: unpacks the stand-in package (a tar archive of the files it
// installs, relative to the target; see archive.h) into the folder T. Folders already in T, and
// links to folders such as /bin -> usr/bin, keep what they are.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/tools/archive.h"
#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

int usage() {
  print_err("Usage: installer -pkg <package> -target <folder> [-verbose] [-dumplog] [-allowUntrusted]\n");
  return 1;
}

}  // namespace

int installer_main(const Args& args) {
  std::optional<std::string> pkg, target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-pkg" || a == "-package" || a == "-target" || a == "-tgt") {
      if (i + 1 >= args.size()) return usage();
      (a == "-pkg" || a == "-package" ? pkg : target) = args[++i];
    } else if (a == "-verbose" || a == "-verboseR" || a == "-dumplog" || a == "-allowUntrusted") {
      // Nothing more to report and no signature to check.
    } else {
      return usage();
    }
  }
  if (!pkg || !target) return usage();
  struct stat st;
  if (::stat(pkg->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("installer", "Error - the package path specified was invalid: '" + *pkg + "'.");
  if (::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("installer", "Error - the target specified was invalid: '" + *target + "'.");

  print_out("installer: Package name is " + std::filesystem::path(*pkg).stem().string() + "\n" +
            "installer: Installing at base path " + *target + "\n");
  if (auto unpacked = unpack_archive(*pkg, *target, UnpackInto::kPackage); !unpacked.ok()) {
    print_err(unpacked.error() + "\n");
    return fail("installer", "The install failed. (The package could not be unpacked.)");
  }
  print_out("installer: The install was successful.\n");
  return 0;
}

}  // namespace platform::tools::detail
