// XK_NVIDIA_ONLY: the sparse matrix instruction has no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/sparse_kernel.h"

XK_DEFINE_BODY_KERNEL(kSparseMmaKernelCuda, sparseMmaKernel, sparseMmaBody, xk::SparseMmaArgs, xk::NoShared)
