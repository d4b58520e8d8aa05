#include "hal/runtime/cuda_kernel.cuh"
#include "modules/transfer/allreduce_kernels.h"

XK_DEFINE_BODY_KERNEL(kOperandKernelCuda, operandKernel, xk::operandBody, xk::OperandArgs, xk::BlockCountShared)
XK_DEFINE_BODY_KERNEL(kCompareKernelCuda, compareKernel, xk::compareBody, xk::CompareArgs, xk::BlockCountShared)
