#include "tests/support/atomics_kernel.h"

XK_DECLARE_CUDA_KERNEL(kAtomicsKernelCuda)

namespace xk::test {

const KernelInfo kAtomicsKernel = makeBodyKernel<AtomicsArgs, NoShared, &atomicsBody<KernelThread>>(
    "atomicsKernel", XK_CUDA_KERNEL(kAtomicsKernelCuda));

}  // namespace xk::test
