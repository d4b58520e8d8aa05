#include "hal/runtime/cuda_kernel.cuh"
#include "hal/runtime/probe_kernel.h"

namespace {

__global__ void addKernel(int* out, int a, int b) {
  if (threadIdx.x == 0 && blockIdx.x == 0) out[0] = a + b;
}

}  // namespace

XK_DEFINE_CUDA_KERNEL(kAddKernelCuda, addKernel, xk::AddKernelArgs, a.out, a.a, a.b)
