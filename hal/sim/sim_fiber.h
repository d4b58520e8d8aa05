// Cooperative host fibers for the simulated card's block barriers and warp collectives: one per
// simulated thread of a block, switched on the host thread that runs the block. On x86-64 the switch saves only the
// callee-saved registers and the floating-point control words (no system call); elsewhere it
// falls back to the C library's contexts.
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace xk {

struct FiberContext {
#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t ctx;
#endif
};

// Prepares `fiber` to run entry() on the given stack when first switched to. entry must never
// return: it ends by switching away for the last time.
void fiberInit(FiberContext& fiber, void* stack, size_t stack_bytes, void (*entry)());

// Saves the running context into `from` and continues `to`.
void fiberSwitch(FiberContext& from, FiberContext& to);

}  // namespace xk
