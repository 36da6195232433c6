/*
 * Hands a callable to a new detached pthread through a heap copy, because the caller's frame may
 * be gone before the thread runs.
 */
#include "platform/thread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace platform {
namespace {

void* RunBody(void* argument) {
  // Takes ownership first, so the callable is freed on a normal return and after an exception.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "***thread ended by an exception: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "***thread ended by an unknown exception\n");
  }
  return nullptr;
}

}  // namespace

bool StartDetachedThread(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int result = ::pthread_create(&thread, &attributes, RunBody, owned.get());
  ::pthread_attr_destroy(&attributes);
  // On failure owned still frees the callable. On success the thread may already have deleted it,
  // and release() only drops the pointer without touching the object.
  if (result != 0) return false;
  (void)owned.release();  // the thread owns it now
  return true;
}

}  // namespace platform
