#include "modules/silicon/sparse_kernel.h"

XK_DECLARE_CUDA_KERNEL(kSparseMmaKernelCuda)

namespace xk {

namespace {

KernelTraits sparseTraits() {
  KernelTraits traits;
  traits.barriers = true;  // the matrix instruction is a warp collective
  return traits;
}

}  // namespace

const KernelInfo kSparseMmaKernel = makeBodyKernel<SparseMmaArgs, NoShared, &sparseMmaBody<KernelThread>>(
    "sparseMmaKernel", XK_CUDA_KERNEL(kSparseMmaKernelCuda), sparseTraits());

}  // namespace xk
