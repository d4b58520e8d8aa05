#include "modules/memory/vram_kernels.h"

XK_DECLARE_CUDA_KERNEL(kVramFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kVramVerifyKernelCuda)
XK_DECLARE_HIP_KERNEL(fillKernel)
XK_DECLARE_HIP_KERNEL(verifyKernel)

namespace xk {
namespace {

// Each launch moves its chunk's bytes once, in the memory the chunk lies in.
KernelWork vramFillWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramFillArgs*>(args);
  KernelWork w{a.words * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

KernelWork vramVerifyWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramVerifyArgs*>(args);
  KernelWork w{a.words * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

}  // namespace

const KernelInfo kVramFillKernel =
    withWork(makeBodyKernel<VramFillArgs, NoShared, &vramFillBody<KernelThread>>(
                 "fillKernel", XK_CUDA_KERNEL(kVramFillKernelCuda), XK_HIP_KERNEL(fillKernel)),
             &vramFillWork);
const KernelInfo kVramVerifyKernel =
    withWork(makeBodyKernel<VramVerifyArgs, NoShared, &vramVerifyBody<KernelThread>>(
                 "verifyKernel", XK_CUDA_KERNEL(kVramVerifyKernelCuda), XK_HIP_KERNEL(verifyKernel)),
             &vramVerifyWork);

LaunchShape vramSweepShape() { return LaunchShape{Dim3{1024, 1, 1}, Dim3{256, 1, 1}, 0, nullptr}; }

}  // namespace xk
