#include "hal/sim/sim_fiber.h"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__x86_64__)
extern "C" void xk_fiber_switch(void** save_sp, void* load_sp);

// Pushes the callee-saved general registers on the running stack, keeps the stack pointer in
// *save_sp, loads load_sp and pops the same layout from there. The SSE and x87 control words stay
// as they are (see sim_fiber.h): reading MXCSR waits for every floating-point instruction in flight,
// and in a block whose threads meet at every warp collective that wait cost more than the rest of
// the switch.
asm(R"(
  .text
  .globl xk_fiber_switch
  .type xk_fiber_switch,@function
xk_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size xk_fiber_switch,.-xk_fiber_switch
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif

namespace xk {

namespace {

std::atomic<uint64_t> g_fiber_inits{0};

// AddressSanitizer keeps its own idea of the running stack (exceptions unwind by it): each switch
// is announced and then confirmed on the new stack. ThreadSanitizer keeps a context per fiber (its
// shadow call stack and clock): the switch is announced right before it happens.
[[maybe_unused]] void beforeSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] FiberContext& from,
                  [[maybe_unused]] const FiberContext& to, [[maybe_unused]] bool ending) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(ending ? nullptr : fake_stack, to.stack_bottom, to.stack_bytes);
#endif
#if defined(__SANITIZE_THREAD__)
  if (from.tsan_fiber == nullptr) from.tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
}

// A fiber's ThreadSanitizer context, fresh for each run of the fiber (one that was switched away
// from mid-run keeps the frames it had).
void freshTsanFiber([[maybe_unused]] FiberContext& fiber) {
#if defined(__SANITIZE_THREAD__)
  if (fiber.owns_tsan_fiber) __tsan_destroy_fiber(fiber.tsan_fiber);
  fiber.tsan_fiber = __tsan_create_fiber(0);
  fiber.owns_tsan_fiber = true;
#endif
}

[[maybe_unused]] void afterSwitch([[maybe_unused]] void* fake_stack) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

// A stack used before still carries the poison of frames that never returned: it is clean again.
void freshStack([[maybe_unused]] void* stack, [[maybe_unused]] size_t stack_bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(stack, stack_bytes);
#endif
}

}  // namespace

uint64_t TEST_fiberInits() { return g_fiber_inits.load(std::memory_order_relaxed); }

FiberContext::~FiberContext() {
#if defined(__SANITIZE_THREAD__)
  if (owns_tsan_fiber) __tsan_destroy_fiber(tsan_fiber);
#endif
}

void fiberStarted([[maybe_unused]] FiberContext& caller) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &caller.stack_bottom, &caller.stack_bytes);
#endif
}

#if defined(__x86_64__)

void fiberInit(FiberContext& fiber, void* stack, size_t stack_bytes, void (*entry)()) {
  g_fiber_inits.fetch_add(1, std::memory_order_relaxed);
  freshStack(stack, stack_bytes);
  freshTsanFiber(fiber);
  auto top = (reinterpret_cast<uintptr_t>(stack) + stack_bytes) & ~uintptr_t{15};
  auto* slot = reinterpret_cast<uint64_t*>(top);
  slot[-1] = 0;                                      // no caller above the entry
  slot[-2] = reinterpret_cast<uint64_t>(entry);      // where the first switch returns to
  for (int i = 3; i <= 8; ++i) slot[-i] = 0;         // rbp, rbx, r12 to r15
  fiber.sp = &slot[-8];
  fiber.stack_bottom = stack;
  fiber.stack_bytes = stack_bytes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void fiberSwitch(FiberContext& from, FiberContext& to, bool ending) {
  void* fake_stack = nullptr;
  beforeSwitch(&fake_stack, from, to, ending);
  xk_fiber_switch(&from.sp, to.sp);
  afterSwitch(fake_stack);
}
#endif

#else

void fiberInit(FiberContext& fiber, void* stack, size_t stack_bytes, void (*entry)()) {
  g_fiber_inits.fetch_add(1, std::memory_order_relaxed);
  freshStack(stack, stack_bytes);
  freshTsanFiber(fiber);
  getcontext(&fiber.ctx);
  fiber.ctx.uc_stack.ss_sp = stack;
  fiber.ctx.uc_stack.ss_size = stack_bytes;
  fiber.ctx.uc_link = nullptr;
  makecontext(&fiber.ctx, entry, 0);
  fiber.stack_bottom = stack;
  fiber.stack_bytes = stack_bytes;
}

void fiberSwitch(FiberContext& from, FiberContext& to, bool ending) {
  void* fake_stack = nullptr;
  beforeSwitch(&fake_stack, from, to, ending);
  swapcontext(&from.ctx, &to.ctx);
  afterSwitch(fake_stack);
}

#endif

}  // namespace xk
