// XK_NVIDIA_ONLY: the modulated loads sleep with __nanosleep, read the global timer and run warp
// matrix instructions.
// Each modulated kernel runs its load in the first duty share of every period and sleeps the rest,
// for its run time. Every warp takes the time from its lane 0, so a warp switches as one (the
// matrix instruction needs the whole warp), and the periods are aligned to the global timer, so
// every SM of the card switches at the same instant: the card's current steps at once.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/pulse/didt_kernels.h"

namespace xk::cuda_kernels {

namespace didt {

__device__ __forceinline__ uint64_t warpNs() {
  uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return __shfl_sync(0xffffffffu, t, 0);
}

__device__ __forceinline__ float fmaOf(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double fmaOf(double a, double b, double c) { return fma(a, b, c); }

// Read, burst of FMAs, write back: the ALUs (FP32, or the FP64 pipe) and the memory together.
template <class Body, class T>
struct StreamFmaLoad {
  uint64_t i, stride;
  __device__ StreamFmaLoad(const Body& b, uint64_t tid, uint64_t s) : i(b.n ? tid % b.n : 0), stride(s) {}
  __device__ void step(const Body& b) {
    if (b.n == 0) return;
    T v = b.buf[i];
    for (int32_t k = 0; k < b.burst; ++k) v = fmaOf(v, T(0.999), T(0.0005));
    b.buf[i] = v;
    i += stride;
    if (i >= b.n) i %= b.n;
  }
  __device__ void finish(const Body&) {}
};
using AluMemLoad = StreamFmaLoad<AluMemBody, float>;
using Fp64Load = StreamFmaLoad<Fp64Body, double>;

// Four independent FMA chains in registers, no memory traffic.
struct AluLoad {
  uint64_t tid;
  float a0, a1, a2, a3;
  __device__ AluLoad(const AluBody&, uint64_t t, uint64_t)
      : tid(t), a0(0.5f + (t & 255) * (1.0f / 512)), a1(a0 + 0.125f), a2(a0 + 0.25f), a3(a0 + 0.375f) {}
  __device__ void step(const AluBody& b) {
    for (int32_t k = 0; k < b.burst; ++k) {
      a0 = fmaf(a0, 0.999f, 0.0005f);
      a1 = fmaf(a1, 0.999f, 0.0005f);
      a2 = fmaf(a2, 0.999f, 0.0005f);
      a3 = fmaf(a3, 0.999f, 0.0005f);
    }
  }
  __device__ void finish(const AluBody& b) {
    if (a0 + a1 + a2 + a3 < 0.0f) b.buf[tid & 255] = a0;
  }
};

// A 16-byte read and write per step: the memory and its controllers, no arithmetic.
struct MemLoad {
  uint64_t i, stride;
  __device__ MemLoad(const MemBody& b, uint64_t tid, uint64_t s) : i(b.n ? tid % b.n : 0), stride(s) {}
  __device__ void step(const MemBody& b) {
    if (b.n == 0) return;
    const float4 v = reinterpret_cast<const float4*>(b.src)[i];
    reinterpret_cast<float4*>(b.dst)[i] = v;
    i += stride;
    if (i >= b.n) i %= b.n;
  }
  __device__ void finish(const MemBody&) {}
};

// Two independent m16n8k8 f16 products a burst step, accumulating in f32: halves near one times
// halves near 2^-10, so the accumulators grow slowly and stay finite.
struct TensorLoad {
  uint64_t tid;
  uint32_t a0, a1, b0;
  float d[8];
  __device__ TensorLoad(const TensorBody&, uint64_t t, uint64_t) : tid(t) {
    const uint32_t h = static_cast<uint32_t>(t) * 0x9E3779B1u;
    a0 = 0x3C003C00u | (h & 0x00FF00FFu);
    a1 = 0x3C003C00u | ((h >> 8) & 0x00FF00FFu);
    b0 = 0x14001400u | ((h >> 16) & 0x00FF00FFu);
#pragma unroll
    for (int j = 0; j < 8; ++j) d[j] = 0.0f;
  }
  __device__ void step(const TensorBody& b) {
    for (int32_t k = 0; k < b.burst; ++k) {
      asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};"
                   : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                   : "r"(a0), "r"(a1), "r"(b0));
      asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};"
                   : "+f"(d[4]), "+f"(d[5]), "+f"(d[6]), "+f"(d[7])
                   : "r"(a1), "r"(a0), "r"(b0));
    }
  }
  __device__ void finish(const TensorBody& b) {
    float sum = 0.0f;
#pragma unroll
    for (int j = 0; j < 8; ++j) sum += d[j];
    if (sum < 0.0f) b.buf[tid & 255] = sum;
  }
};

template <int L>
struct LoadOf;
template <>
struct LoadOf<0> {
  using Body = AluMemBody;
  using Load = AluMemLoad;
};
template <>
struct LoadOf<1> {
  using Body = AluBody;
  using Load = AluLoad;
};
template <>
struct LoadOf<2> {
  using Body = MemBody;
  using Load = MemLoad;
};
template <>
struct LoadOf<3> {
  using Body = Fp64Body;
  using Load = Fp64Load;
};
template <>
struct LoadOf<4> {
  using Body = TensorBody;
  using Load = TensorLoad;
};

}  // namespace didt

template <int L>
__global__ void __launch_bounds__(256) didtModulated(const ::xk::DidtArgs<typename didt::LoadOf<L>::Body> a) {
  using Load = typename didt::LoadOf<L>::Load;
  const uint64_t tid = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  Load load(a.body, tid, stride);
  const uint64_t period = a.period_ns > 0 ? a.period_ns : 1;
  const uint64_t active = a.duty_pct >= 100 ? period : period * a.duty_pct / 100;
  const int32_t chunk = a.chunk > 0 ? a.chunk : 1;
  const uint64_t start = didt::warpNs();
  for (;;) {
    const uint64_t now = didt::warpNs();
    if (now - start >= a.run_ns) break;
    const uint64_t phase = now % period;
    if (phase < active) {
      for (int32_t c = 0; c < chunk; ++c) load.step(a.body);
    } else {
      const uint64_t idle = period - phase;
      __nanosleep(static_cast<unsigned>(idle < 1000000 ? idle : 1000000));
    }
  }
  load.finish(a.body);
}

}  // namespace xk::cuda_kernels

XK_DEFINE_BODY_KERNEL(kFillDidtBufferCuda, fillDidtBuffer, xk::fillDidtBufferBody, xk::DidtFillArgs, xk::NoShared)
XK_DEFINE_CUDA_KERNEL(kDidtModulated0Cuda, didtModulated<0>, ::xk::DidtArgs<::xk::AluMemBody>, a)
XK_DEFINE_CUDA_KERNEL(kDidtModulated1Cuda, didtModulated<1>, ::xk::DidtArgs<::xk::AluBody>, a)
XK_DEFINE_CUDA_KERNEL(kDidtModulated2Cuda, didtModulated<2>, ::xk::DidtArgs<::xk::MemBody>, a)
XK_DEFINE_CUDA_KERNEL(kDidtModulated3Cuda, didtModulated<3>, ::xk::DidtArgs<::xk::Fp64Body>, a)
XK_DEFINE_CUDA_KERNEL(kDidtModulated4Cuda, didtModulated<4>, ::xk::DidtArgs<::xk::TensorBody>, a)
