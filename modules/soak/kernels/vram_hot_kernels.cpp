#include "modules/soak/kernels/vram_hot_kernels.h"

XK_DECLARE_CUDA_KERNEL(kVramHotFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kVramHotVerifyKernelCuda)
XK_DECLARE_HIP_KERNEL(vramHotFill)
XK_DECLARE_HIP_KERNEL(vramHotVerify)

namespace xk {

const KernelInfo kVramHotFillKernel = makeBodyKernel<VramHotFillArgs, NoShared, &vramHotFillBody<KernelThread>>(
    "vramHotFill", XK_CUDA_KERNEL(kVramHotFillKernelCuda), XK_HIP_KERNEL(vramHotFill));
const KernelInfo kVramHotVerifyKernel = makeBodyKernel<VramHotVerifyArgs, NoShared, &vramHotVerifyBody<KernelThread>>(
    "vramHotVerify", XK_CUDA_KERNEL(kVramHotVerifyKernelCuda), XK_HIP_KERNEL(vramHotVerify));

}  // namespace xk
