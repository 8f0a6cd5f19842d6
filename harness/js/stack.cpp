#include "harness/js/stack.h"

#include <pthread.h>

namespace qx::js {

uintptr_t StackLowLimit() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    if (addr == nullptr) {
      // Unknown bounds: assume 512 KiB below the current frame.
      return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - (512u << 10);
    }
    // The main thread reports its full growable size; the guard page and
    // what the kernel may refuse to map are covered by the callers' margins.
    return reinterpret_cast<uintptr_t>(addr);
  }();
  return low;
}

}  // namespace qx::js
