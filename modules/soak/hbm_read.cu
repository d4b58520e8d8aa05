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

// Streams the buffer grid-stride `passes` times, MLP loads of each thread in flight at once, and
// leaves the XOR of the words it read, so that no read is dead.
template <int MLP>
__device__ void hbmRead(const HbmReadArgs& a) {
  const uint64_t first = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  HbmWord acc{0, 0, 0, 0};
  for (int32_t p = 0; p < a.passes; ++p) {
    for (uint64_t base = first; base < a.count; base += stride * MLP) {
      HbmWord v[MLP];
#pragma unroll
      for (int k = 0; k < MLP; ++k) {
        const uint64_t i = base + k * stride;
        v[k] = i < a.count ? a.src[i] : HbmWord{0, 0, 0, 0};
      }
#pragma unroll
      for (int k = 0; k < MLP; ++k) {
        acc.x ^= v[k].x;
        acc.y ^= v[k].y;
        acc.z ^= v[k].z;
        acc.w ^= v[k].w;
      }
    }
  }
  if (first < a.count) a.dst[first] = acc;
}

__device__ void hbmRead8(const HbmReadArgs& a) { hbmRead<kHbmReadMlp>(a); }

// One word per thread; the store happens only for a word no fill writes.
__device__ void hostMemoryRead(const HostMemoryReadArgs& a) {
  const uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= a.count) return;
  const HbmWord v = a.src[i];
  if (hbmFold(v) == 0x7F7F7F7Fu && v.x == v.w) a.dst[i] = v;
}

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kHbmFillKernelCuda, hbmFillKernel, ::xk::hbmFill, ::xk::HbmFillArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelCuda, hbmReadKernel, ::xk::hbmRead8, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHostMemoryReadKernelCuda, hostMemoryReadKernel, ::xk::hostMemoryRead,
                        ::xk::HostMemoryReadArgs)
