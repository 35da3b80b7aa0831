// Reading a whole request body into one string. Built as C++23 for
// std::string::resize_and_overwrite: the string is sized without zero-filling memory that the
// body is about to overwrite anyway (at 32 MiB that fill cost as much as the read).
#include <algorithm>
#include <limits>
#include <string>

#include "base/http/server.h"

namespace base::http {

namespace {

constexpr std::size_t kFirstStep = 64 * 1024;

// Makes `s` `n` bytes long; bytes past its old length are left as they are (to be overwritten).
// The length is `n` itself, not the size the library hands the callback: libstdc++ 12 hands it
// the new capacity, which can be larger, and a body would then be read past its limit.
void grow_uninitialized(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

}  // namespace

WholeBody read_whole_body(BodyReader& reader, std::size_t limit) {
  using Status = WholeBody::Status;
  const std::optional<std::uint64_t> announced = reader.announced_length();
  if (announced && *announced > limit) return {Status::too_large, {}};
  reader.limit(limit);
  // One byte past the limit is enough to tell that a body of unknown length is too long.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  WholeBody out;
  std::string& bytes = out.bytes;
  grow_uninitialized(bytes, announced ? static_cast<std::size_t>(*announced) : std::min(cap, kFirstStep));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (announced) {
        // The announced length is all there is; the reader says where the body ends.
        char probe;
        const auto n = reader.read(&probe, 1);
        if (!n || *n != 0) return {Status::unreadable, {}};
        break;
      }
      if (bytes.size() == cap) return {Status::too_large, {}};
      grow_uninitialized(bytes, std::min(cap, bytes.size() * 2));
    }
    const auto n = reader.read(bytes.data() + used, bytes.size() - used);
    if (!n) return {reader.over_limit() ? Status::too_large : Status::unreadable, {}};
    if (*n == 0) break;
    used += *n;
    if (used > limit) return {Status::too_large, {}};
  }
  bytes.resize(used);  // shrinking keeps the buffer: no copy
  return out;
}

std::optional<std::string> read_body_up_to(BodyReader& reader, std::size_t limit) {
  auto body = read_whole_body(reader, limit);
  if (body.status != WholeBody::Status::ok) return std::nullopt;
  return std::move(body.bytes);
}

BodyPrefix read_body_prefix(BodyReader& reader, std::size_t limit) {
  BodyPrefix out;
  std::string& bytes = out.bytes;
  grow_uninitialized(bytes, std::min(limit, kFirstStep));
  std::size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) grow_uninitialized(bytes, std::min(limit, bytes.size() * 2));
    const auto n = reader.read(bytes.data() + used, bytes.size() - used);
    if (!n) {
      out.failed = true;
      break;
    }
    if (*n == 0) break;
    used += *n;
  }
  bytes.resize(used);
  return out;
}

}  // namespace base::http
