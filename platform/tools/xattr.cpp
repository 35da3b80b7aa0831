// xattr -d/-c: Linux files carry none of the macOS attributes (the quarantine mark above all),
// so removing them succeeds without touching the file; only missing files fail, as with xattr.
#include <sys/stat.h>

#include <string>

#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

int usage() {
  print_err(
      "usage: xattr -d [-rsv] attr_name file [file ...]\n"
      "       xattr -c [-rsv] file [file ...]\n");
  return 2;
}

}  // namespace

int xattr_main(const Args& args) {
  bool remove_one = false, clear_all = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    for (char c : std::string_view(args[i]).substr(1)) {
      if (c == 'd') {
        remove_one = true;
      } else if (c == 'c') {
        clear_all = true;
      } else if (c != 'r' && c != 's' && c != 'v') {
        return usage();  // listing, printing and writing attributes are not offered here
      }
    }
  }
  if (remove_one == clear_all) return usage();
  if (remove_one && i++ >= args.size()) return usage();  // the attribute's name
  if (i >= args.size()) return usage();
  int code = 0;
  for (; i < args.size(); ++i) {
    struct stat st;
    if (::lstat(args[i].c_str(), &st) != 0) code = fail("xattr", "No such file: " + args[i]);
  }
  return code;
}

}  // namespace platform::tools::detail
