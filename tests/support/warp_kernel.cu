#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/warp_kernel.h"

XK_DEFINE_BODY_KERNEL(kWarpCollectivesKernelCuda, warpCollectivesKernel, xk::test::warpCollectivesBody,
                      xk::test::WarpArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kWarpMisuseKernelCuda, warpMisuseKernel, xk::test::warpMisuseBody, xk::test::WarpMisuseArgs,
                      xk::NoShared)
