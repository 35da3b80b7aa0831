// libFuzzer target for reading the key store's key file (secret.key) as another program or a
// damaged disk may have left it. The input is the file's bytes, written into a private folder
// before each read. Besides "no crash, no undefined behaviour" it checks on every input:
//  - a file of exactly 32 bytes is the key, byte for byte, and is not reported as made now;
//  - a file of any other length is refused with the store's own text and code, never taken as
//    a key, and never replaced by a new one: the file keeps its bytes and no side file is left.
// Build and run: see CMakeLists.txt in this folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>

#include "base/crypto/key_file.h"

namespace {

namespace fs = std::filesystem;

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

const base::crypto::KeyFileTexts kTexts{
    .read_error = "read: ", .write_error = "write: ", .wrong_length = "wrong length", .rng_error = "rng"};

// A private folder for the whole run (in memory when /dev/shm is there), removed at exit.
const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / "qb-fuzz-key-file-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
    return fs::path(name);
  }();
  return dir;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path path = folder() / "secret.key";
  write_bytes(path, bytes);

  const auto loaded = base::crypto::load_or_create_key_file(path, kTexts);
  if (size == base::crypto::kAeadKeyBytes) {
    check(loaded.ok());
    check(!loaded->created);
    check(std::memcmp(loaded->key.data(), data, size) == 0);
  } else {
    check(!loaded.ok());
    check(loaded.code() == base::ErrCode::invalid);
    check(loaded.error() == kTexts.wrong_length);
  }
  check(read_bytes(path) == bytes);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder())) ++files;
  check(files == 1);
  return 0;
}
