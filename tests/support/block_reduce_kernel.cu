#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/block_reduce_kernel.h"

XK_DEFINE_BODY_KERNEL(kBlockReduceKernelCuda, blockReduceKernel, xk::test::blockReduceBody, xk::test::BlockReduceArgs,
                      xk::test::BlockReduceShared)
