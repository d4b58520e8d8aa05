// The di/dt burn's kernels: the streaming buffer's fill, written once for the card and the
// simulated card, and the modulated load, a square wave of work and sleep in one kernel per load
// kind. The modulated kernels exist on NVIDIA cards only (they sleep with __nanosleep and read the
// global timer); on the simulated card each has a behavioural twin that lasts its run time and
// draws the share of the card its burst and duty would.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk {

// The load the square wave switches; the values are the kernels' template arguments.
enum class DidtLoad : int32_t { AluMem = 0, Alu = 1, Mem = 2, Fp64 = 3, Tensor = 4 };
inline constexpr int kDidtLoadCount = 5;

// One 16-byte unit of the memory load.
struct DidtFloat4 {
  float x, y, z, w;
};

// The bodies: what every thread of the active half does per step, given with the buffer it streams.
struct AluMemBody {
  float* buf;
  uint64_t n;  // floats
  int32_t burst;
};
struct AluBody {
  float* buf;  // written only for a value the FMAs never give, so that the work is not dead
  int32_t burst;
};
struct MemBody {
  const DidtFloat4* src;
  DidtFloat4* dst;  // the same buffer as src
  uint64_t n;       // float4 units
};
struct Fp64Body {
  double* buf;
  uint64_t n;  // doubles
  int32_t burst;
};
struct TensorBody {
  float* buf;  // written only for a value the products never give
  int32_t burst;
};

// The arguments of a modulated launch: for `run_ns` from its start, periods of `period_ns` whose
// first `duty_pct` percent run the body (`chunk` steps between looks at the timer) and whose rest
// sleeps. Duty 100 never sleeps.
template <class Body>
struct DidtArgs {
  Body body;
  int32_t chunk;
  uint64_t period_ns;
  uint32_t duty_pct;
  uint64_t run_ns;
};

struct DidtFillArgs {
  float* buf;
  uint64_t count;
};

// Finite values in [0.5, 1.5): the FMAs of the loads stay bounded over any burst.
template <class Thread>
XK_HD void fillDidtBufferBody(Thread& t, const DidtFillArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  for (uint64_t i = t.globalX(); i < a.count; i += stride) a.buf[i] = 0.5f + static_cast<float>(i & 1023) * (1.0f / 1024);
}

extern const KernelInfo kFillDidtBuffer;

// The modulated kernel of a load ("didtModulated<N>", N its DidtLoad value).
const KernelInfo& didtModulatedKernel(DidtLoad load);

// The share of the card's full load one modulated launch draws on the simulated card: the load's
// weight (memory streaming and the lighter loads below the mixed one), rising with the burst
// toward it, times the active share of each period.
double didtLoadShare(DidtLoad load, int32_t burst, uint32_t duty_pct);

}  // namespace xk
