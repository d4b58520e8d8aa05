#include "modules/compute/gemm_kernels.h"

#include "hal/runtime/warp_thread.h"

XK_DECLARE_CUDA_KERNEL(kMmaFp8K32E4m3Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaFp8K32E5m2Cuda)
XK_DECLARE_CUDA_KERNEL(kFloatToFp8E4m3Cuda)
XK_DECLARE_CUDA_KERNEL(kFloatToFp8E5m2Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaK16Bf16Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaK16HalfCuda)
XK_DECLARE_CUDA_KERNEL(kFloatToTf32Cuda)
XK_DECLARE_CUDA_KERNEL(kFloatToBf16Cuda)
XK_DECLARE_CUDA_KERNEL(kFloatToHalfCuda)
XK_DECLARE_CUDA_KERNEL(kFmaGemmFp64Cuda)
XK_DECLARE_CUDA_KERNEL(kFmaGemmFp32Cuda)
XK_DECLARE_CUDA_KERNEL(kExactS4K32Cuda)
XK_DECLARE_CUDA_KERNEL(kExactS4K64Cuda)
XK_DECLARE_CUDA_KERNEL(kExactS8K16Cuda)
XK_DECLARE_CUDA_KERNEL(kExactS8K32Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaTf32K8Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaF16K8Cuda)

namespace xk {
namespace {

// Warp tiles meet at their matrix instructions: lane by lane their threads run as fibers.
constexpr KernelTraits kWarpKernel{.barriers = true};

template <typename T>
std::span<std::byte> bytesOf(T* p, uint64_t count) {
  return {reinterpret_cast<std::byte*>(p), static_cast<size_t>(count * sizeof(T))};
}
template <typename Args>
std::span<std::byte> productOutput(const void* args) {
  const auto* a = static_cast<const Args*>(args);
  return bytesOf(a->c, uint64_t(a->n) * uint64_t(a->n));
}
template <typename Args>
std::span<std::byte> convertOutput(const void* args) {
  const auto* a = static_cast<const Args*>(args);
  return bytesOf(a->dst, a->count);
}

}  // namespace

const KernelInfo kMmaFp8K32E4m3 = withUncheckedWarpLanes<Fp8GemmArgs, &mmaFp8K32E4m3Body<WarpThread>>(makeBodyKernel<Fp8GemmArgs, NoShared, &mmaFp8K32E4m3Body<KernelThread>>(
    "mmaFp8K32<false>", XK_CUDA_KERNEL(kMmaFp8K32E4m3Cuda), kWarpKernel, &productOutput<Fp8GemmArgs>));
const KernelInfo kMmaFp8K32E5m2 = withUncheckedWarpLanes<Fp8GemmArgs, &mmaFp8K32E5m2Body<WarpThread>>(makeBodyKernel<Fp8GemmArgs, NoShared, &mmaFp8K32E5m2Body<KernelThread>>(
    "mmaFp8K32<true>", XK_CUDA_KERNEL(kMmaFp8K32E5m2Cuda), kWarpKernel, &productOutput<Fp8GemmArgs>));
const KernelInfo kFloatToFp8E4m3 = makeBodyKernel<ConvertTo8Args, NoShared, &floatToFp8E4m3Body<KernelThread>>(
    "floatToFp8<false>", XK_CUDA_KERNEL(kFloatToFp8E4m3Cuda), {}, &convertOutput<ConvertTo8Args>);
const KernelInfo kFloatToFp8E5m2 = makeBodyKernel<ConvertTo8Args, NoShared, &floatToFp8E5m2Body<KernelThread>>(
    "floatToFp8<true>", XK_CUDA_KERNEL(kFloatToFp8E5m2Cuda), {}, &convertOutput<ConvertTo8Args>);
const KernelInfo kMmaK16Bf16 = withUncheckedWarpLanes<Half16GemmArgs, &mmaK16Bf16Body<WarpThread>>(makeBodyKernel<Half16GemmArgs, NoShared, &mmaK16Bf16Body<KernelThread>>(
    "mmaK16<__nv_bfloat16, true>", XK_CUDA_KERNEL(kMmaK16Bf16Cuda), kWarpKernel, &productOutput<Half16GemmArgs>));
const KernelInfo kMmaK16Half = withUncheckedWarpLanes<Half16GemmArgs, &mmaK16HalfBody<WarpThread>>(makeBodyKernel<Half16GemmArgs, NoShared, &mmaK16HalfBody<KernelThread>>(
    "mmaK16<__half, false>", XK_CUDA_KERNEL(kMmaK16HalfCuda), kWarpKernel, &productOutput<Half16GemmArgs>));
const KernelInfo kFloatToTf32 = makeBodyKernel<ConvertToFloatArgs, NoShared, &floatToTf32Body<KernelThread>>(
    "floatToTf32", XK_CUDA_KERNEL(kFloatToTf32Cuda), {}, &convertOutput<ConvertToFloatArgs>);
const KernelInfo kFloatToBf16 = makeBodyKernel<ConvertTo16Args, NoShared, &floatToBf16Body<KernelThread>>(
    "floatToBf16", XK_CUDA_KERNEL(kFloatToBf16Cuda), {}, &convertOutput<ConvertTo16Args>);
const KernelInfo kFloatToHalf = makeBodyKernel<ConvertTo16Args, NoShared, &floatToHalfBody<KernelThread>>(
    "floatToHalf", XK_CUDA_KERNEL(kFloatToHalfCuda), {}, &convertOutput<ConvertTo16Args>);
const KernelInfo kFmaGemmFp64 = withUncheckedLanes<FmaGemmFp64Args, 4, &fmaGemmFp64Body<LaneThread<4>>>(
    makeBodyKernel<FmaGemmFp64Args, NoShared, &fmaGemmFp64Body<KernelThread>>(
        "fmaGemmFp64", XK_CUDA_KERNEL(kFmaGemmFp64Cuda), {}, &productOutput<FmaGemmFp64Args>));
const KernelInfo kFmaGemmFp32 = withUncheckedLanes<FmaGemmFp32Args, 4, &fmaGemmFp32Body<LaneThread<4>>>(
    makeBodyKernel<FmaGemmFp32Args, NoShared, &fmaGemmFp32Body<KernelThread>>(
        "fmaGemmFp32", XK_CUDA_KERNEL(kFmaGemmFp32Cuda), {}, &productOutput<FmaGemmFp32Args>));
const KernelInfo kExactS4K32 = withUncheckedWarpLanes<IntGemmArgs, &exactS4K32Body<WarpThread>>(makeBodyKernel<IntGemmArgs, NoShared, &exactS4K32Body<KernelThread>>(
    "exactS4K32", XK_CUDA_KERNEL(kExactS4K32Cuda), kWarpKernel, &productOutput<IntGemmArgs>));
const KernelInfo kExactS4K64 = withUncheckedWarpLanes<IntGemmArgs, &exactS4K64Body<WarpThread>>(makeBodyKernel<IntGemmArgs, NoShared, &exactS4K64Body<KernelThread>>(
    "exactS4K64", XK_CUDA_KERNEL(kExactS4K64Cuda), kWarpKernel, &productOutput<IntGemmArgs>));
const KernelInfo kExactS8K16 = withUncheckedWarpLanes<IntGemmArgs, &exactS8K16Body<WarpThread>>(makeBodyKernel<IntGemmArgs, NoShared, &exactS8K16Body<KernelThread>>(
    "exactS8K16", XK_CUDA_KERNEL(kExactS8K16Cuda), kWarpKernel, &productOutput<IntGemmArgs>));
const KernelInfo kExactS8K32 = withUncheckedWarpLanes<IntGemmArgs, &exactS8K32Body<WarpThread>>(makeBodyKernel<IntGemmArgs, NoShared, &exactS8K32Body<KernelThread>>(
    "exactS8K32", XK_CUDA_KERNEL(kExactS8K32Cuda), kWarpKernel, &productOutput<IntGemmArgs>));
const KernelInfo kMmaTf32K8 = withUncheckedWarpLanes<Tf32GemmArgs, &mmaTf32K8Body<WarpThread>>(makeBodyKernel<Tf32GemmArgs, NoShared, &mmaTf32K8Body<KernelThread>>(
    "mmaTf32K8", XK_CUDA_KERNEL(kMmaTf32K8Cuda), kWarpKernel, &productOutput<Tf32GemmArgs>));
const KernelInfo kMmaF16K8 = withUncheckedWarpLanes<Half16GemmArgs, &mmaF16K8Body<WarpThread>>(makeBodyKernel<Half16GemmArgs, NoShared, &mmaF16K8Body<KernelThread>>(
    "mmaF16K8", XK_CUDA_KERNEL(kMmaF16K8Cuda), kWarpKernel, &productOutput<Half16GemmArgs>));

}  // namespace xk
