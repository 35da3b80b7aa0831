// qb_append_payload INSTALLER OUT FILE...: writes OUT, a copy of the installer executable that
// carries FILE... as its payload overlay (each under its base name, with its size and SHA-256),
// the way a release is packed. OUT is written beside itself and renamed into place, mode 0755.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[] = "CRVNSPLD";

bool copy_into(std::ofstream& out, const fs::path& from, base::crypto::Sha256* hash, std::uint64_t& len) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(1 << 20);
  len = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    if (hash) hash->update(std::string_view(buf.data(), n));
    len += n;
  }
  return !in.bad() && static_cast<bool>(out);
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
  const fs::path out_path = argv[2];
  const fs::path tmp = out_path.string() + ".packing";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  std::uint64_t offset = 0;
  if (!out || !copy_into(out, argv[1], nullptr, offset)) {
    std::cerr << "qb_append_payload: cannot copy " << argv[1] << " to " << tmp << "\n";
    return 1;
  }
  nlohmann::json index = nlohmann::json::array();
  for (int i = 3; i < argc; ++i) {
    base::crypto::Sha256 hash;
    std::uint64_t len = 0;
    if (!copy_into(out, argv[i], &hash, len)) {
      std::cerr << "qb_append_payload: cannot append " << argv[i] << "\n";
      return 1;
    }
    index.push_back({{"len", len}, {"name", fs::path(argv[i]).filename().string()}, {"offset", offset},
                     {"sha256", hash.finish_hex()}});
    offset += len;
  }
  const std::string text = index.dump();
  out << text << le64(text.size()) << std::string_view(kMagic, 8);
  out.close();
  if (!out || ::chmod(tmp.c_str(), 0755) != 0) {
    std::cerr << "qb_append_payload: cannot write " << tmp << "\n";
    return 1;
  }
  std::error_code ec;
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::cerr << "qb_append_payload: " << out_path.string() << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
