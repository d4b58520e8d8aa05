#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/hbm_kernels.h"

namespace xk {
namespace {

// Grid-stride: every word of the buffer gets its pattern.
__device__ void hbmFill(const HbmFillArgs& a) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < a.count; i += stride) {
    a.words[i] = hbmPattern(i);
  }
}

// MLP words of a thread's stretch, all loads issued before any is used; 0 past the buffer.
template <int MLP>
__device__ __forceinline__ void loadWords(const HbmReadArgs& a, uint64_t base, uint64_t stride, HbmWord (&v)[MLP]) {
#pragma unroll
  for (int k = 0; k < MLP; ++k) {
    const uint64_t i = base + k * stride;
    v[k] = i < a.count ? a.src[i] : HbmWord{0, 0, 0, 0};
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
      loadWords<MLP>(a, base, stride, v);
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
__device__ void hbmRead4(const HbmReadArgs& a) { hbmRead<4>(a); }
__device__ void hbmRead12(const HbmReadArgs& a) { hbmRead<12>(a); }
__device__ void hbmRead16(const HbmReadArgs& a) { hbmRead<16>(a); }

// The read-and-write memory heater: every pass reads each word with MLP loads of a thread in
// flight and writes it changed to the destination.
template <int MLP>
__device__ void hbmHeat(const HbmReadArgs& a) {
  const uint64_t first = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (int32_t p = 0; p < a.passes; ++p) {
    for (uint64_t base = first; base < a.count; base += stride * MLP) {
      HbmWord v[MLP];
      loadWords<MLP>(a, base, stride, v);
#pragma unroll
      for (int k = 0; k < MLP; ++k) {
        const uint64_t i = base + k * stride;
        if (i < a.count) a.dst[i] = HbmWord{v[k].x ^ static_cast<uint32_t>(p), v[k].y, v[k].z, ~v[k].w};
      }
    }
  }
}

__device__ void hbmHeat4(const HbmReadArgs& a) { hbmHeat<4>(a); }
__device__ void hbmHeat8(const HbmReadArgs& a) { hbmHeat<8>(a); }
__device__ void hbmHeat12(const HbmReadArgs& a) { hbmHeat<12>(a); }
__device__ void hbmHeat16(const HbmReadArgs& a) { hbmHeat<16>(a); }

// The striding memory heater: each block walks its own contiguous stretch of the buffer, so that
// its accesses sweep the memory channels in turn rather than all at once.
__device__ void hbmStriding(const HbmReadArgs& a) {
  const uint64_t per_block = (a.count + gridDim.x - 1) / gridDim.x;
  const uint64_t begin = uint64_t{blockIdx.x} * per_block;
  const uint64_t end = begin + per_block < a.count ? begin + per_block : a.count;
  for (int32_t p = 0; p < a.passes; ++p) {
    for (uint64_t i = begin + threadIdx.x; i < end; i += blockDim.x) {
      const HbmWord v = a.src[i];
      a.dst[i] = HbmWord{v.w, v.x ^ static_cast<uint32_t>(p), v.y, v.z};
    }
  }
}

// One word per thread; the store happens only for a word no fill writes.
__device__ void hostMemoryRead(const HostMemoryReadArgs& a) {
  const uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= a.count) return;
  const HbmWord v = a.src[i];
  if (hbmFold(v) == 0x7F7F7F7Fu && v.x == v.w) a.dst[i] = v;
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
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelCuda, hbmReadKernel, ::xk::hbmRead8, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelMlp4Cuda, hbmReadKernelMlp4, ::xk::hbmRead4, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelMlp12Cuda, hbmReadKernelMlp12, ::xk::hbmRead12, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmReadKernelMlp16Cuda, hbmReadKernelMlp16, ::xk::hbmRead16, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmHeatKernelMlp4Cuda, hbmHeatKernelMlp4, ::xk::hbmHeat4, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmHeatKernelMlp8Cuda, hbmHeatKernelMlp8, ::xk::hbmHeat8, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmHeatKernelMlp12Cuda, hbmHeatKernelMlp12, ::xk::hbmHeat12, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmHeatKernelMlp16Cuda, hbmHeatKernelMlp16, ::xk::hbmHeat16, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHbmStridingKernelCuda, hbmStridingKernel, ::xk::hbmStriding, ::xk::HbmReadArgs)
XK_DEFINE_DEVICE_KERNEL(kHostMemoryReadKernelCuda, hostMemoryReadKernel, ::xk::hostMemoryRead,
                        ::xk::HostMemoryReadArgs)
XK_DEFINE_DEVICE_KERNEL(kReadKernelNt8Cuda, readKernelNt8, ::xk::readNt<8>, ::xk::ReadNtArgs)
