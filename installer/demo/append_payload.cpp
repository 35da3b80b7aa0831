// qb_append_payload INSTALLER OUT FILE...: writes OUT, a copy of the installer executable that
// carries FILE... as its payload overlay (each under its base name, with its size and SHA-256),
// the way a release is packed. OUT is written beside itself and renamed into place, mode 0755.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/durable_replace.h"
#include "installer/src/paths/download.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[] = "CRVNSPLD";

// Appends the file at `from` to `out`; its length in `len`.
base::Status copy_into(base::WritableFile& out, const fs::path& from, std::uint64_t& len) {
  auto in = base::posix_file_ops().open_readable(from);
  if (!in) return in.failure();
  std::vector<char> buf(1 << 20);
  len = 0;
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) return n.failure();
    if (*n == 0) return base::ok_status();
    if (auto w = out.append(std::string_view(buf.data(), *n)); !w) return w;
    len += *n;
  }
}

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qb_append_payload INSTALLER OUT FILE...\n";
    return 2;
  }
  base::FileOps& files = base::posix_file_ops();
  const fs::path out_path = argv[2];
  const base::FillFile pack = [&](base::WritableFile& out) -> base::Status {
    std::uint64_t offset = 0;
    if (auto s = copy_into(out, argv[1], offset); !s) return base::err(s.code(), std::string(argv[1]) + ": " + s.error());
    nlohmann::json index = nlohmann::json::array();
    for (int i = 3; i < argc; ++i) {
      auto sum = installer::hash_file(files, argv[i], {});
      if (!sum) return sum.failure();
      std::uint64_t len = 0;
      if (auto s = copy_into(out, argv[i], len); !s) return base::err(s.code(), std::string(argv[i]) + ": " + s.error());
      index.push_back({{"len", len}, {"name", fs::path(argv[i]).filename().string()}, {"offset", offset}, {"sha256", *sum}});
      offset += len;
    }
    const std::string text = index.dump();
    return out.append(text + le64(text.size()) + std::string(kMagic, 8));
  };
  base::ReplaceMode mode;
  mode.exact = 0755;
  if (auto placed = base::replace_file(files, out_path, pack, out_path.string() + ".packing", mode); !placed) {
    std::cerr << "qb_append_payload: " << out_path.string() << ": " << placed.error() << "\n";
    return 1;
  }
  return 0;
}
