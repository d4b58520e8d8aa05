#include "tests/support/imma_kernel.h"

XK_DECLARE_CUDA_KERNEL(kImmaGemmKernelCuda)
XK_DECLARE_CUDA_KERNEL(kImmaGemmWrongPackingKernelCuda)

namespace xk::test {

const KernelInfo kImmaGemmKernel = makeBodyKernel<ImmaGemmArgs, NoShared, &immaGemmBody<KernelThread>>(
    "immaGemmKernel", XK_CUDA_KERNEL(kImmaGemmKernelCuda), KernelTraits{.barriers = true});
const KernelInfo kImmaGemmWrongPackingKernel =
    makeBodyKernel<ImmaGemmArgs, NoShared, &immaGemmWrongPackingBody<KernelThread>>(
        "immaGemmWrongPackingKernel", XK_CUDA_KERNEL(kImmaGemmWrongPackingKernelCuda), KernelTraits{.barriers = true});

}  // namespace xk::test
