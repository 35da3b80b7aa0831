// Reading a whole request body into one string. Built as C++23 for
// std::string::resize_and_overwrite: the string is sized without zero-filling memory that the
// body is about to overwrite anyway (at 32 MiB that fill cost as much as the read).
#include <algorithm>
#include <limits>
#include <new>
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

WholeBody read_whole(BodyReader& reader, std::size_t limit, const BodyRoom* room) {
  using Status = WholeBody::Status;
  const std::optional<std::uint64_t> announced = reader.announced_length();
  if (announced && *announced > limit) return {Status::too_large, {}, {}};
  // The reader fails a longer body itself, as soon as its framing says so.
  reader.limit(limit);
  const bool bounded = limit != std::numeric_limits<std::size_t>::max();
  WholeBody out;
  std::string& bytes = out.bytes;
  if (room) {
    auto taken = room->budget.take(announced ? *announced : std::min(limit, kFirstStep), room->wait, room->clock);
    if (!taken) return {Status::no_room, {}, {}};
    out.lease.emplace(std::move(*taken));
  }
  // A body of unknown length goes into one buffer the size of its limit rather than into one that
  // doubles: no copy of a large body, never two buffers at once, and the system backs a large
  // buffer's pages only as bytes are written to them.
  grow_uninitialized(bytes, announced ? static_cast<std::size_t>(*announced) : bounded ? limit : kFirstStep);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (announced || bounded) {
        // The buffer is full: the body must end here.
        char probe;
        const auto n = reader.read(&probe, 1);
        if (!n) return {reader.over_limit() ? Status::too_large : Status::unreadable, {}, {}};
        if (*n != 0) return {announced ? Status::unreadable : Status::too_large, {}, {}};
        break;
      }
      grow_uninitialized(bytes, bytes.size() * 2);
    }
    std::size_t room_left = bytes.size() - used;
    if (out.lease && !announced) {
      // The pages this body backs are counted before bytes are read into them.
      if (out.lease->bytes() <= used &&
          !out.lease->grow_to(std::min<std::uint64_t>(bytes.size(), 2 * used), room->wait, room->clock)) {
        return {Status::no_room, {}, {}};
      }
      room_left = std::min<std::size_t>(room_left, static_cast<std::size_t>(out.lease->bytes()) - used);
    }
    const auto n = reader.read(bytes.data() + used, room_left);
    if (!n) return {reader.over_limit() ? Status::too_large : Status::unreadable, {}, {}};
    if (*n == 0) break;
    used += *n;
  }
  if (!announced && used <= bytes.size() / 2) {
    // Held for as long as its request lives: a body that filled at most half of its buffer gets
    // one of its own size, so no body holds more than twice its bytes.
    bytes = std::string(bytes.data(), used);
  } else {
    bytes.resize(used);  // shrinking keeps the buffer: no copy
  }
  if (out.lease) out.lease->shrink_to(bytes.capacity());
  return out;
}

}  // namespace

WholeBody read_whole_body(BodyReader& reader, std::size_t limit, const BodyRoom* room) {
  try {
    return read_whole(reader, limit, room);
  } catch (const std::bad_alloc&) {
    // No memory for the body's buffer: the request is refused, the server lives on.
    return {WholeBody::Status::no_memory, {}, {}};
  }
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
