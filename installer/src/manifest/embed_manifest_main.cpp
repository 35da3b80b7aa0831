// Build step: reads a manifest text with the installer's own reader and, only when it reads, writes
// a C++ source that compiles the text in. Usage: qb_embed_manifest <manifest.json> <out.cpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs/durable_replace.h"
#include "installer/src/manifest/manifest_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <manifest.json> <out.cpp>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path in = argv[1], out = argv[2];
  std::error_code ec;
  std::filesystem::remove(out, ec);  // never leave an older text behind a failed check

  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "%s: cannot open\n", in.c_str());
    return 1;
  }
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string text = buf.str();

  auto m = installer::parse_manifest(text);
  if (!m) {
    std::fprintf(stderr, "%s: embedded manifest is validated at build time: %s\n", in.c_str(), m.error().c_str());
    return 1;
  }

  std::ostringstream src;
  src << "// Generated from " << in.filename().string() << " by qb_embed_manifest; do not edit.\n"
      << "#include <string_view>\n\nnamespace installer {\nnamespace {\nconstexpr unsigned char kText[] = {";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) src << "\n   ";
    src << ' ' << static_cast<int>(static_cast<unsigned char>(text[i])) << ',';
  }
  src << "\n    0};\n}  // namespace\n\nstd::string_view embedded_manifest_text() {\n  return {reinterpret_cast<const char*>(kText), " << text.size()
      << "};\n}\n\n}  // namespace installer\n";

  base::ReplaceMode mode;
  mode.create = 0666;
  if (auto placed = base::replace_file(base::posix_file_ops(), out, src.str(), out.string() + ".tmp", mode); !placed) {
    std::fprintf(stderr, "%s: %s\n", out.c_str(), placed.error().c_str());
    return 1;
  }
  return 0;
}
