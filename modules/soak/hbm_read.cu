#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/hbm_kernels.h"

namespace xk {
namespace {

// Grid-stride: every word of the buffer gets its pattern.
__device__ void hbmFill(const HbmFillArgs& a) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < a.count; i += stride) {
    a.words[i] = hbmPattern(i);
  }
}

// Streams the buffer grid-stride and leaves the XOR of the words it read, so that no read is dead.
__device__ void hbmRead(const HbmReadArgs& a) {
  const uint64_t first = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  HbmWord acc{0, 0, 0, 0};
  for (uint64_t i = first; i < a.count; i += stride) {
    const HbmWord v = a.src[i];
    acc.x ^= v.x;
    acc.y ^= v.y;
    acc.z ^= v.z;
    acc.w ^= v.w;
  }
  a.dst[first] = acc;
}

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kHbmFillKernelCuda, hbmFillKernel, ::xk::hbmFill, ::xk::HbmFillArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelCuda, hbmReadKernel, ::xk::hbmRead, ::xk::HbmReadArgs)
