#include "tests/support/warp_kernel.h"

XK_DECLARE_CUDA_KERNEL(kWarpCollectivesKernelCuda)
XK_DECLARE_CUDA_KERNEL(kWarpMisuseKernelCuda)

namespace xk::test {

const KernelInfo kWarpCollectivesKernel =
    makeBodyKernel<WarpArgs, NoShared, &warpCollectivesBody<KernelThread>>(
        "warpCollectivesKernel", XK_CUDA_KERNEL(kWarpCollectivesKernelCuda), KernelTraits{.barriers = true});
const KernelInfo kWarpMisuseKernel = makeBodyKernel<WarpMisuseArgs, NoShared, &warpMisuseBody<KernelThread>>(
    "warpMisuseKernel", XK_CUDA_KERNEL(kWarpMisuseKernelCuda), KernelTraits{.barriers = true});

}  // namespace xk::test
