// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
// The tensor heaters that run on every architecture of the build: the register-MMA heaters of the
// recipes (four matrix warps a block, then the streaming and slice warps that work the block's part
// of the staged buffers), the ALU heaters, the accumulate rate probe, the operand fills, the image
// probes, and the soak's plain tensor heaters. A matrix instruction the architecture lacks traps.
#include <cuda_fp16.h>

#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/kernels/tensor_heat_device.cuh"
#include "modules/soak/kernels/tensor_heat_kernels.h"

namespace xk::cuda_kernels {
namespace {

using tensor_heat::flagMisaligned;
using tensor_heat::keep;
using tensor_heat::stagedWarp;

// The register-MMA operations. Each `step` issues one instruction into each of the two
// accumulator sets, from the fragment words of the staged A and B.
struct OpTf32 {  // m16n8k8 tf32, f32 accumulators: 2 x 2048 operations a step
  struct Acc {
    float d0[4], d1[4];
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
#if __CUDA_ARCH__ >= 800
#define XK_TF32(d)                                                                                              \
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "     \
               "{%0,%1,%2,%3};"                                                                                 \
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])                                                 \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]))
    XK_TF32(c.d0);
    XK_TF32(c.d1);
#undef XK_TF32
#else
    (void)c, (void)a, (void)b;
    __trap();
#endif
  }
  __device__ static float fold(const Acc& c) { return c.d0[0] + c.d0[3] + c.d1[1] + c.d1[2]; }
};

struct OpF16 {  // m16n8k16 f16, f32 accumulators: 2 x 4096 operations a step
  struct Acc {
    float d0[4], d1[4];
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
#if __CUDA_ARCH__ >= 800
#define XK_F16(d)                                                                                             \
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "    \
               "{%0,%1,%2,%3};"                                                                               \
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])                                               \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]))
    XK_F16(c.d0);
    XK_F16(c.d1);
#undef XK_F16
#else
    (void)c, (void)a, (void)b;
    __trap();
#endif
  }
  __device__ static float fold(const Acc& c) { return c.d0[0] + c.d0[3] + c.d1[1] + c.d1[2]; }
};

struct OpF16Acc16 {  // m16n8k16 f16, f16 accumulators: 2 x 4096 operations a step
  struct Acc {
    uint32_t d0[2], d1[2];
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
#if __CUDA_ARCH__ >= 800
#define XK_F16H(d)                                                                                                     \
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {%0,%1}, {%2,%3,%4,%5}, {%6,%7}, {%0,%1};"          \
               : "+r"(d[0]), "+r"(d[1])                                                                                \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]))
    XK_F16H(c.d0);
    XK_F16H(c.d1);
#undef XK_F16H
#else
    (void)c, (void)a, (void)b;
    __trap();
#endif
  }
  __device__ static float fold(const Acc& c) { return __uint_as_float((c.d0[0] ^ c.d1[1]) & 0x3FFFFFFFu); }
};

struct OpF64 {  // m8n8k4 f64: 2 x 512 operations a step
  struct Acc {
    double d0[2], d1[2];
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
#if __CUDA_ARCH__ >= 800
    const double x = __hiloint2double(static_cast<int>(a[0] & 0x3FFFFFFFu), static_cast<int>(a[1]));
    const double y = __hiloint2double(static_cast<int>(b[0] & 0x3FFFFFFFu), static_cast<int>(b[1]));
#define XK_F64(d)                                                                               \
  asm volatile("mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%0,%1}, {%2}, {%3}, {%0,%1};" \
               : "+d"(d[0]), "+d"(d[1])                                                         \
               : "d"(x), "d"(y))
    XK_F64(c.d0);
    XK_F64(c.d1);
#undef XK_F64
#else
    (void)c, (void)a, (void)b;
    __trap();
#endif
  }
  __device__ static float fold(const Acc& c) { return static_cast<float>(c.d0[0] + c.d1[1]); }
};

struct OpF16K8 {  // m16n8k8 f16, f32 accumulators: 2 x 2048 operations a step
  struct Acc {
    float d0[4], d1[4];
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
#if __CUDA_ARCH__ >= 750
#define XK_K8(d)                                                                                                \
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};" \
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])                                                 \
               : "r"(a[0]), "r"(a[1]), "r"(b[0]))
    XK_K8(c.d0);
    XK_K8(c.d1);
#undef XK_K8
#else
    (void)c, (void)a, (void)b;
    __trap();
#endif
  }
  __device__ static float fold(const Acc& c) { return c.d0[0] + c.d0[3] + c.d1[1] + c.d1[2]; }
};

// FP16 and FP64 matrix work side by side (MmaStep 4): 4096 + 512 operations a step.
struct OpMixed {
  struct Acc {
    OpF16::Acc h;
    OpF64::Acc f;
  };
  __device__ static void step(Acc& c, const uint32_t* a, const uint32_t* b) {
    OpF16::step(c.h, a, b);
    OpF64::step(c.f, a, b);
  }
  __device__ static float fold(const Acc& c) { return OpF16::fold(c.h) + OpF64::fold(c.f); }
};

// A matrix warp runs `Steps` steps per tile and iteration, so that a tile holds the host's count of
// multiply-adds a warp (G: 32768 tf32, 65536 f16, 131072 for MmaStep 5, 8192 f64, 36864 mixed,
// 16384 and 65536 for the short-K kernels). The operands are the block's first words of A and B,
// staged in dynamic shared memory (16400 bytes; 8208 for the short-K kernel of K 4).
template <class Op, int Steps, uint32_t HalfBytes, uint32_t UnitWords>
__device__ void registerMmaHeat(const HbmWord* a, const HbmWord* b, const MmaHeatShape& s, float* sink,
                                const HbmWord* staged_in, HbmWord* staged_out) {
  flagMisaligned(sink, staged_in, staged_out);
  constexpr uint32_t kHalfWords = HalfBytes / 4;
  uint32_t* sa = reinterpret_cast<uint32_t*>(::xk::xk_dynamic_shared);
  uint32_t* sb = sa + kHalfWords;
  const uint64_t have = uint64_t(s.tiles > 0 ? s.tiles : 0) * UnitWords * 4;
  const uint32_t stage = have < kHalfWords ? static_cast<uint32_t>(have) : kHalfWords;
  const uint32_t* wa = reinterpret_cast<const uint32_t*>(a);
  const uint32_t* wb = reinterpret_cast<const uint32_t*>(b);
  for (uint32_t i = threadIdx.x; i < kHalfWords; i += blockDim.x) {
    sa[i] = i < stage && wa != nullptr ? wa[i] : 0x3C003C00u;
    sb[i] = i < stage && wb != nullptr ? wb[i] : 0x3C003C00u;
  }
  __syncthreads();
  const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x & 31;
  if (warp >= static_cast<uint32_t>(s.mma_warps)) {
    stagedWarp(s, staged_in, staged_out, warp - s.mma_warps, sink);
    return;
  }
  typename Op::Acc acc{};
  for (int32_t it = 0; it < s.iters; ++it) {
    for (int32_t t = 0; t < s.tiles; ++t) {
      const uint32_t o = ((static_cast<uint32_t>(t) * 4 + warp) * 32 + lane) * 4 & (kHalfWords - 4);
#pragma unroll
      for (int k = 0; k < Steps; ++k) Op::step(acc, sa + o, sb + o);
    }
  }
  keep(sink, Op::fold(acc));
}

template <int Step>
struct MmaStepOp;
template <>
struct MmaStepOp<0> {
  using Op = OpTf32;
  static constexpr int kSteps = 16;
};
template <>
struct MmaStepOp<1> {
  using Op = OpF16;
  static constexpr int kSteps = 16;
};
template <>
struct MmaStepOp<2> {
  using Op = OpF16Acc16;
  static constexpr int kSteps = 16;
};
template <>
struct MmaStepOp<3> {
  using Op = OpF64;
  static constexpr int kSteps = 16;
};
template <>
struct MmaStepOp<4> {
  using Op = OpMixed;
  static constexpr int kSteps = 8;
};
template <>
struct MmaStepOp<5> {
  using Op = OpF16;
  static constexpr int kSteps = 32;
};

// 4-lane FMA chains of the ALU heaters: 8 chains of 250 FMAs an iteration (4000 operations).
#define XK_ALU_CHAINS(m, c) \
  x0 = fmaf(x0, m, c);      \
  x1 = fmaf(x1, m, c);      \
  x2 = fmaf(x2, m, c);      \
  x3 = fmaf(x3, m, c);      \
  x4 = fmaf(x4, m, c);      \
  x5 = fmaf(x5, m, c);      \
  x6 = fmaf(x6, m, c);      \
  x7 = fmaf(x7, m, c);

__device__ __forceinline__ float aluStart(int k) { return static_cast<float>(threadIdx.x & 63) * 0x1p-6f + k; }

}  // namespace

template <int Step>
__global__ void __launch_bounds__(1024) mmaHeatKernel(const HbmWord* a, const HbmWord* b, HbmWord* c, MmaHeatShape shape,
                                                      float* sink, const HbmWord* staged_in, HbmWord* staged_out) {
  (void)c;
  registerMmaHeat<typename MmaStepOp<Step>::Op, MmaStepOp<Step>::kSteps, 8192, 128>(a, b, shape, sink, staged_in,
                                                                                    staged_out);
}

__global__ void __launch_bounds__(1024) mmaK4HeatKernel(const HbmWord* a, const HbmWord* b, MmaHeatShape shape,
                                                        float* sink, const HbmWord* staged_in, HbmWord* staged_out) {
  registerMmaHeat<OpF16K8, 8, 4096, 64>(a, b, shape, sink, staged_in, staged_out);
}

__global__ void __launch_bounds__(1024) mmaK8HeatKernel(const HbmWord* a, const HbmWord* b, MmaHeatShape shape,
                                                        float* sink, const HbmWord* staged_in, HbmWord* staged_out) {
  registerMmaHeat<OpF16K8, 32, 8192, 128>(a, b, shape, sink, staged_in, staged_out);
}

// Independent FMA chains; with Int an integer multiply-add chain beside them, with Dependent each
// chain feeds the next.
template <bool Int, bool Dependent>
__global__ void __launch_bounds__(1024) aluChainKernel(MmaHeatShape shape, float* sink) {
  float x0 = aluStart(0), x1 = aluStart(1), x2 = aluStart(2), x3 = aluStart(3), x4 = aluStart(4), x5 = aluStart(5),
        x6 = aluStart(6), x7 = aluStart(7);
  uint32_t n = threadIdx.x;
  const float m = 0.9999f, c = 0x1p-10f;
  for (int32_t it = 0; it < shape.iters; ++it) {
#pragma unroll 10
    for (int k = 0; k < 250; ++k) {
      if (Dependent) {
        XK_ALU_CHAINS(m, x7 * 0x1p-12f)
      } else {
        XK_ALU_CHAINS(m, c)
      }
      if (Int) n = n * 1664525u + 1013904223u;
    }
  }
  keep(sink, ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)) + static_cast<float>(n & 1u));
}

// FMA chains, with T also packed half FMA chains (half as many operations again).
template <bool T>
__global__ void __launch_bounds__(1024) aluMixKernel(MmaHeatShape shape, float* sink) {
  float x0 = aluStart(0), x1 = aluStart(1), x2 = aluStart(2), x3 = aluStart(3), x4 = aluStart(4), x5 = aluStart(5),
        x6 = aluStart(6), x7 = aluStart(7);
  __half2 h0 = __floats2half2_rn(0.5f, 0.25f), h1 = __floats2half2_rn(0.75f, 0.125f);
  const __half2 hm = __floats2half2_rn(0.999f, 0.998f), hc = __floats2half2_rn(0x1p-8f, 0x1p-9f);
  const float m = 0.9999f, c = 0x1p-10f;
  for (int32_t it = 0; it < shape.iters; ++it) {
#pragma unroll 10
    for (int k = 0; k < 250; ++k) {
      XK_ALU_CHAINS(m, c)
      if (T) {
        h0 = __hfma2(h0, hm, hc);
        h1 = __hfma2(h1, hm, hc);
      }
    }
  }
  const float h = T ? __low2float(__hadd2(h0, h1)) : 0.0f;
  keep(sink, ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)) + h);
}

// FMA chains whose multiplicands come from shared memory, read at a stride of Pad + 1 words: twice
// the operations of a chain kernel.
template <int Pad>
__global__ void __launch_bounds__(1024) aluSharedKernel(MmaHeatShape shape, float* sink) {
  __shared__ float table[1024];
  for (uint32_t i = threadIdx.x; i < 1024; i += blockDim.x) table[i] = 0.999f - static_cast<float>(i & 15) * 0x1p-12f;
  __syncthreads();
  float x0 = aluStart(0), x1 = aluStart(1), x2 = aluStart(2), x3 = aluStart(3), x4 = aluStart(4), x5 = aluStart(5),
        x6 = aluStart(6), x7 = aluStart(7);
  const float c = 0x1p-10f;
  uint32_t at = threadIdx.x * (Pad + 1);
  for (int32_t it = 0; it < shape.iters; ++it) {
#pragma unroll 10
    for (int k = 0; k < 500; ++k) {
      const float m = table[at & 1023];
      at += Pad + 1;
      XK_ALU_CHAINS(m, c)
    }
  }
  keep(sink, ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)));
}

// FMA chains whose multiplicand each step follows from the data: twice the operations of a chain
// kernel, with branches the warp does not take together.
__global__ void __launch_bounds__(1024) aluChaosKernel(MmaHeatShape shape, float* sink) {
  float x0 = aluStart(0), x1 = aluStart(1), x2 = aluStart(2), x3 = aluStart(3), x4 = aluStart(4), x5 = aluStart(5),
        x6 = aluStart(6), x7 = aluStart(7);
  const float c = 0x1p-10f;
  for (int32_t it = 0; it < shape.iters; ++it) {
#pragma unroll 10
    for (int k = 0; k < 500; ++k) {
      const float m = (__float_as_uint(x0) & 0x100u) != 0 ? 0.9999f : 0.9997f;
      XK_ALU_CHAINS(m, c)
    }
  }
  keep(sink, ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)));
}

#undef XK_ALU_CHAINS

// The same m16n8k8 work with FP16 (Half) or FP32 accumulators: 4 x 2048 operations a warp and step.
template <bool Half>
__global__ void __launch_bounds__(1024) mmaAccumulateRateProbe(float* sink, int steps) {
#if __CUDA_ARCH__ >= 750
  const uint32_t a0 = 0x3C003C00u ^ (threadIdx.x & 7u), a1 = 0x38003800u, b0 = 0x2C002C00u;
  if constexpr (Half) {
    uint32_t d[4][2] = {};
    for (int s = 0; s < steps; ++s) {
#pragma unroll
      for (int j = 0; j < 4; ++j)
        asm volatile("mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f16 {%0,%1}, {%2,%3}, {%4}, {%0,%1};"
                     : "+r"(d[j][0]), "+r"(d[j][1])
                     : "r"(a0), "r"(a1), "r"(b0));
    }
    keep(sink, __uint_as_float((d[0][0] ^ d[1][1] ^ d[2][0] ^ d[3][1]) & 0x3FFFFFFFu));
  } else {
    float d[4][4] = {};
    for (int s = 0; s < steps; ++s) {
#pragma unroll
      for (int j = 0; j < 4; ++j)
        asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};"
                     : "+f"(d[j][0]), "+f"(d[j][1]), "+f"(d[j][2]), "+f"(d[j][3])
                     : "r"(a0), "r"(a1), "r"(b0));
    }
    keep(sink, d[0][0] + d[1][1] + d[2][2] + d[3][3]);
  }
#else
  (void)sink, (void)steps;
  __trap();
#endif
}

// The soak's plain tensor heaters: ACC accumulator tiles a warp, 8 products into each an
// iteration, one float a thread left in `buf`.
struct PlainF16 {  // m16n8k16 f16, from sm_80
  static constexpr uint32_t kA0 = 0x3C003C00u, kA1 = 0x38003800u, kB0 = 0x2C002C00u, kB1 = 0x2C012C01u;
  __device__ static void mma(float (&d)[4], uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
                 "{%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a0), "r"(a1), "r"(a1), "r"(a0), "r"(b0), "r"(b1));
#else
    (void)d, (void)a0, (void)a1, (void)b0, (void)b1;
    __trap();
#endif
  }
};
struct PlainE4m3 {  // m16n8k32 e4m3, from sm_89
  static constexpr uint32_t kA0 = 0x38383838u, kA1 = 0x30303030u, kB0 = 0x28282828u, kB1 = 0x29292929u;
  __device__ static void mma(float (&d)[4], uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
#if __CUDA_ARCH__ >= 890
    asm volatile("mma.sync.aligned.m16n8k32.row.col.f32.e4m3.e4m3.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
                 "{%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a0), "r"(a1), "r"(a1), "r"(a0), "r"(b0), "r"(b1));
#else
    (void)d, (void)a0, (void)a1, (void)b0, (void)b1;
    __trap();
#endif
  }
};

template <int ACC, class Op>
__device__ __forceinline__ void plainTensorHeat(int iters, float* buf) {
  const uint32_t a0 = Op::kA0 ^ (threadIdx.x & 7u);
  float d[ACC][4] = {};
  for (int it = 0; it < iters; ++it) {
#pragma unroll
    for (int r = 0; r < 8; ++r) {
#pragma unroll
      for (int j = 0; j < ACC; ++j) Op::mma(d[j], a0, Op::kA1, Op::kB0, Op::kB1);
    }
  }
  float sum = 0.0f;
#pragma unroll
  for (int j = 0; j < ACC; ++j) sum += d[j][0] + d[j][3];
  buf[uint64_t{blockIdx.x} * blockDim.x + threadIdx.x] = sum;
}

template <int ACC>
__global__ void __launch_bounds__(1024) tensorHeatKernel(int iters, float* buf) {
  plainTensorHeat<ACC, PlainF16>(iters, buf);
}

template <int ACC>
__global__ void __launch_bounds__(1024) fp8TensorHeatKernel(int iters, float* buf) {
  plainTensorHeat<ACC, PlainE4m3>(iters, buf);
}

// Operand fills: grid-stride over `count` elements, the bits the host's pattern gives.
template <class T>
__global__ void fillMmaOperands(T* data, uint64_t count, uint32_t seed) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < count; i += stride) {
    if constexpr (sizeof(T) == 4) {
      reinterpret_cast<uint32_t*>(data)[i] = floatOperandBits(i, seed);
    } else {
      reinterpret_cast<uint16_t*>(data)[i] = halfOperandBits(i, seed);
    }
  }
}

__global__ void fillMmaOperandsE4m3(uint8_t* data, uint64_t count, uint32_t seed, bool variant) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < count; i += stride)
    data[i] = e4m3OperandBits(i, seed, variant);
}

__global__ void fillMmaOperandsWide(__half* data, uint64_t count, uint32_t seed) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < count; i += stride)
    reinterpret_cast<uint16_t*>(data)[i] = wideHalfOperandBits(i, seed);
}

__global__ void fillMmaOperandsF64(double* data, uint64_t count, uint32_t seed) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < count; i += stride)
    reinterpret_cast<uint64_t*>(data)[i] = doubleOperandBits(i, seed);
}

// Names for the instances whose template arguments hold a comma.
constexpr auto aluChainFF = aluChainKernel<false, false>;
constexpr auto aluChainTF = aluChainKernel<true, false>;
constexpr auto aluChainFT = aluChainKernel<false, true>;
constexpr auto aluChainTT = aluChainKernel<true, true>;

}  // namespace xk::cuda_kernels

#define XK_MMA_HEAT(ops, kernel) \
  XK_DEFINE_CUDA_KERNEL(ops, kernel, xk::MmaHeatArgs, a.a, a.b, a.c, a.shape, a.sink, a.staged_in, a.staged_out)
#define XK_MMA_K_HEAT(ops, kernel) \
  XK_DEFINE_CUDA_KERNEL(ops, kernel, xk::MmaHeatArgs, a.a, a.b, a.shape, a.sink, a.staged_in, a.staged_out)
#define XK_ALU_HEAT(ops, kernel) XK_DEFINE_CUDA_KERNEL(ops, kernel, xk::AluHeatArgs, a.shape, a.sink)
#define XK_TENSOR_HEAT(ops, kernel) XK_DEFINE_CUDA_KERNEL(ops, kernel, xk::TensorHeatArgs, a.iters, a.buf)

XK_MMA_HEAT(kMmaHeatKernel0Cuda, mmaHeatKernel<0>)
XK_MMA_HEAT(kMmaHeatKernel1Cuda, mmaHeatKernel<1>)
XK_MMA_HEAT(kMmaHeatKernel2Cuda, mmaHeatKernel<2>)
XK_MMA_HEAT(kMmaHeatKernel3Cuda, mmaHeatKernel<3>)
XK_MMA_HEAT(kMmaHeatKernel4Cuda, mmaHeatKernel<4>)
XK_MMA_HEAT(kMmaHeatKernel5Cuda, mmaHeatKernel<5>)
XK_MMA_K_HEAT(kMmaK4HeatKernelCuda, mmaK4HeatKernel)
XK_MMA_K_HEAT(kMmaK8HeatKernelCuda, mmaK8HeatKernel)
XK_ALU_HEAT(kAluChainFFCuda, aluChainFF)
XK_ALU_HEAT(kAluChainTFCuda, aluChainTF)
XK_ALU_HEAT(kAluChainFTCuda, aluChainFT)
XK_ALU_HEAT(kAluChainTTCuda, aluChainTT)
XK_ALU_HEAT(kAluMixFCuda, aluMixKernel<false>)
XK_ALU_HEAT(kAluMixTCuda, aluMixKernel<true>)
XK_ALU_HEAT(kAluShared0Cuda, aluSharedKernel<0>)
XK_ALU_HEAT(kAluShared2Cuda, aluSharedKernel<2>)
XK_ALU_HEAT(kAluChaosCuda, aluChaosKernel)
XK_DEFINE_CUDA_KERNEL(kAccumulateProbeFCuda, mmaAccumulateRateProbe<false>, xk::AccumulateProbeArgs, a.sink, a.steps)
XK_DEFINE_CUDA_KERNEL(kAccumulateProbeTCuda, mmaAccumulateRateProbe<true>, xk::AccumulateProbeArgs, a.sink, a.steps)
XK_TENSOR_HEAT(kTensorHeat1Cuda, tensorHeatKernel<1>)
XK_TENSOR_HEAT(kTensorHeat2Cuda, tensorHeatKernel<2>)
XK_TENSOR_HEAT(kTensorHeat4Cuda, tensorHeatKernel<4>)
XK_TENSOR_HEAT(kTensorHeat8Cuda, tensorHeatKernel<8>)
XK_TENSOR_HEAT(kFp8TensorHeat1Cuda, fp8TensorHeatKernel<1>)
XK_TENSOR_HEAT(kFp8TensorHeat2Cuda, fp8TensorHeatKernel<2>)
XK_TENSOR_HEAT(kFp8TensorHeat4Cuda, fp8TensorHeatKernel<4>)
XK_TENSOR_HEAT(kFp8TensorHeat8Cuda, fp8TensorHeatKernel<8>)
XK_DEFINE_CUDA_KERNEL(kFillMmaOperandsFloatCuda, fillMmaOperands<float>, xk::OperandFillArgs,
                      static_cast<float*>(a.data), a.count, a.seed)
XK_DEFINE_CUDA_KERNEL(kFillMmaOperandsHalfCuda, fillMmaOperands<__half>, xk::OperandFillArgs,
                      static_cast<__half*>(a.data), a.count, a.seed)
XK_DEFINE_CUDA_KERNEL(kFillMmaOperandsE4m3Cuda, fillMmaOperandsE4m3, xk::OperandFillArgs,
                      static_cast<uint8_t*>(a.data), a.count, a.seed, a.variant)
XK_DEFINE_CUDA_KERNEL(kFillMmaOperandsWideCuda, fillMmaOperandsWide, xk::OperandFillArgs,
                      static_cast<__half*>(a.data), a.count, a.seed)
XK_DEFINE_CUDA_KERNEL(kFillMmaOperandsF64Cuda, fillMmaOperandsF64, xk::OperandFillArgs,
                      static_cast<double*>(a.data), a.count, a.seed)
XK_DEFINE_BODY_KERNEL(kMmaImageProbeCuda, mmaImageProbe, xk::imageProbeBody, xk::SinkArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaK4ImageProbeCuda, mmaK4ImageProbe, xk::imageProbeBody, xk::SinkArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kAluImageProbeCuda, aluImageProbe, xk::imageProbeBody, xk::SinkArgs, xk::NoShared)
