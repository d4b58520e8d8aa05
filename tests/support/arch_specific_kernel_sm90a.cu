#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/arch_specific_kernel.h"

XK_DEFINE_BODY_KERNEL(kSm90aFillKernelCuda, sm90aFillKernel, xk::test::sm90aFillBody, xk::test::Sm90aFillArgs,
                      xk::NoShared)
