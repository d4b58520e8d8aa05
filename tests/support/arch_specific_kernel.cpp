#include "tests/support/arch_specific_kernel.h"

XK_DECLARE_CUDA_KERNEL(kSm90aFillKernelCuda)

namespace xk::test {

const KernelInfo kSm90aFillKernel = makeBodyKernel<Sm90aFillArgs, NoShared, &sm90aFillBody<KernelThread>>(
    "sm90aFillKernel", XK_CUDA_KERNEL(kSm90aFillKernelCuda), KernelTraits{.arch_specific = "sm90a"});

}  // namespace xk::test
