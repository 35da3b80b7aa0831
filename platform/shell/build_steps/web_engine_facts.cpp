// Build step: writes what the WebKitGTK found at build time says about itself, as C++ for the
// shell's start without a display (which loads no engine): web_engine_facts.inc.
#include <cstdio>
#include <string>

#include "platform/shell/gtk/webkit_facts.h"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output .inc>\n", argv[0]);
    return 2;
  }
  const auto keys = platform::shell::gtk::webkit_feature_keys();
  std::string text = "// Generated at build time from the WebKitGTK found then; do not edit.\n#include <array>\n";
  text += "inline constexpr const char* kBuiltWebEngineVersion = " +
          quoted(platform::shell::gtk::webkit_version()) + ";\n";
  text += "inline constexpr std::array<const char*, " + std::to_string(keys.size()) +
          "> kBuiltWebEngineFeatures = {\n";
  for (const auto& k : keys) text += "    " + quoted(k) + ",\n";
  text += "};\n";
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
