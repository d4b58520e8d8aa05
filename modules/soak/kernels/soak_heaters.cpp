/*
 * Describes the soak's heaters as launchable kernels and works out how many blocks and how much
 * memory they get. On a simulated card a heater computes nothing: its work function gives the
 * bytes and operations that set how long a launch lasts, and its load function gives the share of
 * the card it draws. The sizing functions are plain arithmetic on settings and card readings. The
 * two memory launchers pick the kernel for an MLP value and hand it over with its shape and
 * stream.
 */
#include "modules/soak/kernels/soak_heaters.h"

#include <algorithm>

XK_DECLARE_CUDA_KERNEL(kHeatKernelCuda)
XK_DECLARE_CUDA_KERNEL(kFp64HeatKernelCuda)
XK_DECLARE_CUDA_KERNEL(kSgemmFormKernelCuda)
XK_DECLARE_CUDA_KERNEL(kFillSgemmFormOperandsCuda)
XK_DECLARE_CUDA_KERNEL(kHbmStridingKernelCuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelMlp4Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelMlp12Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelMlp16Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmHeatKernelMlp4Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmHeatKernelMlp8Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmHeatKernelMlp12Cuda)
XK_DECLARE_CUDA_KERNEL(kHbmHeatKernelMlp16Cuda)
XK_DECLARE_HIP_KERNEL(heatKernel)
XK_DECLARE_HIP_KERNEL(fp64HeatKernel)
XK_DECLARE_HIP_KERNEL(sgemmFormKernel)
XK_DECLARE_HIP_KERNEL(fillSgemmFormOperands)
XK_DECLARE_HIP_KERNEL(hbmStridingKernel)
XK_DECLARE_HIP_KERNEL(hbmReadKernelMlp4)
XK_DECLARE_HIP_KERNEL(hbmReadKernelMlp12)
XK_DECLARE_HIP_KERNEL(hbmReadKernelMlp16)
XK_DECLARE_HIP_KERNEL(hbmHeatKernelMlp4)
XK_DECLARE_HIP_KERNEL(hbmHeatKernelMlp8)
XK_DECLARE_HIP_KERNEL(hbmHeatKernelMlp12)
XK_DECLARE_HIP_KERNEL(hbmHeatKernelMlp16)

#include "modules/common/hbm_read.h"

namespace xk {

namespace {

// A heater's simulated form: the host reads nothing back from a heater, so its twin writes nothing
// and runs one block; its launch lasts its work over the card's rates.
template <typename Args>
void heaterTwin(KernelThread&, const Args&) {}

// The buffer counts as read and written once whatever iters is, while operations grow with it: 8
// FMAs of two operations for each element and iteration. With n = 2^28 and iters = 1000 that is 2
// GiB and about 4.29e12 operations.
KernelWork heatWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const HeatArgs*>(args);
  const uint64_t iters = a.iters > 0 ? static_cast<uint64_t>(a.iters) : 0;
  return KernelWork{a.n * sizeof(float) * 2, iters * a.n * 8 * 2, KernelPrecision::fp32};
}

KernelWork fp64HeatWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const Fp64HeatArgs*>(args);
  const uint64_t iters = a.iters > 0 ? static_cast<uint64_t>(a.iters) : 0;
  return KernelWork{a.n * sizeof(double) * 2, iters * a.n * 8 * 2, KernelPrecision::fp64};
}

// Work follows the launch shape here, not a buffer length: each thread reads one operand word and
// does 1024 FMAs an iteration. 512 threads at 10000 iterations make 81920000 bytes and about
// 1.05e10 operations.
KernelWork sgemmFormWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const SgemmFormArgs*>(args);
  const uint64_t threads = shape.grid.count() * shape.block.count();
  const uint64_t iters = a.iters > 0 ? static_cast<uint64_t>(a.iters) : 0;
  return KernelWork{threads * iters * sizeof(HbmWord), threads * iters * 1024 * 2, KernelPrecision::fp32};
}

KernelWork floatFillWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const FloatFillArgs*>(args)->n * sizeof(float), 0, KernelPrecision::fp32};
}

// Reads every word each pass (Ways 1), and writes it too (Ways 2).
template <uint64_t Ways>
KernelWork hbmPassWork(const void* args, const LaunchShape&) {
  // Eight passes over a 1 GiB buffer count as 8 GiB read-only and 16 GiB when written as well; no
  // arithmetic is counted.
  const auto& a = *static_cast<const HbmReadArgs*>(args);
  const uint64_t passes = a.passes > 0 ? static_cast<uint64_t>(a.passes) : 0;
  return KernelWork{passes * a.count * sizeof(HbmWord) * Ways, 0, KernelPrecision::fp32};
}

template <typename Args>
constexpr KernelInfo heater(const char* name, const CudaKernelOps* cuda, const HipKernelOps* hip, KernelWorkFn work,
                            KernelLoadFn load) {
  // Args must be the struct that the work function casts to, because that function receives an
  // untyped pointer.
  return withLoad(withWork(makeKernel<Args, heaterTwin<Args>>(name, cuda, hip, kHeaterTraits), work), load);
}

// The load numbers are percent of full draw once the SMs are filled: 60 for these read-only
// kernels, 70 for the ones that also write.
const KernelInfo kHbmReadMlp4 = heater<HbmReadArgs>("hbmReadKernelMlp4", XK_CUDA_KERNEL(kHbmReadKernelMlp4Cuda),
                                                    XK_HIP_KERNEL(hbmReadKernelMlp4), hbmPassWork<1>, heaterLoad<60>);
const KernelInfo kHbmReadMlp12 = heater<HbmReadArgs>("hbmReadKernelMlp12", XK_CUDA_KERNEL(kHbmReadKernelMlp12Cuda),
                                                     XK_HIP_KERNEL(hbmReadKernelMlp12), hbmPassWork<1>, heaterLoad<60>);
const KernelInfo kHbmReadMlp16 = heater<HbmReadArgs>("hbmReadKernelMlp16", XK_CUDA_KERNEL(kHbmReadKernelMlp16Cuda),
                                                     XK_HIP_KERNEL(hbmReadKernelMlp16), hbmPassWork<1>, heaterLoad<60>);
const KernelInfo kHbmHeatMlp4 = heater<HbmReadArgs>("hbmHeatKernelMlp4", XK_CUDA_KERNEL(kHbmHeatKernelMlp4Cuda),
                                                    XK_HIP_KERNEL(hbmHeatKernelMlp4), hbmPassWork<2>, heaterLoad<70>);
const KernelInfo kHbmHeatMlp8 = heater<HbmReadArgs>("hbmHeatKernelMlp8", XK_CUDA_KERNEL(kHbmHeatKernelMlp8Cuda),
                                                    XK_HIP_KERNEL(hbmHeatKernelMlp8), hbmPassWork<2>, heaterLoad<70>);
const KernelInfo kHbmHeatMlp12 = heater<HbmReadArgs>("hbmHeatKernelMlp12", XK_CUDA_KERNEL(kHbmHeatKernelMlp12Cuda),
                                                     XK_HIP_KERNEL(hbmHeatKernelMlp12), hbmPassWork<2>, heaterLoad<70>);
const KernelInfo kHbmHeatMlp16 = heater<HbmReadArgs>("hbmHeatKernelMlp16", XK_CUDA_KERNEL(kHbmHeatKernelMlp16Cuda),
                                                     XK_HIP_KERNEL(hbmHeatKernelMlp16), hbmPassWork<2>, heaterLoad<70>);

// The grid is the block count of the whole launch, so a count per SM must be multiplied by the SMs
// before it gets here.
int launchOn(GpuRuntime& rt, const KernelInfo& k, uint32_t grid, uint32_t block, GpuStream stream,
             const HbmReadArgs& args) {
  LaunchShape shape;
  shape.grid = Dim3{grid, 1, 1};
  shape.block = Dim3{block, 1, 1};
  shape.stream = stream;
  return rt.launch(k, shape, args);
}

}  // namespace

const KernelInfo kHeatKernel = heater<HeatArgs>("heatKernel", XK_CUDA_KERNEL(kHeatKernelCuda), XK_HIP_KERNEL(heatKernel),
                                                heatWork, heaterLoad<100>);
const KernelInfo kFp64HeatKernel = heater<Fp64HeatArgs>("fp64HeatKernel", XK_CUDA_KERNEL(kFp64HeatKernelCuda),
                                                        XK_HIP_KERNEL(fp64HeatKernel), fp64HeatWork, heaterLoad<90>);
double sgemmFormLoad(const void*, const LaunchShape& shape, const KernelRates& card) {
  // Two blocks of 256 threads an SM give 8192 chains against 2048, so the share is capped at 1.0;
  // a single block of 64 threads an SM gives 1024 chains and a share of 0.5. The floor of one SM
  // avoids a division by zero.
  const double chains = static_cast<double>(shape.grid.count() * shape.block.count()) * kSgemmFormChains;
  return std::min(1.0, chains / (2048.0 * std::max<uint32_t>(1, card.sm_count)));
}

const KernelInfo kSgemmFormKernel = heater<SgemmFormArgs>("sgemmFormKernel", XK_CUDA_KERNEL(kSgemmFormKernelCuda),
                                                          XK_HIP_KERNEL(sgemmFormKernel), sgemmFormWork, sgemmFormLoad);
const KernelInfo kFillSgemmFormOperands =
    heater<FloatFillArgs>("fillSgemmFormOperands", XK_CUDA_KERNEL(kFillSgemmFormOperandsCuda),
                          XK_HIP_KERNEL(fillSgemmFormOperands), floatFillWork, heaterLoad<50>);
const KernelInfo kHbmStridingKernel = heater<HbmReadArgs>("hbmStridingKernel", XK_CUDA_KERNEL(kHbmStridingKernelCuda),
                                                          XK_HIP_KERNEL(hbmStridingKernel), hbmPassWork<2>, heaterLoad<70>);

// Counts FMAs, so it is half the operations heatWork reports for the same launch. Both factors are
// converted first to keep the product out of integer overflow.
double heatWorkPerLaunch(int32_t iters, uint64_t n) { return static_cast<double>(iters) * static_cast<double>(n) * 8; }

// Holds for a launch of two blocks of 256 threads an SM; another shape needs this changed too. The
// leading 2.0 makes the whole product floating-point: 100 SMs give about 5.24e11, far beyond an
// int32_t.
double sgemmFormWorkPerLaunch(int32_t sm_count) { return 2.0 * sm_count * 256 * kSgemmFormIters * 1024; }

int heaterBlocksPerSm(int32_t heat_waves, bool recipe_set_up) {
  // An explicit setting wins over the recipe; 0 and negative values mean none was given.
  if (heat_waves >= 1) return heat_waves;
  return recipe_set_up ? 1 : 16;
}

int memoryHeaterBlocksPerSm(int32_t heat_waves, bool recipe_set_up, int32_t vram_rw_code, int32_t sm_count) {
  // 20 SMs give 10, raised to 16; 100 give 50; 144 give 72, lowered to 64.
  if (vram_rw_code == 1 && heat_waves < 1 && !recipe_set_up) return std::clamp(sm_count / 2, 16, 64);
  return heaterBlocksPerSm(heat_waves, recipe_set_up);
}

uint64_t memoryHeaterMiB(int32_t heat_hbm_buf_mb, bool memory_read, uint64_t budget_bytes, int32_t vram_rw_code) {
  // A MiB count below 2^44 can be turned into bytes without overflowing 64 bits.
  constexpr uint64_t kLow44 = (1ULL << 44) - 1;
  if (heat_hbm_buf_mb >= 1) return static_cast<uint64_t>(heat_hbm_buf_mb) & kLow44;
  // At exactly 4 GiB the division below also gives 1024, so the size does not jump at this limit.
  if (!memory_read || budget_bytes < (4ULL << 30)) return 1024;
  const uint64_t cap = vram_rw_code == 1 ? 32768 : 8192;
  // Dividing bytes by 4 MiB gives a quarter of the budget in MiB, so the two buffers together take
  // at most half. 24 GiB gives 6144 each; 40 GiB gives 10240, which stands for read-only and is
  // cut to 8192 otherwise.
  return std::min<uint64_t>(cap, budget_bytes / (4ULL << 20)) & kLow44;
}

// With 132 SMs, a measured 144 is kept, while 100 or 5000 falls back to 132. A negative SM count
// is treated as 0.
uint32_t smSlotsFrom(int32_t sm_count, bool measured, uint32_t v) {
  const uint32_t sms = sm_count > 0 ? static_cast<uint32_t>(sm_count) : 0;
  return measured && v >= sms && v <= 4096 ? v : sms;
}

const KernelInfo& hbmHeatKernelFor(int32_t mlp) {
  switch (mlp) {
    case 4: return kHbmHeatMlp4;
    case 12: return kHbmHeatMlp12;
    case 16: return kHbmHeatMlp16;
    // Takes 8 as well as values without an instance of their own, so a launch always has a kernel.
    default: return kHbmHeatMlp8;
  }
}

const KernelInfo& hbmReadKernelFor(int32_t mlp) {
  switch (mlp) {
    case 4: return kHbmReadMlp4;
    case 12: return kHbmReadMlp12;
    case 16: return kHbmReadMlp16;
    // The MLP 8 reader is the shared kHbmReadKernel, not one of the instances defined above.
    default: return kHbmReadKernel;
  }
}

int launchHbmHeat(GpuRuntime& rt, int32_t mlp, uint32_t grid, uint32_t block, GpuStream stream, int32_t passes,
                  const HbmWord* src, HbmWord* dst, uint64_t n) {
  // HbmReadArgs is filled by position: passes, source, destination, word count.
  return launchOn(rt, hbmHeatKernelFor(mlp), grid, block, stream, HbmReadArgs{passes, src, dst, n});
}

int launchHbmRead(GpuRuntime& rt, int32_t mlp, uint32_t grid, uint32_t block, GpuStream stream, int32_t passes,
                  const HbmWord* src, HbmWord* dst, uint64_t n) {
  // Reading takes the same argument struct as heating, destination included, so callers can switch
  // between the two launchers without changing their arguments.
  return launchOn(rt, hbmReadKernelFor(mlp), grid, block, stream, HbmReadArgs{passes, src, dst, n});
}

}  // namespace xk
