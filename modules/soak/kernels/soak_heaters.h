// The soak's own heaters beside the tensor recipe: the FP32 heater (plain or in matrix-product
// form), the FP64 heater and the memory heaters (read and write, read-only, striding), with the
// launch shapes and buffer sizes the soak gives them. Each launch lasts its work on the card; the
// host reads nothing back from a heater.
#pragma once

#include <algorithm>
#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/common/hbm_kernels.h"

namespace xk {

inline constexpr uint64_t kHeatBufFloats = 1ULL << 28;   // heat_buf: 1 GiB
// A card that cannot hold heat_buf whole (a 1 GiB card) heats from the largest power-of-two share
// of it that it holds, down to this: the heaters' work lies in their FMAs, not in the buffer's size.
inline constexpr uint64_t kLeastHeatBufFloats = 1ULL << 22;  // 16 MiB
inline constexpr uint64_t kFp64BufDoubles = 1ULL << 26;  // fp64_buf: 512 MiB
inline constexpr int32_t kSgemmFormIters = 10000;
// The mask of the operand words the matrix-product form reads from a buffer of `floats` floats
// (a power of two, four floats a word): 0x3ffffff for the whole heat_buf.
inline constexpr int64_t sgemmFormMask(uint64_t floats) { return static_cast<int64_t>(floats / 4) - 1; }
inline constexpr int32_t kMemoryHeaterPasses = 8;
inline constexpr uint64_t kHbmWordsPerMiB = 65536;
inline constexpr uint64_t kLeastMemoryHeaterMiB = 16;  // the least each memory heater buffer is halved to

struct HeatArgs {
  int32_t iters;
  float* buf;
  uint64_t n;
};
struct Fp64HeatArgs {
  int32_t iters;
  double* buf;
  uint64_t n;
};
struct SgemmFormArgs {
  int32_t iters;
  const HbmWord* operands;  // four floats a word
  int64_t n;                // mask of the operand words read
  float* out;               // one float per thread
};
struct FloatFillArgs {
  float* buf;
  uint64_t n;
};

// Heaters' simulated forms run one thread: the host reads a heater's sink at most.
inline constexpr KernelTraits kHeaterTraits = [] {
  KernelTraits t;
  t.twin_threads = 1;
  return t;
}();

// The share of the card a heater launch draws: its threads against what the card's SMs hold (2048
// each), times what its units draw at full occupancy (memory-bound heaters leave the ALUs idle).
template <int PercentAtFull>
double heaterLoad(const void*, const LaunchShape& shape, const KernelRates& card) {
  const double threads = static_cast<double>(shape.grid.count() * shape.block.count());
  const double share = std::min(1.0, threads / (2048.0 * std::max<uint32_t>(1, card.sm_count)));
  return share * PercentAtFull / 100.0;
}

// The matrix-product form's share: each of its threads keeps sixteen independent accumulator chains
// in flight, as a register tile does, so its two blocks an SM keep the FP32 lanes as busy as a full
// card of single-chain threads would; its threads count once for each chain.
inline constexpr int32_t kSgemmFormChains = 16;
double sgemmFormLoad(const void* args, const LaunchShape& shape, const KernelRates& card);

extern const KernelInfo kHeatKernel;
extern const KernelInfo kFp64HeatKernel;
extern const KernelInfo kSgemmFormKernel;
extern const KernelInfo kFillSgemmFormOperands;
extern const KernelInfo kHbmStridingKernel;

// FMA operations of one launch: iters x n x 8 for the plain FP32 heater, grid threads x iters x
// 1024 for the matrix-product form.
double heatWorkPerLaunch(int32_t iters, uint64_t n);
double sgemmFormWorkPerLaunch(int32_t sm_count);

// Blocks per SM of the FP32, FP64 and memory heaters: `heat_waves` when >= 1, else 1 with a tensor
// recipe set up, else 16.
int heaterBlocksPerSm(int32_t heat_waves, bool recipe_set_up);
// The memory heater's: as above, except read-only without heat_waves or recipe: sm_count / 2 within
// 16 to 64.
int memoryHeaterBlocksPerSm(int32_t heat_waves, bool recipe_set_up, int32_t vram_rw_code, int32_t sm_count);
// MiB of each of the memory heater's two buffers: heat_hbm_buf_mb when >= 1; 1024 without a
// memory reading or under a 4 GiB budget; else min(8192 (32768 read-only), budget / 4 MiB); the
// low 44 bits.
uint64_t memoryHeaterMiB(int32_t heat_hbm_buf_mb, bool memory_read, uint64_t budget_bytes, int32_t vram_rw_code);
// The SM slots of the hot verify: the measured count when sm_count <= v <= 4096, else sm_count.
uint32_t smSlotsFrom(int32_t sm_count, bool measured, uint32_t v);

// The memory heaters: MLP 4, 12 or 16 run that instance, any other value MLP 8; n words of each
// buffer, `passes` passes, on `stream`. The launch status is answered.
int launchHbmHeat(GpuRuntime& rt, int32_t mlp, uint32_t grid, uint32_t block, GpuStream stream, int32_t passes,
                  const HbmWord* src, HbmWord* dst, uint64_t n);
int launchHbmRead(GpuRuntime& rt, int32_t mlp, uint32_t grid, uint32_t block, GpuStream stream, int32_t passes,
                  const HbmWord* src, HbmWord* dst, uint64_t n);
// The heater kernel `launchHbmHeat` / `launchHbmRead` runs for an MLP.
const KernelInfo& hbmHeatKernelFor(int32_t mlp);
const KernelInfo& hbmReadKernelFor(int32_t mlp);

}  // namespace xk
