#include "hal/runtime/cuda_kernel.cuh"
#include "hal/runtime/probe_kernel.h"

XK_DEFINE_BODY_KERNEL(kAddKernelCuda, addKernel, addKernelBody, xk::AddKernelArgs, xk::NoShared)
