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

// One 16-byte element read past the caches, which a stream read once per launch gains nothing from.
__device__ inline HbmWord loadNt(const HbmWord* p) {
#if defined(__HIP__)
  return HbmWord{__builtin_nontemporal_load(&p->x), __builtin_nontemporal_load(&p->y),
                 __builtin_nontemporal_load(&p->z), __builtin_nontemporal_load(&p->w)};
#else
  const uint4 v = __ldcs(reinterpret_cast<const uint4*>(p));
  return HbmWord{v.x, v.y, v.z, v.w};
#endif
}

// Streams the source grid-stride, Unroll elements a thread in flight per step, and leaves the XOR
// of what it read in the sink, so that no read is dead.
template <int Unroll>
__device__ void readNt(const ReadNtArgs& a) {
  const uint64_t first = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  uint32_t acc = 0;
  uint64_t i = first;
  for (; i + (Unroll - 1) * stride < a.count; i += Unroll * stride) {
    HbmWord v[Unroll];
#pragma unroll
    for (int u = 0; u < Unroll; ++u) v[u] = loadNt(a.source + i + u * stride);
#pragma unroll
    for (int u = 0; u < Unroll; ++u) acc ^= v[u].x ^ v[u].y ^ v[u].z ^ v[u].w;
  }
  for (; i < a.count; i += stride) {
    const HbmWord v = loadNt(a.source + i);
    acc ^= v.x ^ v.y ^ v.z ^ v.w;
  }
  a.sink[first % kReadNtSinkFloats] = static_cast<float>(acc | 1u);
}

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kHbmFillKernelCuda, hbmFillKernel, ::xk::hbmFill, ::xk::HbmFillArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelCuda, hbmReadKernel, ::xk::hbmRead, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kReadKernelNt8Cuda, readKernelNt8, ::xk::readNt<8>, ::xk::ReadNtArgs)
