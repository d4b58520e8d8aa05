// Cooperative host fibers for the simulated card's block barriers and warp collectives: one per
// simulated thread of a block, switched on the host thread that runs the block. On x86-64 the
// switch saves only the callee-saved general registers (no system call); elsewhere it falls back to
// the C library's contexts. The fibers of a thread share its floating-point environment: a fiber
// starts with the rounding, flush and exception-mask settings its thread has, and a switch leaves
// them as they are, so a fiber must not switch while it has them changed (no kernel body changes
// them, a card's instruction names its own rounding; host code that changes them for a while, as
// the tensor unit's fold does, puts them back before it returns). Every switch is announced to the sanitizer the build
// carries (AddressSanitizer's stacks, ThreadSanitizer's fibers), which would otherwise take the
// fibers' frames for the thread's own and crash or report races between them.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace xk {

struct FiberContext {
  FiberContext() = default;
  FiberContext(const FiberContext&) = delete;
  FiberContext& operator=(const FiberContext&) = delete;
  ~FiberContext();

#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t ctx;
#endif
  // The stack the context runs on, told to AddressSanitizer at each switch (a thread's own context
  // learns it in fiberStarted). Unused in other builds.
  const void* stack_bottom = nullptr;
  size_t stack_bytes = 0;
  // ThreadSanitizer's context of the fiber, announced at each switch: made by fiberInit (and
  // released with the context or the next fiberInit), or a thread's own, learnt at its first
  // switch. Unused in other builds.
  void* tsan_fiber = nullptr;
  bool owns_tsan_fiber = false;
};

// Prepares `fiber` to run entry() on the given stack when first switched to. entry must call
// fiberStarted first and never return: it ends by switching away for the last time (with ending).
void fiberInit(FiberContext& fiber, void* stack, size_t stack_bytes, void (*entry)());

// How many times this process's fibers were made ready by fiberInit: a host thread's fiber that
// is resumed for its next block is not made again (nor is its sanitizer's context).
uint64_t TEST_fiberInits();

// The first thing a fiber's entry does: `caller` is the context that switched to it.
void fiberStarted(FiberContext& caller);

// Saves the running context into `from` and continues `to`. ending: `from` is never resumed.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With no sanitizer to tell, the switch is the saving of the registers alone, at the caller: a warp's
// lanes switch once each at every warp collective.
extern "C" void xk_fiber_switch(void** save_sp, void* load_sp);
inline void fiberSwitch(FiberContext& from, FiberContext& to, bool = false) { xk_fiber_switch(&from.sp, to.sp); }
#else
void fiberSwitch(FiberContext& from, FiberContext& to, bool ending = false);
#endif

}  // namespace xk
