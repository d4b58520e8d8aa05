// The fill and verify kernels of the VRAM sweep: one grid over one chunk of the claim, each
// thread striding over the chunk's words, each adding the words it touched to a walk counter once,
// so the host can prove that every word was written and compared.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/kernel_source.h"
#include "modules/memory/vram_pattern.h"

namespace xk {

struct VramFillArgs {
  uint64_t* buffer;
  uint64_t words;
  uint64_t value;
  int32_t kind;
  uint64_t base;  // claim word index of buffer[0]
  uint64_t* walk;  // the walk slot the words written are added to
};

struct VramVerifyArgs {
  const uint64_t* buffer;
  uint64_t words;
  uint64_t value;
  int32_t kind;
  uint64_t* mismatch_count;
  BadWord* bad;
  uint32_t capacity;
  uint64_t base;
  uint64_t* walk;  // the walk slot the words checked are added to
};

template <class Thread>
XK_HD void vramFillBody(Thread& t, const VramFillArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  uint64_t written = 0;
  for (uint64_t i = t.globalX(); i < a.words; i += stride) {
    a.buffer[i] = vramPatternWord(a.kind, a.value, a.base + i);
    ++written;
  }
  t.atomicAdd(a.walk, written);
}

// A wrong word takes the next slot of the pass's counter; the first `capacity` of them are kept.
template <class Thread>
XK_HD void vramVerifyBody(Thread& t, const VramVerifyArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  uint64_t checked = 0;
  for (uint64_t i = t.globalX(); i < a.words; i += stride) {
    const uint64_t expected = vramPatternWord(a.kind, a.value, a.base + i);
    const uint64_t got = a.buffer[i];
    ++checked;
    if (got == expected) continue;
    const uint64_t slot = t.atomicAdd(a.mismatch_count, uint64_t{1});
    if (slot < a.capacity) a.bad[slot] = BadWord{a.base + i, got, expected};
  }
  t.atomicAdd(a.walk, checked);
}

extern const KernelInfo kVramFillKernel;
extern const KernelInfo kVramVerifyKernel;

// The launch shape of every sweep kernel: 1024 blocks of 256 threads on the default stream.
LaunchShape vramSweepShape();

}  // namespace xk
