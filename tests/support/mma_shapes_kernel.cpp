#include "tests/support/mma_shapes_kernel.h"

XK_DECLARE_CUDA_KERNEL(kMmaShapesKernelCuda)

namespace xk::test {

const KernelInfo kMmaShapesKernel = makeBodyKernel<MmaShapesArgs, NoShared, &mmaShapesBody<KernelThread>>(
    "mmaShapesKernel", XK_CUDA_KERNEL(kMmaShapesKernelCuda), KernelTraits{.barriers = true});

}  // namespace xk::test
