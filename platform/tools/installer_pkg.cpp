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
  // Nothing more to report with -verbose or -dumplog, and no signature to check.
  const auto parsed = parse_args("installer", args, 0, {"-verbose", "-verboseR", "-dumplog", "-allowUntrusted"},
                                 {"-pkg", "-package", "-target", "-tgt"});
  if (!parsed || !parsed->operands.empty()) return usage();
  auto pkg = parsed->value("-pkg");
  if (!pkg) pkg = parsed->value("-package");
  auto target = parsed->value("-target");
  if (!target) target = parsed->value("-tgt");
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
