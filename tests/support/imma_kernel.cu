// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/imma_kernel.h"

XK_DEFINE_BODY_KERNEL(kImmaGemmKernelCuda, immaGemmKernel, xk::test::immaGemmBody, xk::test::ImmaGemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kImmaGemmWrongPackingKernelCuda, immaGemmWrongPackingKernel, xk::test::immaGemmWrongPackingBody,
                      xk::test::ImmaGemmArgs, xk::NoShared)
