#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/kernels/soak_heaters.h"

namespace xk {
namespace {

// Eight dependent FMAs an element and iteration, the element kept in a register between them.
__device__ void heat(const HeatArgs& a) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < a.n; i += stride) {
    float v = a.buf[i];
    for (int32_t it = 0; it < a.iters; ++it) {
#pragma unroll
      for (int k = 0; k < 8; ++k) v = fmaf(v, 0.999f, 0.001f * static_cast<float>(k + 1));
    }
    a.buf[i] = v;
  }
}

__device__ void fp64Heat(const Fp64HeatArgs& a) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < a.n; i += stride) {
    double v = a.buf[i];
    for (int32_t it = 0; it < a.iters; ++it) {
#pragma unroll
      for (int k = 0; k < 8; ++k) v = fma(v, 0.999, 0.001 * (k + 1));
    }
    a.buf[i] = v;
  }
}

// The FP32 heater in matrix-product form: each iteration reads one operand word and runs 1024 FMAs
// over sixteen accumulators, as a register tile of a matrix product does.
__device__ void sgemmForm(const SgemmFormArgs& a) {
  const uint64_t tid = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  float acc[16];
#pragma unroll
  for (int j = 0; j < 16; ++j) acc[j] = 0.0f;
  for (int32_t it = 0; it < a.iters; ++it) {
    const HbmWord w = a.operands[(tid + static_cast<uint64_t>(it) * 97) & static_cast<uint64_t>(a.n)];
    const float x[4] = {__uint_as_float(w.x), __uint_as_float(w.y), __uint_as_float(w.z), __uint_as_float(w.w)};
#pragma unroll
    for (int r = 0; r < 64; ++r) {
#pragma unroll
      for (int j = 0; j < 16; ++j) acc[j] = fmaf(x[r & 3], acc[j], x[j & 3]);
    }
  }
  float sum = 0.0f;
#pragma unroll
  for (int j = 0; j < 16; ++j) sum += acc[j];
  a.out[tid] = sum;
}

// Operands of the matrix-product form: small finite values that keep the accumulators bounded.
__device__ void fillSgemmOperands(const FloatFillArgs& a) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < a.n; i += stride)
    a.buf[i] = 0.25f + static_cast<float>(i % 1024) * (0.5f / 1024.0f);
}

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kHeatKernelCuda, heatKernel, ::xk::heat, ::xk::HeatArgs)
XK_DEFINE_DEVICE_KERNEL(kFp64HeatKernelCuda, fp64HeatKernel, ::xk::fp64Heat, ::xk::Fp64HeatArgs)
XK_DEFINE_DEVICE_KERNEL(kSgemmFormKernelCuda, sgemmFormKernel, ::xk::sgemmForm, ::xk::SgemmFormArgs)
XK_DEFINE_DEVICE_KERNEL(kFillSgemmFormOperandsCuda, fillSgemmFormOperands, ::xk::fillSgemmOperands,
                        ::xk::FloatFillArgs)
