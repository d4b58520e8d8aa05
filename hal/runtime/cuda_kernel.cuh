// For .cu files only: defines the device side of a registered kernel (see gpu_kernel.h and, for
// kernels written once as a body, kernel_source.h). nvcc builds the CUDA side; hipcc builds the
// AMD code objects from the same file (cmake/hip_code_objects.cmake), where a body kernel or a
// device kernel becomes an extern "C" kernel named as its KernelInfo, and a kernel defined with
// XK_DEFINE_CUDA_KERNEL alone has no AMD form. A .cu file whose kernels use NVIDIA-only
// instructions says "XK_NVIDIA_ONLY" in a comment and is not built for AMD cards.
#pragma once

#if defined(__HIP__)
#include <hip/hip_runtime.h>

#include <type_traits>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk::hip_kernels {

template <typename Shared>
__device__ __forceinline__ void* blockShared() {
  if constexpr (std::is_empty_v<Shared>) {
    return ::xk::xk_dynamic_shared;
  } else {
    __shared__ Shared block_shared;
    return &block_shared;
  }
}

}  // namespace xk::hip_kernels

#define XK_DEFINE_CUDA_KERNEL(ops, kernel, Args, ...)

#define XK_DEFINE_BODY_KERNEL(ops, name, body, Args, Shared)                                  \
  namespace xk::hip_kernels {                                                                 \
  extern "C" __global__ void name(const Args a) {                                             \
    ::xk::DeviceThread t(blockShared<Shared>(), ::xk::kStaticSharedBytes<Shared>);           \
    body(t, a);                                                                               \
  }                                                                                           \
  }

#define XK_DEFINE_DEVICE_KERNEL(ops, name, fn, Args) \
  namespace xk::hip_kernels {                        \
  extern "C" __global__ void name(const Args a) { fn(a); } \
  }

#else  // nvcc

#include <cuda_runtime_api.h>

#include <type_traits>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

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

// The block's shared memory of a body kernel: a `__shared__` Shared, or the dynamic shared
// memory for NoShared. Chosen at compile time, so the compiler sees a shared-memory address.
template <typename Shared>
__device__ __forceinline__ void* blockShared() {
  if constexpr (std::is_empty_v<Shared>) {
    return ::xk::xk_dynamic_shared;
  } else {
    __shared__ Shared block_shared;
    return &block_shared;
  }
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

// XK_DEFINE_BODY_KERNEL(ops, name, body, Args, Shared): defines the `__global__` `name` (the
// kernel's name in the machine code, the same as its KernelInfo name) that runs the body
// template `body` as a DeviceThread with the block's static Shared, and `xk::cuda_kernels::ops`
// that launches it with one Args by value.
#define XK_DEFINE_BODY_KERNEL(ops, name, body, Args, Shared)                                          \
  namespace xk::cuda_kernels {                                                                        \
  __global__ void name(const Args a) {                                                                \
    ::xk::DeviceThread t(blockShared<Shared>(), ::xk::kStaticSharedBytes<Shared>);                   \
    body(t, a);                                                                                       \
  }                                                                                                   \
  }                                                                                                   \
  XK_DEFINE_CUDA_KERNEL(ops, name, Args, a)

// XK_DEFINE_DEVICE_KERNEL(ops, name, fn, Args): a kernel that is not a body (its simulated form
// is a twin) but has an AMD form: `fn` is a __device__ function of one Args, written for both
// compilers; defines the `__global__` `name` that calls it and `xk::cuda_kernels::ops`.
#define XK_DEFINE_DEVICE_KERNEL(ops, name, fn, Args)              \
  namespace xk::cuda_kernels {                                    \
  __global__ void name(const Args a) { fn(a); }                   \
  }                                                               \
  XK_DEFINE_CUDA_KERNEL(ops, name, Args, a)

#endif  // __HIP__
