#pragma once
// Tasks of the async run time: C++20 coroutines that run on the TaskRunner's worker threads
// (task_runner.h). A task is written as a function returning Task<T> that uses co_await; it starts
// when it is awaited or spawned. Only this folder names the Asio types underneath.
//
// Failures travel as values: a task returns a Result, a Status or a plain value. A task that was
// cancelled, or that let an exception escape, ends as a failure at the place that spawned it
// (see Joined<T>), never as an exception on a worker thread.
//
// GCC 12 destroys a lambda or a braced temporary twice when it is made inside a co_await
// expression and holds members with destructors (strings, shared_ptrs). Name such an object
// first and move it in:   auto job = [path] { return hash(path); };
//                          auto digest = co_await rt.blocking(std::move(job));
// Lambdas that capture only references or plain values are safe inline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <type_traits>

#include "base/result.h"

namespace base::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// What joining a task of type T gives: the task's own Result when it returns one, Status for a
// task without a value, and Result<T> for any other value. The failure of a task that was
// cancelled is ErrCode::cancelled "task cancelled"; of a task that threw, "task failed: <what>".
template <class T>
struct JoinedOf {
  using type = Result<T>;
};
template <class U>
struct JoinedOf<Result<U>> {
  using type = Result<U>;
};
template <>
struct JoinedOf<void> {
  using type = Status;
};
template <class T>
using Joined = typename JoinedOf<T>::type;

}  // namespace base::async
