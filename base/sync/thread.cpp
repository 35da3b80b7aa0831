/*
 * Starts POSIX threads with a chosen stack size and ties each to a handle that joins at most once.
 * start() moves the function to the heap and passes its pointer through pthread_create to
 * thread_entry, which owns it from then on and stops its exceptions. The handle's destructor calls
 * join(), so letting go of it waits for the thread.
 */
#include "base/sync/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace base {
namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  // The thread's edge: nothing escapes into the system's thread start.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a thread ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a thread ended by an unknown exception\n");
  }
  return nullptr;
}

bool start_pthread(std::size_t stack_bytes, std::function<void()> fn, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // With 0 the attributes keep the default stack size.
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  // On the heap because the new thread may first read it after this call has returned.
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &thread_entry, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to take ownership, so it is freed here.
    delete heap_fn;
    return false;
  }
  if (out) *out = tid;
  return true;
}

}  // namespace

struct JoinableThread::Impl {
  pthread_t tid{};
  bool joinable = false;
};

JoinableThread::JoinableThread(JoinableThread&&) noexcept = default;
JoinableThread& JoinableThread::operator=(JoinableThread&&) noexcept = default;

JoinableThread::~JoinableThread() { join(); }

std::unique_ptr<JoinableThread> JoinableThread::start(std::size_t stack_bytes,
                                                      std::function<void()> fn) {
  auto t = std::make_unique<JoinableThread>();
  t->impl_ = std::make_unique<Impl>();
  // On failure `joinable` is still false, so destroying `t` joins nothing.
  if (!start_pthread(stack_bytes, std::move(fn), &t->impl_->tid)) return nullptr;
  t->impl_->joinable = true;
  return t;
}

void JoinableThread::join() {
  if (impl_ && impl_->joinable) {
    // A thread that drops its own handle is on its way out: nobody else can join it, so it
    // frees itself when it returns.
    if (pthread_equal(impl_->tid, pthread_self())) {
      pthread_detach(impl_->tid);
    } else {
      pthread_join(impl_->tid, nullptr);
    }
    // Makes a later join(), such as the destructor's, do nothing; a thread id must not be joined
    // twice.
    impl_->joinable = false;
  }
}

}  // namespace base
