/*
 * Asks pthreads for the calling thread's stack range on that thread's first call and returns the
 * cached result afterwards.
 */
#include "harness/js/stack.h"

#include <pthread.h>

namespace qx::js {

const StackBounds& ThreadStack() {
  thread_local StackBounds bounds = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    // If this fails, addr stays null and the fallback below applies.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    if (addr == nullptr || size == 0) {
      // Unknown bounds: assume 512 KiB below the current frame.
      size = 512u << 10;
      return StackBounds{reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - size, size};
    }
    return StackBounds{reinterpret_cast<uintptr_t>(addr), size};
  }();
  return bounds;
}

}  // namespace qx::js
