#include "tests/support/block_reduce_kernel.h"

XK_DECLARE_CUDA_KERNEL(kBlockReduceKernelCuda)

namespace xk::test {

const KernelInfo kBlockReduceKernel =
    makeBodyKernel<BlockReduceArgs, BlockReduceShared, &blockReduceBody<KernelThread>>(
        "blockReduceKernel", XK_CUDA_KERNEL(kBlockReduceKernelCuda), KernelTraits{.barriers = true});

}  // namespace xk::test
