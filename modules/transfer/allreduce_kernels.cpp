#include "modules/transfer/allreduce_kernels.h"

XK_DECLARE_CUDA_KERNEL(kOperandKernelCuda)
XK_DECLARE_CUDA_KERNEL(kCompareKernelCuda)

namespace xk {

const KernelInfo kOperandKernel = makeBodyKernel<OperandArgs, BlockCountShared, &operandBody<KernelThread>>(
    "operandKernel", XK_CUDA_KERNEL(kOperandKernelCuda), KernelTraits{.barriers = true});
const KernelInfo kCompareKernel = makeBodyKernel<CompareArgs, BlockCountShared, &compareBody<KernelThread>>(
    "compareKernel", XK_CUDA_KERNEL(kCompareKernelCuda), KernelTraits{.barriers = true});

}  // namespace xk
