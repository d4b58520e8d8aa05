// What every tensor heater's device code shares: the staged-buffer alignment flag and the extra
// warps that work the block's part of the staged buffers.
#pragma once

#include <cstdint>

#include "modules/soak/kernels/tensor_heat_kernels.h"

namespace xk::cuda_kernels::tensor_heat {

// Element 2 of the sink turns non-zero when a staged buffer is off its 1024-byte boundary.
__device__ __forceinline__ void flagMisaligned(float* sink, const HbmWord* in, const HbmWord* out) {
  if (blockIdx.x == 0 && threadIdx.x == 0 && (stagedMisaligned(in) || stagedMisaligned(out))) sink[kSinkMisaligned] = 1.0f;
}

// The first thread of the grid keeps what the kernel folded, so that no work is dead.
__device__ __forceinline__ void keep(float* sink, float v) {
  if (blockIdx.x == 0 && threadIdx.x == 0) sink[0] = v;
}

// Extra warp `extra` of a block: a streaming warp reads its 16 MiB once a launch, a slice warp its
// 16 KiB once an iteration; with a staged output (mode 2) each word read is written back rotated
// to the same place there. Nothing is touched when a staged buffer is misaligned.
__device__ inline void stagedWarp(const MmaHeatShape& s, const HbmWord* in, HbmWord* out, uint32_t extra, float* sink) {
  if (in == nullptr || stagedMisaligned(in) || stagedMisaligned(out)) return;
  const uint32_t lane = threadIdx.x & 31;
  const uint64_t stream_part = uint64_t(s.stream_warps) * uint64_t(s.stream_words);
  uint64_t begin = uint64_t{blockIdx.x} * (stream_part + uint64_t(s.slice_warps) * uint64_t(s.slice_words));
  uint64_t words = 0;
  int32_t passes = 1;
  if (extra < static_cast<uint32_t>(s.stream_warps)) {
    begin += uint64_t{extra} * uint64_t(s.stream_words);
    words = uint64_t(s.stream_words);
  } else {
    begin += stream_part + uint64_t{extra - s.stream_warps} * uint64_t(s.slice_words);
    words = uint64_t(s.slice_words);
    passes = s.iters > 1 ? s.iters : 1;
  }
  const uint4* src = reinterpret_cast<const uint4*>(in) + begin;
  uint4* dst = out != nullptr && s.staged_mode == 2 ? reinterpret_cast<uint4*>(out) + begin : nullptr;
  uint32_t fold = 0;
  for (int32_t p = 0; p < passes; ++p) {
    for (uint64_t i = lane; i < words; i += 32) {
      const uint4 v = src[i];
      fold ^= v.x ^ v.y ^ v.z ^ v.w;
      if (dst != nullptr) dst[i] = make_uint4(v.y, v.z, v.w, v.x ^ static_cast<uint32_t>(p));
    }
  }
  if (fold == 0x7FC00001u) sink[1] = __uint_as_float(fold);
}

// The shared-memory matrix descriptor: start address, leading and stride byte offsets in units of
// 16 bytes, no swizzle; `version` sets bits 46..47 (1 on sm_100).
__device__ __forceinline__ uint64_t matrixDescriptor(uint32_t smem_addr, uint32_t leading, uint32_t stride,
                                                     uint64_t version) {
  return uint64_t((smem_addr & 0x3FFFFu) >> 4) | (uint64_t(leading >> 4) << 16) | (uint64_t(stride >> 4) << 32) |
         (version << 46);
}

// A 16-byte word of the staged operands, or halves of 1 where the buffer has none.
__device__ __forceinline__ uint4 operandWord(const HbmWord* set, uint64_t i, uint64_t words) {
  return set != nullptr && i < words ? reinterpret_cast<const uint4*>(set)[i]
                                     : make_uint4(0x3C003C00u, 0x3C003C00u, 0x3C003C00u, 0x3C003C00u);
}

}  // namespace xk::cuda_kernels::tensor_heat
