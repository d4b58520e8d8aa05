// The own kernels' bodies for both vendors' compilers, and the own matrix products, which hipcc
// alone compiles (for the build's RDNA targets): `sgemmTn` on the vector units, `gemmWmma<...>` on
// the gfx11 wave matrix instructions; a target without them traps.
#include <cmath>
#include <type_traits>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/amd_wave_types.cuh"
#include "modules/soak/kernels/own_gemm_kernels.h"

XK_DEFINE_BODY_KERNEL(kCountUnwrittenCuda, countUnwritten, xk::own_gemm::countUnwrittenBody,
                      xk::own_gemm::CountUnwrittenArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFillOperandCuda, fillOperand, xk::own_gemm::fillOperandBody, xk::own_gemm::FillOperandArgs,
                      xk::NoShared)
XK_DEFINE_BODY_KERNEL(kHotVerifyKernelCuda, hotVerifyKernel, xk::own_gemm::verifyBody, xk::own_gemm::VerifyArgs,
                      xk::NoShared)

#if defined(__HIP__)
namespace xk {
namespace own_gemm {
namespace {

using namespace amd_wave;

// Each of the 256 threads of a block computes 8 x 8 outputs of the block's 128 x 128 tile.
__device__ void sgemmTn(const SgemmTnArgs& a) {
  const int tx = static_cast<int>(threadIdx.x % 16), ty = static_cast<int>(threadIdx.x / 16);
  const int row0 = static_cast<int>(blockIdx.y) * 128 + ty * 8;
  const int col0 = static_cast<int>(blockIdx.x) * 128 + tx * 8;
  float acc[8][8] = {};
  for (int k = 0; k < a.n; ++k) {
    float av[8], bv[8];
#pragma unroll
    for (int i = 0; i < 8; ++i) av[i] = a.a[static_cast<int64_t>(row0 + i) * a.row + k];
#pragma unroll
    for (int j = 0; j < 8; ++j) bv[j] = a.b[static_cast<int64_t>(col0 + j) * a.row + k];
#pragma unroll
    for (int i = 0; i < 8; ++i)
#pragma unroll
      for (int j = 0; j < 8; ++j) acc[i][j] = fmaf(av[i], bv[j], acc[i][j]);
  }
#pragma unroll
  for (int i = 0; i < 8; ++i)
#pragma unroll
    for (int j = 0; j < 8; ++j) a.c[static_cast<int64_t>(row0 + i) * a.n + col0 + j] = acc[i][j];
}

// Round to nearest even of a float to bfloat16's upper half (NaN kept quiet).
__device__ uint16_t toBf16(float x) {
  const uint32_t u = floatBits(x);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// The block's tile is 128 rows x 256 columns; its eight waves each compute 64 x 64 as 4 x 4
// products of 16 x 16 x 16. A lane holds row (lane mod 16) of its A fragment and column
// (lane mod 16) of its B fragment (a row of B as stored), 16 elements each; its accumulator
// element i is row 2i + lane / 16 of the column lane mod 16.
template <int Kind>  // 0 f16, 1 bf16, 2 i8
__device__ void gemmWmma(const GemmWmmaArgs& a) {
#if XK_HAVE_WMMA11
  const int lane = static_cast<int>(threadIdx.x % 32), wave = static_cast<int>(threadIdx.x / 32);
  const int row0 = static_cast<int>(blockIdx.y) * 128 + (wave / 4) * 64;
  const int col0 = static_cast<int>(blockIdx.x) * 256 + (wave % 4) * 64;
  const int r = lane % 16;
  constexpr int kVectorsPerStep = Kind == 2 ? 1 : 2;  // 16 elements of 1 or 2 bytes
  typedef typename std::conditional<Kind == 2, Int8, Float8>::type Acc;
  Acc acc[4][4];
#pragma unroll
  for (int i = 0; i < 4; ++i)
#pragma unroll
    for (int j = 0; j < 4; ++j) acc[i][j] = Acc(0);
  const Int4* A = reinterpret_cast<const Int4*>(a.a);
  const Int4* B = reinterpret_cast<const Int4*>(a.b);
  for (int k = 0; k < a.row; k += kVectorsPerStep) {
    Int4 fa[4][kVectorsPerStep], fb[4][kVectorsPerStep];
#pragma unroll
    for (int i = 0; i < 4; ++i)
#pragma unroll
      for (int v = 0; v < kVectorsPerStep; ++v) {
        fa[i][v] = A[static_cast<int64_t>(row0 + i * 16 + r) * a.row + k + v];
        fb[i][v] = B[static_cast<int64_t>(col0 + i * 16 + r) * a.row + k + v];
      }
#pragma unroll
    for (int i = 0; i < 4; ++i)
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        if constexpr (Kind == 2) {
          acc[i][j] = __builtin_amdgcn_wmma_i32_16x16x16_iu8_w32(true, fa[i][0], true, fb[j][0], acc[i][j], false);
        } else if constexpr (Kind == 0) {
          Half16 x, y;
          __builtin_memcpy(&x, fa[i], sizeof x);
          __builtin_memcpy(&y, fb[j], sizeof y);
          acc[i][j] = __builtin_amdgcn_wmma_f32_16x16x16_f16_w32(x, y, acc[i][j]);
        } else {
          Short16 x, y;
          __builtin_memcpy(&x, fa[i], sizeof x);
          __builtin_memcpy(&y, fb[j], sizeof y);
          acc[i][j] = __builtin_amdgcn_wmma_f32_16x16x16_bf16_w32(x, y, acc[i][j]);
        }
      }
  }
#pragma unroll
  for (int i = 0; i < 4; ++i)
#pragma unroll
    for (int j = 0; j < 4; ++j)
#pragma unroll
      for (int e = 0; e < 8; ++e) {
        const int64_t at = static_cast<int64_t>(row0 + i * 16 + 2 * e + lane / 16) * a.n + col0 + j * 16 + r;
        if constexpr (Kind == 2) {
          static_cast<int32_t*>(a.c)[at] = acc[i][j][e];
        } else if constexpr (Kind == 0) {
          static_cast<_Float16*>(a.c)[at] = static_cast<_Float16>(acc[i][j][e]);
        } else {
          static_cast<uint16_t*>(a.c)[at] = toBf16(acc[i][j][e]);
        }
      }
#else
  (void)a;
  __builtin_trap();
#endif
}

__device__ void gemmWmmaF16(const GemmWmmaArgs& a) { gemmWmma<0>(a); }
__device__ void gemmWmmaBf16(const GemmWmmaArgs& a) { gemmWmma<1>(a); }
__device__ void gemmWmmaI8(const GemmWmmaArgs& a) { gemmWmma<2>(a); }

}  // namespace
}  // namespace own_gemm
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kSgemmTnCuda, sgemmTn, ::xk::own_gemm::sgemmTn, ::xk::own_gemm::SgemmTnArgs)
XK_DEFINE_DEVICE_KERNEL(kGemmWmmaF16Cuda, gemmWmmaF16, ::xk::own_gemm::gemmWmmaF16, ::xk::own_gemm::GemmWmmaArgs)
XK_DEFINE_DEVICE_KERNEL(kGemmWmmaBf16Cuda, gemmWmmaBf16, ::xk::own_gemm::gemmWmmaBf16, ::xk::own_gemm::GemmWmmaArgs)
XK_DEFINE_DEVICE_KERNEL(kGemmWmmaI8Cuda, gemmWmmaI8, ::xk::own_gemm::gemmWmmaI8, ::xk::own_gemm::GemmWmmaArgs)
#endif  // __HIP__
