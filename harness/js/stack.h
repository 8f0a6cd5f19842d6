// Remaining-stack checks for the recursive parts of the engine. Threads have
// fixed stacks, so deep nesting in a script or deep recursion must be turned
// into an ordinary error before the stack runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::js {

// The lowest usable address of the calling thread's stack (cached per thread).
uintptr_t StackLowLimit();

// True when less than `margin` bytes of stack remain below the caller.
inline bool StackLow(size_t margin) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < StackLowLimit() + margin;
}

}  // namespace qx::js
