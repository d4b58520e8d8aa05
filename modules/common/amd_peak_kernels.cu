// The AMD peak-rate kernels, compiled by hipcc for the build's RDNA targets (nvcc compiles nothing
// of this file). Each thread (FMA kernels) or wave (matrix kernels) keeps 8 independent
// accumulators and issues its instruction once per accumulator and iteration; each thread stores
// the sum of its accumulators. A matrix instruction the target lacks (the gfx12 WMMA and the CDNA
// MFMA forms on these RDNA targets, the gfx11 WMMA forms on gfx10) traps.
#if defined(__HIP__)
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/amd_wave_types.cuh"
#include "modules/common/peak_args.h"
#include "modules/common/peak_device.cuh"

namespace xk {
namespace {

using namespace amd_wave;

__device__ uint32_t globalThread() { return blockIdx.x * blockDim.x + threadIdx.x; }

__device__ void fma32Peak(const PeakArgs& a) { peak::fma32(a.iterations, a.output); }
__device__ void fma64Peak(const PeakArgs& a) { peak::fma64(a.iterations, a.output); }
__device__ void pkFma16Peak(const PeakArgs& a) { peak::hfma2(a.iterations, a.output); }

// The gfx11 WMMA forms: 16 x 16 x 16, one instruction 8192 operations per wave.
template <int Kind>
__device__ void wmma11Peak(const PeakArgs& a) {
#if XK_HAVE_WMMA11
  const int lane = static_cast<int>(threadIdx.x % 32);
  if constexpr (Kind == 0 || Kind == 1) {  // f16, bf16 with f32 accumulators
    Half16 ah, bh;
    Short16 as, bs;
    for (int k = 0; k < 16; ++k) {
      ah[k] = static_cast<_Float16>(1.0f + (lane + k) * 0x1p-10f);
      bh[k] = static_cast<_Float16>(0x1p-10f);
      as[k] = static_cast<short>(0x3F80 + ((lane + k) & 0x7F));
      bs[k] = static_cast<short>(0x3A80);
    }
    Float8 d[8];
    for (int k = 0; k < 8; ++k) d[k] = Float8(static_cast<float>(k + 1));
    if constexpr (Kind == 0) {
      XK_PEAK_LOOP(a.iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) d[k] =
                      __builtin_amdgcn_wmma_f32_16x16x16_f16_w32(ah, bh, d[k]);)
    } else {
      XK_PEAK_LOOP(a.iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) d[k] =
                      __builtin_amdgcn_wmma_f32_16x16x16_bf16_w32(as, bs, d[k]);)
    }
    float sum = 0;
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j) sum += d[k][j];
    a.output[globalThread()] = sum;
  } else {  // i8, i4 with s32 accumulators
    const Int4 a8 = Int4(0x01020304 + lane), b8 = Int4(0x01010101);
    const Int2 a4 = Int2(0x12345678 + lane), b4 = Int2(0x11111111);
    Int8 d[8];
    for (int k = 0; k < 8; ++k) d[k] = Int8(k + 1);
    if constexpr (Kind == 2) {
      XK_PEAK_LOOP(a.iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) d[k] =
                      __builtin_amdgcn_wmma_i32_16x16x16_iu8_w32(true, a8, true, b8, d[k], false);)
    } else {
      XK_PEAK_LOOP(a.iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) d[k] =
                      __builtin_amdgcn_wmma_i32_16x16x16_iu4_w32(true, a4, true, b4, d[k], false);)
    }
    float sum = 0;
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j) sum += static_cast<float>(d[k][j]);
    a.output[globalThread()] = sum;
  }
#else
  (void)a;
  __builtin_trap();
#endif
}

// Matrix forms no target of this build has: they trap where they are launched.
__device__ void unavailablePeak(const PeakArgs& a) {
  (void)a;
  __builtin_trap();
}

__device__ void wmma11F16(const PeakArgs& a) { wmma11Peak<0>(a); }
__device__ void wmma11Bf16(const PeakArgs& a) { wmma11Peak<1>(a); }
__device__ void wmma11I8(const PeakArgs& a) { wmma11Peak<2>(a); }
__device__ void wmma11I4(const PeakArgs& a) { wmma11Peak<3>(a); }

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kAmdFma32Cuda, fma32, ::xk::fma32Peak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdFma64Cuda, fma64, ::xk::fma64Peak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdPkFma16Cuda, pkFma16, ::xk::pkFma16Peak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma11F16Cuda, peakMmaWmma11F16, ::xk::wmma11F16, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma11Bf16Cuda, peakMmaWmma11Bf16, ::xk::wmma11Bf16, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma11I8Cuda, peakMmaWmma11I8, ::xk::wmma11I8, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma11I4Cuda, peakMmaWmma11I4, ::xk::wmma11I4, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma12F16Cuda, peakMmaWmma12F16, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma12Bf16Cuda, peakMmaWmma12Bf16, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma12I8Cuda, peakMmaWmma12I8, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma12Fp8Cuda, peakMmaWmma12Fp8, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdWmma12I4Cuda, peakMmaWmma12I4, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaF16Cuda, peakMmaMfmaF16, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaBf16Cuda, peakMmaMfmaBf16, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaBf16K8Cuda, peakMmaMfmaBf16K8, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaI8K16Cuda, peakMmaMfmaI8K16, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaI8K32Cuda, peakMmaMfmaI8K32, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaFp8Cuda, peakMmaMfmaFp8, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaF32Cuda, peakMmaMfmaF32, ::xk::unavailablePeak, ::xk::PeakArgs)
XK_DEFINE_DEVICE_KERNEL(kAmdMfmaF64Cuda, peakMmaMfmaF64, ::xk::unavailablePeak, ::xk::PeakArgs)
#endif  // __HIP__
