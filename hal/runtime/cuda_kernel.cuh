// For .cu files only: defines the CUDA side of a registered kernel (see gpu_kernel.h).
#pragma once

#include <cuda_runtime_api.h>

#include "hal/runtime/gpu_kernel.h"

namespace xk::cuda_kernels {

inline dim3 toDim3(const Dim3& d) { return dim3(d.x, d.y, d.z); }

template <auto Kernel>
int kernelAttributes(FuncAttributes* out) {
  cudaFuncAttributes a{};
  cudaError_t st = cudaFuncGetAttributes(&a, Kernel);
  if (st == cudaSuccess) {
    out->shared_size_bytes = a.sharedSizeBytes;
    out->local_size_bytes = a.localSizeBytes;
    out->max_threads_per_block = a.maxThreadsPerBlock;
    out->num_regs = a.numRegs;
    out->ptx_version = a.ptxVersion;
    out->binary_version = a.binaryVersion;
    out->max_dynamic_shared_size_bytes = a.maxDynamicSharedSizeBytes;
  }
  return static_cast<int>(st);
}

template <auto Kernel>
int kernelSetMaxDynamicShared(int bytes) {
  return static_cast<int>(cudaFuncSetAttribute(Kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes));
}

template <auto Kernel>
int kernelOccupancy(int* blocks, int block_size, size_t dynamic_shared, unsigned flags) {
  return static_cast<int>(
      cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, Kernel, block_size, dynamic_shared, flags));
}

}  // namespace xk::cuda_kernels

// XK_DEFINE_CUDA_KERNEL(ops, kernel, Args, kernel arguments written with `a` as the Args):
// defines `xk::cuda_kernels::ops`, whose launch starts `kernel` with the shape's grid, block,
// dynamic shared memory and stream.
#define XK_DEFINE_CUDA_KERNEL(ops, kernel, Args, ...)                                                    \
  namespace xk::cuda_kernels {                                                                           \
  static int ops##_launch(const ::xk::LaunchShape& shape, const void* args) {                            \
    const Args& a = *static_cast<const Args*>(args);                                                     \
    (void)a;                                                                                             \
    kernel<<<toDim3(shape.grid), toDim3(shape.block), shape.shared_bytes,                                \
             static_cast<cudaStream_t>(shape.stream)>>>(__VA_ARGS__);                                    \
    return static_cast<int>(cudaPeekAtLastError());                                                      \
  }                                                                                                      \
  extern const ::xk::CudaKernelOps ops;                                                                  \
  const ::xk::CudaKernelOps ops = {&ops##_launch, &kernelAttributes<kernel>, &kernelSetMaxDynamicShared<kernel>, \
                                   &kernelOccupancy<kernel>};                                            \
  }
