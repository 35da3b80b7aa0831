#pragma once
// A value or an error. Failures travel as values: a message with the text the system logs or
// answers, and a small code that callers branch on (never on the message). Nothing throws across
// a thread's entry function.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What kind of failure an Err is. Callers branch on these; the message is for people.
enum class ErrCode {
  other,        // none of the below
  not_found,    // a file, program, key or entry is not there
  exists,       // it is already there (and must not be replaced)
  io,           // reading, writing or the connection failed
  invalid,      // malformed input, refused value, wrong length
  too_large,    // over a size limit
  closed,       // the other side or the channel is gone
  timeout,      // a time limit passed
  busy,         // a limit of concurrent work is reached; try later
  cancelled,    // stopped on request
  permission,   // the system refused access
  unsupported,  // not available here
  no_space,     // the disk (or the user's quota) is full
};

// The code that matches an errno value (ENOENT -> not_found, EACCES -> permission, ...).
constexpr ErrCode code_for_errno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ESRCH: return ErrCode::not_found;
    case EEXIST: case ENOTEMPTY: return ErrCode::exists;
    case EACCES: case EPERM: case EROFS: return ErrCode::permission;
    case EINVAL: case ENAMETOOLONG: case ELOOP: case EISDIR: return ErrCode::invalid;
    case EFBIG: case E2BIG: return ErrCode::too_large;
    case ETIMEDOUT: return ErrCode::timeout;
    case EAGAIN: case EBUSY: case EMFILE: case ENFILE: return ErrCode::busy;
    case ECANCELED: return ErrCode::cancelled;
    case EPIPE: case ECONNRESET: case ECONNABORTED: case EBADF: return ErrCode::closed;
    case ENOSYS: case ENOTSUP: case EXDEV: return ErrCode::unsupported;
    case ENOSPC: case EDQUOT: return ErrCode::no_space;
    default: return ErrCode::io;
  }
}

struct Err {
  std::string message;
  ErrCode code = ErrCode::other;
};

inline Err err(std::string message) { return Err{std::move(message), ErrCode::other}; }
inline Err err(ErrCode code, std::string message) { return Err{std::move(message), code}; }

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  ErrCode code() const { return std::get<1>(v_).code; }
  // The failure itself, to pass on as the caller's own.
  const Err& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace base
