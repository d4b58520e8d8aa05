// The tensor heaters' device code as the host sees it: the launch record of one heater launch, the
// kernels of each recipe family (register-MMA, warpgroup, tensor-memory and ALU), the accumulate
// rate probe, the operand fills and the image probes that tell whether this program carries device
// code for a card. The heaters are device-only; their simulated forms write only what the host
// reads (sink element 2, the image probes' element 3) and last their work over the card's rates.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/kernel_source.h"
#include "modules/common/hbm_kernels.h"

namespace xk {

// Handed to every heater kernel by value; the host fills it in TensorHeater::prepare.
struct MmaHeatShape {
  int32_t tiles;
  int32_t iters;
  int32_t a_sets;
  int32_t b_sets;
  int32_t fixed_a;
  int32_t fixed_b;
  int32_t reserved_a;
  int32_t reserved_b;
  int32_t mma_units;
  int32_t reserved_c;
  int32_t mma_warps;
  int32_t stream_words;  // 16-byte words a streaming warp owns
  int32_t staged_mode;   // 2 with a staged output, else 3
  int32_t stream_warps;
  int32_t slice_warps;
  int32_t slice_words;  // 16-byte words a slice warp owns
  int32_t min_iters;
  int32_t mma_repeat;
};

// What one launch of the tensor heater needs; the warpgroup and tensor-memory launchers take it
// whole.
struct MmaHeatLaunch {
  GpuStream stream = nullptr;
  const HbmWord* a = nullptr;
  const HbmWord* b = nullptr;
  HbmWord* c = nullptr;  // always null
  MmaHeatShape shape{};
  int32_t blocks = 0;
  int32_t threads = 0;
  int32_t smem_bytes = 0;
  float* sink = nullptr;
  const HbmWord* staged_in = nullptr;
  HbmWord* staged_out = nullptr;
};

// Sink elements: 0 and 1 take what the kernels fold; 2 turns non-zero when a staged buffer does
// not start on a 1024-byte boundary; 3 is 7.0 after an image probe ran.
inline constexpr int kSinkFloats = 4;
inline constexpr int kSinkMisaligned = 2;
inline constexpr int kSinkImage = 3;
inline constexpr float kImageProbeValue = 7.0f;
inline constexpr uint64_t kStagedAlignment = 1024;

// The register-MMA, warpgroup and tensor-memory heaters.
struct MmaHeatArgs {
  const HbmWord* a;
  const HbmWord* b;  // register-MMA kernels only
  HbmWord* c;
  MmaHeatShape shape;
  float* sink;
  const HbmWord* staged_in;
  HbmWord* staged_out;
};
// The ALU heaters.
struct AluHeatArgs {
  MmaHeatShape shape;
  float* sink;
};
struct SinkArgs {
  float* sink;
};
struct AccumulateProbeArgs {
  float* sink;
  int32_t steps;
};
// Operand fills: `count` elements of the fill's type (4-byte floats, 2-byte halves, 1-byte E4M3
// values, 8-byte doubles) from `seed`.
struct OperandFillArgs {
  void* data;
  uint64_t count;
  uint32_t seed;
  bool variant;  // E4M3 fill: the second value range
};
// The soak's plain tensor heaters: `iters` iterations, one float per thread left in `buf`.
struct TensorHeatArgs {
  int32_t iters;
  float* buf;
};

// A staged buffer the extra warps need on a 1024-byte boundary, and is not.
XK_HD inline bool stagedMisaligned(const void* p) {
  return p != nullptr && (reinterpret_cast<uintptr_t>(p) % kStagedAlignment) != 0;
}

// The fills' values, as bits of their type: finite, between 1/4 and 2 (E4M3's variant: near 1/64).
XK_HD inline uint32_t operandHash(uint64_t i, uint32_t seed) {
  uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B1u ^ static_cast<uint32_t>(i >> 32) ^ (seed * 0x85EBCA6Bu);
  x ^= x >> 15;
  return x * 0x2C1B3C6Du;
}
XK_HD inline uint32_t floatOperandBits(uint64_t i, uint32_t seed) { return 0x3E800000u | (operandHash(i, seed) & 0x00FFFFFFu); }
XK_HD inline uint16_t halfOperandBits(uint64_t i, uint32_t seed) {
  return static_cast<uint16_t>(0x3400u | (operandHash(i, seed) & 0x07FFu));
}
// The wide fill: halves over a wider range, 1/64 to 2.
XK_HD inline uint16_t wideHalfOperandBits(uint64_t i, uint32_t seed) {
  return static_cast<uint16_t>(0x2400u | (operandHash(i, seed) & 0x17FFu));
}
XK_HD inline uint8_t e4m3OperandBits(uint64_t i, uint32_t seed, bool variant) {
  return static_cast<uint8_t>((variant ? 0x18u : 0x30u) | (operandHash(i, seed) & 0x0Fu));
}
XK_HD inline uint64_t doubleOperandBits(uint64_t i, uint32_t seed) {
  return 0x3FD0000000000000ULL | (uint64_t{operandHash(i, seed)} << 20);
}

// Every image probe: the first thread writes 7.0 to element 3 of the sink.
template <class Thread>
XK_HD void imageProbeBody(Thread& t, const SinkArgs& a) {
  if (t.globalX() == 0) a.sink[kSinkImage] = kImageProbeValue;
}

// Instances, by the names the machine code gives them.
extern const KernelInfo kMmaHeatKernel[6];  // MmaStep 0 to 5
extern const KernelInfo kMmaK4HeatKernel;
extern const KernelInfo kMmaK8HeatKernel;
extern const KernelInfo kAluChainKernel[4];  // <false,false>, <true,false>, <false,true>, <true,true>
extern const KernelInfo kAluMixKernel[2];    // <false>, <true>
extern const KernelInfo kAluSharedKernel[2];  // <0>, <2>
extern const KernelInfo kAluChaosKernel;
extern const KernelInfo kMmaAccumulateRateProbe[2];  // <false> FP32 accumulators, <true> FP16
extern const KernelInfo kFillMmaOperandsFloat;
extern const KernelInfo kFillMmaOperandsHalf;
extern const KernelInfo kFillMmaOperandsE4m3;
extern const KernelInfo kFillMmaOperandsWide;
extern const KernelInfo kFillMmaOperandsF64;
extern const KernelInfo kMmaImageProbe;
extern const KernelInfo kMmaK4ImageProbe;
extern const KernelInfo kAluImageProbe;
extern const KernelInfo kWgmmaImageProbe;
extern const KernelInfo kTcgen05ImageProbe;
extern const KernelInfo kTensorHeatKernel[4];     // ACC 1, 2, 4, 8
extern const KernelInfo kFp8TensorHeatKernel[4];  // ACC 1, 2, 4, 8

// The warpgroup heater instance of a recipe id: <256, false> for id 2, else <128, true>.
const KernelInfo& wgmmaHeatKernelFor(int32_t id);
// The tensor-memory instance: <false, true> for ids 29 and 30, <false, false> for 4, 11, 12 and
// 13, else <true, false>.
const KernelInfo& tcgen05HeatKernelFor(int32_t id);

// Raise the dynamic shared-memory limit of the recipe's instance; the runtime's status.
int allowWgmmaHeatSmem(GpuRuntime& rt, int32_t id, int32_t smem_bytes);
int allowTcgen05HeatSmem(GpuRuntime& rt, int32_t id, int32_t smem_bytes);
// One launch of the recipe's instance as the record says; a refused configuration launches nothing.
// The launch status is answered.
int launchWgmmaHeat(GpuRuntime& rt, int32_t id, const MmaHeatLaunch& l);
int launchTcgen05Heat(GpuRuntime& rt, int32_t id, const MmaHeatLaunch& l);
// One block of one thread on the default stream.
int launchWgmmaImageProbe(GpuRuntime& rt, float* sink);
int launchTcgen05ImageProbe(GpuRuntime& rt, float* sink);

// The soak's plain tensor heaters: ACC 1, 2 and 8 run that instance, any other value ACC 4.
const KernelInfo& tensorHeatKernelFor(int32_t acc);
const KernelInfo& fp8TensorHeatKernelFor(int32_t acc);
int launchTensorHeat(GpuRuntime& rt, int32_t acc, uint32_t grid, uint32_t block, GpuStream stream, int32_t iters,
                     float* buf);
int launchFp8TensorHeat(GpuRuntime& rt, int32_t acc, uint32_t grid, uint32_t block, GpuStream stream, int32_t iters,
                        float* buf);
// Matrix operations one warp performs in one iteration of the plain tensor heaters, per ACC.
inline constexpr uint64_t kTensorHeatOpsPerAcc = 8 * 4096;
inline constexpr uint64_t kFp8TensorHeatOpsPerAcc = 8 * 8192;

}  // namespace xk
