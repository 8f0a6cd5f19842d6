// Remaining-stack checks for the recursive parts of the engine. Threads have
// fixed stacks, so deep nesting in a script or deep recursion must be turned
// into an ordinary error before the stack runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::js {

struct StackBounds {
  uintptr_t low;  // lowest usable address
  size_t size;
};

// The calling thread's stack (cached per thread).
const StackBounds& ThreadStack();

// True when less than `margin` bytes of stack remain below the caller.
inline bool StackLow(size_t margin) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < ThreadStack().low + margin;
}

// What a script call must leave free: enough for the deepest expression the
// parser accepts, scaled down on small stacks.
inline size_t CallMargin() {
  size_t quarter = ThreadStack().size / 4;
  return quarter < (size_t{512} << 10) ? quarter : (size_t{512} << 10);
}

}  // namespace qx::js
