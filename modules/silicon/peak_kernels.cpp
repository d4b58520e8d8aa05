/*
 * Describes the peak kernels in two parallel tables and launches them by number. The kernel number
 * indexes both kRows, which gives the launch shape and the expected rate, and kKernels, which
 * gives the launchable kernel. launchPeakKernel sends a number to its family's launcher, and each
 * path ends in launchOn, which builds the shape, launches and returns one status. The tcgen05
 * family needs one step more, as its shared-memory limit must be set before the launch.
 */
#include "modules/silicon/peak_kernels.h"

#include <algorithm>
#include <array>

#include "modules/common/peak_model.h"

XK_DECLARE_CUDA_KERNEL(kPeakFfma32Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakDfma64Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakDmma64Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaTf32Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaF16Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaF16K8Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaBf16Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaS8Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaS8K16Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaS4Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaS4K32Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakMmaE4m3Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakDmma64k8Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakHfma2Cuda)
XK_DECLARE_CUDA_KERNEL(kPeakDp4aCuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaPeak15Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaPeak16Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaPeak17Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaPeak18Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaPeak19Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak20Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak21Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak22Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak23Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak24Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak25Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak26Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak27Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak28Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak29Cuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05Peak30Cuda)
XK_DECLARE_CUDA_KERNEL(kBlockScaledPeak31Cuda)
XK_DECLARE_CUDA_KERNEL(kBlockScaledPeak32Cuda)
XK_DECLARE_CUDA_KERNEL(kBlockScaledPeak33Cuda)
XK_DECLARE_CUDA_KERNEL(kBlockScaledPeak34Cuda)

namespace xk {

namespace {

// Inclusive ranges of kernel numbers that follow one another without a gap. They must agree with
// the row order of kRows and kKernels, since the launchers and peakSharedBytes choose by these
// bounds alone.
constexpr int32_t kWgmmaFirst = 15, kWgmmaLast = 19;
constexpr int32_t kTcgen05First = 20, kTcgen05Last = 30;
constexpr int32_t kBlockScaledFirst = 31, kBlockScaledLast = 34;
constexpr uint32_t kWgmmaShared = 40960;
// 32 KiB plus 16 bytes; the larger size below is 48 KiB plus 16 bytes.
constexpr uint32_t kTcgen05SharedSmall = 32784;
constexpr uint32_t kTcgen05SharedLarge = 49168;

using Unit = KernelPrecision;
// A row's position in kRows is its kernel number. Inserting a row in the middle shifts the later
// numbers, so the peakInfo indices, the family ranges and the literal 29 and 30 in peakSharedBytes
// would have to move with it.
struct PeakRow {
  PeakShape shape;
  Unit unit;
  // Kept apart from the operation count because the two are not proportional: row 20 has a quarter
  // of row 21's operations (1048576 against 4194304) but half its multiple (0.5 against 1).
  double multiple;  // of the unit's peak: a precision's dense rate relative to its unit
};

// Tensor rates relative to the card's dense FP16 one: tf32 half of it, 8-bit formats twice it,
// 4-bit formats four times it; FP64 matrix work twice the FP64 FMA rate; a 4-way byte dot
// product eight operations where an FP32 FMA has two.
constexpr std::array<PeakRow, kPeakKernelCount> kRows = {{
    {{256, 2, 4096}, Unit::fp32, 1},        // ffma32
    {{256, 2, 4096}, Unit::fp64, 1},        // dfma64
    {{256, 2, 32768}, Unit::fp64, 2},       // dmma64
    {{256, 2, 131072}, Unit::tensor, 0.5},  // mmaTf32
    {{256, 2, 262144}, Unit::tensor, 1},    // mmaF16
    {{256, 2, 131072}, Unit::tensor, 1},    // mmaF16K8
    {{256, 2, 262144}, Unit::tensor, 1},    // mmaBf16
    {{256, 2, 524288}, Unit::tensor, 2},    // mmaS8
    {{256, 2, 131072}, Unit::tensor, 2},    // mmaS8K16
    {{256, 2, 1048576}, Unit::tensor, 4},   // mmaS4
    {{256, 2, 262144}, Unit::tensor, 4},    // mmaS4K32
    {{256, 2, 524288}, Unit::tensor, 2},    // mmaE4m3
    {{256, 1, 131072}, Unit::fp64, 2},      // dmma64k8
    {{256, 2, 8192}, Unit::fp16, 1},        // hfma2
    {{256, 2, 16384}, Unit::fp32, 4},       // dp4a
    {{128, 2, 1048576}, Unit::tensor, 0.5}, // wgmma tf32
    {{128, 2, 2097152}, Unit::tensor, 1},   // wgmma fp16
    {{128, 2, 2097152}, Unit::tensor, 1},   // wgmma bf16
    {{128, 2, 4194304}, Unit::tensor, 2},   // wgmma fp8
    {{128, 2, 4194304}, Unit::tensor, 2},   // wgmma int8
    {{128, 1, 1048576}, Unit::tensor, 0.5}, // tcgen05 tf32
    {{128, 1, 4194304}, Unit::tensor, 1},   // tcgen05 fp16
    {{128, 1, 4194304}, Unit::tensor, 1},   // tcgen05 bf16
    {{128, 1, 8388608}, Unit::tensor, 2},   // tcgen05 fp8
    {{128, 1, 8388608}, Unit::tensor, 2},   // tcgen05 int8
    {{128, 1, 8388608}, Unit::tensor, 2},   // tcgen05 mxfp8
    {{128, 1, 8388608}, Unit::tensor, 2},   // tcgen05 mxfp6
    {{128, 1, 16777216}, Unit::tensor, 4},  // tcgen05 mxfp4
    {{128, 1, 16777216}, Unit::tensor, 4},  // tcgen05 nvfp4
    {{128, 1, 12582912}, Unit::tensor, 3},  // tcgen05 mxfp4 (10.3)
    {{128, 1, 12582912}, Unit::tensor, 3},  // tcgen05 nvfp4 (10.3)
    {{256, 2, 524288}, Unit::tensor, 2},    // block-scaled mxfp8
    {{256, 2, 524288}, Unit::tensor, 2},    // block-scaled mxfp6
    {{256, 2, 1048576}, Unit::tensor, 4},   // block-scaled mxfp4
    {{256, 2, 1048576}, Unit::tensor, 4},   // block-scaled nvfp4
}};

// Guards the table lookups by number; a negative number must be caught before the cast to size_t
// turns it into a huge index.
bool known(int32_t kernel) { return kernel >= 0 && kernel < kPeakKernelCount; }

// K is a template argument because the row becomes part of another template argument, PeakWork,
// and must be known at compile time. An index beyond the table therefore fails to compile instead
// of reading past the end.
template <int32_t K>
constexpr KernelInfo peakInfo(const char* name, const CudaKernelOps* cuda, const char* arch_specific = nullptr) {
  constexpr PeakRow row = kRows[K];
  return peakKernel<PeakWork{row.shape.ops_per_block_iteration, row.unit, row.multiple}>(
      name, cuda, nullptr, KernelTraits{.arch_specific = arch_specific});
}

// Entry K must be peakInfo<K>. If the two differ, peakKernelInfo returns a kernel carrying another
// row's work figures, while launchOn takes the thread count from the row of the number it was
// given.
const std::array<KernelInfo, kPeakKernelCount> kKernels = {
    peakInfo<0>("peakFfma32", XK_CUDA_KERNEL(kPeakFfma32Cuda)),
    peakInfo<1>("peakDfma64", XK_CUDA_KERNEL(kPeakDfma64Cuda)),
    peakInfo<2>("peakDmma64", XK_CUDA_KERNEL(kPeakDmma64Cuda)),
    peakInfo<3>("peakMmaTf32", XK_CUDA_KERNEL(kPeakMmaTf32Cuda)),
    peakInfo<4>("peakMmaF16", XK_CUDA_KERNEL(kPeakMmaF16Cuda)),
    peakInfo<5>("peakMmaF16K8", XK_CUDA_KERNEL(kPeakMmaF16K8Cuda)),
    peakInfo<6>("peakMmaBf16", XK_CUDA_KERNEL(kPeakMmaBf16Cuda)),
    peakInfo<7>("peakMmaS8", XK_CUDA_KERNEL(kPeakMmaS8Cuda)),
    peakInfo<8>("peakMmaS8K16", XK_CUDA_KERNEL(kPeakMmaS8K16Cuda)),
    peakInfo<9>("peakMmaS4", XK_CUDA_KERNEL(kPeakMmaS4Cuda)),
    peakInfo<10>("peakMmaS4K32", XK_CUDA_KERNEL(kPeakMmaS4K32Cuda)),
    peakInfo<11>("peakMmaE4m3", XK_CUDA_KERNEL(kPeakMmaE4m3Cuda)),
    peakInfo<12>("peakDmma64k8", XK_CUDA_KERNEL(kPeakDmma64k8Cuda)),
    peakInfo<13>("peakHfma2", XK_CUDA_KERNEL(kPeakHfma2Cuda)),
    peakInfo<14>("peakDp4a", XK_CUDA_KERNEL(kPeakDp4aCuda)),
    peakInfo<15>("wgmmaPeak<15>", XK_CUDA_KERNEL(kWgmmaPeak15Cuda), "sm90a"),
    peakInfo<16>("wgmmaPeak<16>", XK_CUDA_KERNEL(kWgmmaPeak16Cuda), "sm90a"),
    peakInfo<17>("wgmmaPeak<17>", XK_CUDA_KERNEL(kWgmmaPeak17Cuda), "sm90a"),
    peakInfo<18>("wgmmaPeak<18>", XK_CUDA_KERNEL(kWgmmaPeak18Cuda), "sm90a"),
    peakInfo<19>("wgmmaPeak<19>", XK_CUDA_KERNEL(kWgmmaPeak19Cuda), "sm90a"),
    peakInfo<20>("tcgen05Peak<20>", XK_CUDA_KERNEL(kTcgen05Peak20Cuda), "sm100a"),
    peakInfo<21>("tcgen05Peak<21>", XK_CUDA_KERNEL(kTcgen05Peak21Cuda), "sm100a"),
    peakInfo<22>("tcgen05Peak<22>", XK_CUDA_KERNEL(kTcgen05Peak22Cuda), "sm100a"),
    peakInfo<23>("tcgen05Peak<23>", XK_CUDA_KERNEL(kTcgen05Peak23Cuda), "sm100a"),
    peakInfo<24>("tcgen05Peak<24>", XK_CUDA_KERNEL(kTcgen05Peak24Cuda), "sm100a"),
    peakInfo<25>("tcgen05Peak<25>", XK_CUDA_KERNEL(kTcgen05Peak25Cuda), "sm100a"),
    peakInfo<26>("tcgen05Peak<26>", XK_CUDA_KERNEL(kTcgen05Peak26Cuda), "sm100a"),
    peakInfo<27>("tcgen05Peak<27>", XK_CUDA_KERNEL(kTcgen05Peak27Cuda), "sm100a"),
    peakInfo<28>("tcgen05Peak<28>", XK_CUDA_KERNEL(kTcgen05Peak28Cuda), "sm100a"),
    peakInfo<29>("tcgen05Peak<29>", XK_CUDA_KERNEL(kTcgen05Peak29Cuda), "sm100a"),
    peakInfo<30>("tcgen05Peak<30>", XK_CUDA_KERNEL(kTcgen05Peak30Cuda), "sm100a"),
    peakInfo<31>("blockScaledPeak<31>", XK_CUDA_KERNEL(kBlockScaledPeak31Cuda), "sm120f"),
    peakInfo<32>("blockScaledPeak<32>", XK_CUDA_KERNEL(kBlockScaledPeak32Cuda), "sm120f"),
    peakInfo<33>("blockScaledPeak<33>", XK_CUDA_KERNEL(kBlockScaledPeak33Cuda), "sm120f"),
    peakInfo<34>("blockScaledPeak<34>", XK_CUDA_KERNEL(kBlockScaledPeak34Cuda), "sm120f"),
};

// A launch on the default stream, answering the launch's status and clearing it as the
// runtime's last error does.
int launchOn(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  LaunchShape shape;
  // A negative grid becomes 0; cast directly, -1 would ask for 4294967295 blocks.
  shape.grid = Dim3{static_cast<uint32_t>(std::max(grid, 0)), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(peakShape(kernel).threads), 1, 1};
  // The shape asks for the same byte count that launchTcgen05Peak sets as the kernel's limit.
  shape.shared_bytes = peakSharedBytes(kernel);
  const int launched = rt.launch(peakKernelInfo(kernel), shape, PeakArgs{iterations, output});
  // Read even when the launch has already failed, so that its error does not stay pending. The
  // launch's own status wins; the last error counts only when the launch reported 0, and it may
  // then come from an earlier call that nobody cleared.
  const int last = rt.getLastError();
  return launched != 0 ? launched : last;
}

}  // namespace

// An unknown number gives a default PeakShape here, whereas peakKernelInfo falls back to kernel 0.
// Code that uses both must settle the number first.
PeakShape peakShape(int32_t kernel) { return known(kernel) ? kRows[static_cast<size_t>(kernel)].shape : PeakShape{}; }

uint32_t peakSharedBytes(int32_t kernel) {
  if (kernel >= kWgmmaFirst && kernel <= kWgmmaLast) return kWgmmaShared;
  // Tested before the range below, which also contains 29 and 30. Kernels 20, 29 and 30 get 32784
  // bytes, and 21 to 28 get 49168.
  if (kernel == kTcgen05First || kernel == 29 || kernel == 30) return kTcgen05SharedSmall;
  if (kernel > kTcgen05First && kernel <= kTcgen05Last) return kTcgen05SharedLarge;
  // Kernels outside the wgmma and tcgen05 ranges, the block-scaled ones included, ask for no
  // dynamic shared memory.
  return 0;
}

// The fallback to entry 0 means the returned reference is valid for any number.
const KernelInfo& peakKernelInfo(int32_t kernel) { return kKernels[known(kernel) ? static_cast<size_t>(kernel) : 0]; }

namespace cuda {

// The entry point for any kernel number. It differs from the family launchers in how it treats a
// bad number: they return kInvalidValue, while this one runs kernel 0 and returns that launch's
// status.
int launchPeakKernel(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  if (kernel >= kWgmmaFirst && kernel <= kWgmmaLast) return launchWgmmaPeak(rt, kernel, grid, iterations, output);
  if (kernel >= kTcgen05First && kernel <= kTcgen05Last) return launchTcgen05Peak(rt, kernel, grid, iterations, output);
  if (kernel >= kBlockScaledFirst && kernel <= kBlockScaledLast) {
    return launchBlockScaledPeak(rt, kernel, grid, iterations, output);
  }
  // The number is replaced before the call, not inside launchOn, because there an unknown one
  // would pair kernel 0 with the thread count of a default shape.
  return launchOn(rt, known(kernel) ? kernel : 0, grid, iterations, output);
}

}  // namespace cuda

// A number outside the family is refused before any runtime call, so no error is left pending by
// it.
int launchWgmmaPeak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  if (kernel < kWgmmaFirst || kernel > kWgmmaLast) return gpu_status::kInvalidValue;
  return launchOn(rt, kernel, grid, iterations, output);
}

int launchTcgen05Peak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  if (kernel < kTcgen05First || kernel > kTcgen05Last) return gpu_status::kInvalidValue;
  // Has to come before the launch, which requests this many bytes. If the runtime refuses the
  // limit, nothing is launched and the refusal's status is returned.
  if (int st = rt.funcSetMaxDynamicSharedMemory(peakKernelInfo(kernel), static_cast<int>(peakSharedBytes(kernel)))) {
    rt.getLastError();  // the refusal is answered here, not left for the next launch to report
    return st;
  }
  return launchOn(rt, kernel, grid, iterations, output);
}

// Needs no limit call like the one for tcgen05, since peakSharedBytes is 0 for 31 to 34.
int launchBlockScaledPeak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  if (kernel < kBlockScaledFirst || kernel > kBlockScaledLast) return gpu_status::kInvalidValue;
  return launchOn(rt, kernel, grid, iterations, output);
}

}  // namespace xk
