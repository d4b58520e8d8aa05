// The AMD GEMM backend's kernels, written once for the card and the simulated card.
//
// Tile kernels (`gemmTile`): square n x n matrices in row-major order, n a multiple of 32, and
// C[i·n + j] = sum over k of A[i·n + k] · B[j·n + k]: the second operand comes transposed, so both
// are read along k. One wavefront computes one 16 x 16 tile of C: a 32-lane wavefront for the WMMA
// instructions (eight to a 256-thread block), a 64-lane one for the MFMA instructions (four to a
// block). Tile t of the (n/16)² sits at tile row t / (n/16), tile column t % (n/16), and the
// wavefronts past the last tile write nothing. Each lane loads its own fragment elements by the
// instruction's documented layout (see `KernelThread::wmma11_f16` and `KernelThread::mfma_f16_k16`):
// gfx11 lane l holds row (or column) l % 16 over the whole k step, lanes 16-31 repeating lanes
// 0-15; gfx12 lane l holds row l % 16 over half l / 16 of the step; MFMA lane l holds row l % 16
// over quarter l / 16 of the step. The instruction's D register v holds row 2v + l / 16 (gfx11),
// v + 8 · (l / 16) (gfx12) or 4 · (l / 16) + v (MFMA) of column l % 16.
//
// Besides: the vector FMA kernels (the NVIDIA backend's fma chain bodies, column-major, one
// thread per element), and the preparation kernels of the integer paths: `transposeI8` and
// `packI4`, which packs signed 4-bit values two to a byte, the lower k in the low nibble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"
#include "modules/compute/gemm_kernels.h"

namespace xk {
namespace amd_mma {

// How the host narrows a float operand to the descriptor's element (amd_narrowing.h); `none` for
// the integer descriptors, whose operands are prepared on the device.
enum class Narrowing { none, half, bf16, fp8_ocp, fp8_fnuz };

// Instruction descriptors: the element type both operands hold as the kernel reads them (`Elem`),
// the output (`Out`), the instruction's index in the backend's numbering, its generation, the bits
// of one element, the k of one instruction, the lanes of the wavefront that executes it, the
// registers one lane passes for A (and for B) and for C; `kFirst` is the first k of a lane's
// fragment within the step and `accRow` the tile row of its D register v.
template <int Index, typename E, typename O, int Generation, int Bits, Narrowing N = Narrowing::none>
struct WmmaDescriptor {
  using Elem = E;
  using Out = O;
  static constexpr int kIndex = Index;
  static constexpr int kGeneration = Generation;
  static constexpr int kBits = Bits;
  static constexpr int kK = 16;
  static constexpr uint32_t kWaveLanes = 32;
  static constexpr int kTilesPerBlock = 8;
  static constexpr Narrowing kNarrowing = N;
  // Elements of A per lane: the whole k step on gfx11, half of it on gfx12.
  static constexpr int kElems = Generation == 11 ? 16 : 8;
  static constexpr int kRegs = kElems * Bits / 32;
  static constexpr int kAccRegs = 8;
  XK_HD static uint32_t kFirst(uint32_t lane) { return Generation == 12 ? (lane >> 4) * 8u : 0u; }
  XK_HD static uint32_t accRow(int v, uint32_t lane) {
    return Generation == 11 ? 2u * static_cast<uint32_t>(v) + (lane >> 4) : static_cast<uint32_t>(v) + 8u * (lane >> 4);
  }
};

template <int Index, typename E, typename O, int K, int Bits, Narrowing N = Narrowing::none>
struct MfmaDescriptor {
  using Elem = E;
  using Out = O;
  static constexpr int kIndex = Index;
  static constexpr int kGeneration = 9;
  static constexpr int kBits = Bits;
  static constexpr int kK = K;
  static constexpr uint32_t kWaveLanes = 64;
  static constexpr int kTilesPerBlock = 4;
  static constexpr Narrowing kNarrowing = N;
  static constexpr int kElems = K / 4;  // a quarter of the k step per lane
  static constexpr int kRegs = kElems * Bits / 32;
  static constexpr int kAccRegs = 4;
  XK_HD static uint32_t kFirst(uint32_t lane) { return (lane >> 4) * static_cast<uint32_t>(kElems); }
  XK_HD static uint32_t accRow(int v, uint32_t lane) { return 4u * (lane >> 4) + static_cast<uint32_t>(v); }
};

struct Wmma11F16 : WmmaDescriptor<4, uint16_t, float, 11, 16, Narrowing::half> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma11_f16(acc, a, b, acc);
  }
};
struct Wmma11Bf16 : WmmaDescriptor<5, uint16_t, float, 11, 16, Narrowing::bf16> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma11_bf16(acc, a, b, acc);
  }
};
struct Wmma11I8 : WmmaDescriptor<6, int8_t, int32_t, 11, 8> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma11_iu8(acc, a, b, acc);
  }
};
struct Wmma11I4 : WmmaDescriptor<7, uint8_t, int32_t, 11, 4> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma11_iu4(acc, a, b, acc);
  }
};
struct Wmma12F16 : WmmaDescriptor<8, uint16_t, float, 12, 16, Narrowing::half> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma12_f16(acc, a, b, acc);
  }
};
struct Wmma12Bf16 : WmmaDescriptor<9, uint16_t, float, 12, 16, Narrowing::bf16> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma12_bf16(acc, a, b, acc);
  }
};
struct Wmma12I8 : WmmaDescriptor<10, int8_t, int32_t, 12, 8> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma12_iu8(acc, a, b, acc);
  }
};
struct Wmma12I4 : WmmaDescriptor<11, uint8_t, int32_t, 12, 4> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma12_iu4(acc, a, b, acc);
  }
};
// FP8 E4M3 in the OCP encoding.
struct Wmma12Fp8 : WmmaDescriptor<12, uint8_t, float, 12, 8, Narrowing::fp8_ocp> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[8], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.wmma12_fp8(acc, a, b, acc);
  }
};

struct MfmaF32 : MfmaDescriptor<3, float, float, 4, 32> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_f32_k4(acc, a, b, acc);
  }
};
struct MfmaF16 : MfmaDescriptor<13, uint16_t, float, 16, 16, Narrowing::half> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_f16_k16(acc, a, b, acc);
  }
};
struct MfmaBf16 : MfmaDescriptor<14, uint16_t, float, 16, 16, Narrowing::bf16> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_bf16_k16(acc, a, b, acc);
  }
};
struct MfmaBf16K8 : MfmaDescriptor<15, uint16_t, float, 8, 16, Narrowing::bf16> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_bf16_k8(acc, a, b, acc);
  }
};
struct MfmaI8K16 : MfmaDescriptor<16, int8_t, int32_t, 16, 8> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_i8_k16(acc, a, b, acc);
  }
};
struct MfmaI8K32 : MfmaDescriptor<17, int8_t, int32_t, 32, 8> {
  template <class Thread>
  XK_HD static void step(Thread& t, int32_t (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_i8_k32(acc, a, b, acc);
  }
};
// FP8 E4M3 in the FNUZ encoding.
struct MfmaFp8 : MfmaDescriptor<18, uint8_t, float, 32, 8, Narrowing::fp8_fnuz> {
  template <class Thread>
  XK_HD static void step(Thread& t, float (&acc)[4], const uint32_t (&a)[kRegs], const uint32_t (&b)[kRegs]) {
    t.mfma_fp8_k32(acc, a, b, acc);
  }
};

template <class Instr>
struct TileArgs {
  const typename Instr::Elem* a;
  const typename Instr::Elem* b;
  typename Instr::Out* c;
  int n;
};

// One lane's registers of A (or, with the column for the row, of B) for the k step at k0. The
// fragment's elements are consecutive in k, lowest first, which is how a row (packed INT4: two to
// a byte, the even k in the low nibble) lies in memory: each register is one aligned 32-bit word
// of the row.
template <class Instr>
XK_HD inline void loadFragment(const typename Instr::Elem* p, size_t n, size_t row, size_t k0, uint32_t lane,
                               uint32_t (&regs)[Instr::kRegs]) {
  const size_t k_first = k0 + Instr::kFirst(lane);
  const unsigned char* word = reinterpret_cast<const unsigned char*>(p) + (row * n + k_first) * Instr::kBits / 8;
  for (int r = 0; r < Instr::kRegs; ++r) memcpy(&regs[r], word + 4 * r, 4);
}

template <class Thread, class Instr>
XK_HD void gemmTileBody(Thread& t, const TileArgs<Instr>& g) {
  const uint32_t lane = t.threadIdx.x % Instr::kWaveLanes;
  const uint64_t side = static_cast<uint64_t>(g.n / 16);
  const uint64_t tile = uint64_t{t.blockIdx.x} * Instr::kTilesPerBlock + t.threadIdx.x / Instr::kWaveLanes;
  if (tile >= side * side) return;  // the whole wavefront leaves together
  const size_t n = static_cast<size_t>(g.n);
  const size_t r0 = static_cast<size_t>(tile / side) * 16, c0 = static_cast<size_t>(tile % side) * 16;
  typename Instr::Out acc[Instr::kAccRegs] = {};
  for (size_t k0 = 0; k0 < n; k0 += Instr::kK) {
    uint32_t a[Instr::kRegs], b[Instr::kRegs];
    loadFragment<Instr>(g.a, n, r0 + (lane & 15u), k0, lane, a);
    loadFragment<Instr>(g.b, n, c0 + (lane & 15u), k0, lane, b);
    Instr::step(t, acc, a, b);
  }
  for (int v = 0; v < Instr::kAccRegs; ++v) {
    g.c[(r0 + Instr::accRow(v, lane)) * n + c0 + (lane & 15u)] = acc[v];
  }
}

}  // namespace amd_mma

struct TransposeI8Args {
  const int8_t* src;
  int8_t* dst;
  int n;
};
struct PackI4Args {
  const int8_t* src;
  uint8_t* dst;
  int n;
  bool transposed;  // read the source transposed
};

// dst[j·n + i] = src[i·n + j]; 16 x 16 blocks over (n/16, n/16).
template <class Thread>
XK_HD void transposeI8Body(Thread& t, const TransposeI8Args& g) {
  const size_t i = size_t{t.blockIdx.y} * 16 + t.threadIdx.y;
  const size_t j = size_t{t.blockIdx.x} * 16 + t.threadIdx.x;
  const size_t n = static_cast<size_t>(g.n);
  if (i >= n || j >= n) return;
  g.dst[j * n + i] = g.src[i * n + j];
}

// One output byte per thread: row r, bytes 0 .. n/2 - 1 of it; 16 x 16 blocks over (n/32, n/16).
// The byte holds the values at k = 2x (low nibble) and 2x + 1 of row r, read from src[r·n + k], or
// from src[k·n + r] when transposed.
template <class Thread>
XK_HD void packI4Body(Thread& t, const PackI4Args& g) {
  const size_t x = size_t{t.blockIdx.x} * 16 + t.threadIdx.x;
  const size_t r = size_t{t.blockIdx.y} * 16 + t.threadIdx.y;
  const size_t n = static_cast<size_t>(g.n);
  if (x >= n / 2 || r >= n) return;
  const size_t k = 2 * x;
  const int8_t lo = g.transposed ? g.src[k * n + r] : g.src[r * n + k];
  const int8_t hi = g.transposed ? g.src[(k + 1) * n + r] : g.src[r * n + k + 1];
  g.dst[r * (n / 2) + x] = static_cast<uint8_t>((static_cast<uint32_t>(lo) & 0xFu) | (static_cast<uint32_t>(hi) & 0xFu) << 4);
}

namespace amd_mma {

#define XK_AMD_TILE_BODY(Instr)                                                    \
  template <class Thread>                                                          \
  XK_HD void gemmTile##Instr##Body(Thread& t, const TileArgs<Instr>& g) {          \
    gemmTileBody<Thread, Instr>(t, g);                                             \
  }
XK_AMD_TILE_BODY(Wmma11F16)
XK_AMD_TILE_BODY(Wmma11Bf16)
XK_AMD_TILE_BODY(Wmma11I8)
XK_AMD_TILE_BODY(Wmma11I4)
XK_AMD_TILE_BODY(Wmma12F16)
XK_AMD_TILE_BODY(Wmma12Bf16)
XK_AMD_TILE_BODY(Wmma12I8)
XK_AMD_TILE_BODY(Wmma12I4)
XK_AMD_TILE_BODY(Wmma12Fp8)
XK_AMD_TILE_BODY(MfmaF32)
XK_AMD_TILE_BODY(MfmaF16)
XK_AMD_TILE_BODY(MfmaBf16)
XK_AMD_TILE_BODY(MfmaBf16K8)
XK_AMD_TILE_BODY(MfmaI8K16)
XK_AMD_TILE_BODY(MfmaI8K32)
XK_AMD_TILE_BODY(MfmaFp8)
#undef XK_AMD_TILE_BODY

// The kernels, in the order the program registers them.
extern const KernelInfo kSimtFmaFloat;
extern const KernelInfo kGemmTileMfmaF32;
extern const KernelInfo kGemmTileWmma11F16;
extern const KernelInfo kGemmTileWmma11Bf16;
extern const KernelInfo kGemmTileWmma12F16;
extern const KernelInfo kGemmTileWmma12Bf16;
extern const KernelInfo kGemmTileWmma12Fp8;
extern const KernelInfo kGemmTileMfmaF16;
extern const KernelInfo kGemmTileMfmaBf16;
extern const KernelInfo kGemmTileMfmaBf16K8;
extern const KernelInfo kGemmTileMfmaFp8;
extern const KernelInfo kGemmTileWmma11I8;
extern const KernelInfo kGemmTileWmma12I8;
extern const KernelInfo kGemmTileMfmaI8K16;
extern const KernelInfo kGemmTileMfmaI8K32;
extern const KernelInfo kPackI4;
extern const KernelInfo kGemmTileWmma11I4;
extern const KernelInfo kGemmTileWmma12I4;
extern const KernelInfo kTransposeI8;
extern const KernelInfo kSimtFmaDouble;

// The tile kernel of a descriptor.
template <class Instr>
const KernelInfo& tileKernel();
template <> const KernelInfo& tileKernel<Wmma11F16>();
template <> const KernelInfo& tileKernel<Wmma11Bf16>();
template <> const KernelInfo& tileKernel<Wmma11I8>();
template <> const KernelInfo& tileKernel<Wmma11I4>();
template <> const KernelInfo& tileKernel<Wmma12F16>();
template <> const KernelInfo& tileKernel<Wmma12Bf16>();
template <> const KernelInfo& tileKernel<Wmma12I8>();
template <> const KernelInfo& tileKernel<Wmma12I4>();
template <> const KernelInfo& tileKernel<Wmma12Fp8>();
template <> const KernelInfo& tileKernel<MfmaF32>();
template <> const KernelInfo& tileKernel<MfmaF16>();
template <> const KernelInfo& tileKernel<MfmaBf16>();
template <> const KernelInfo& tileKernel<MfmaBf16K8>();
template <> const KernelInfo& tileKernel<MfmaI8K16>();
template <> const KernelInfo& tileKernel<MfmaI8K32>();
template <> const KernelInfo& tileKernel<MfmaFp8>();

// Launch shapes: the tile kernels' ((n/16)² + P - 1) / P blocks of 256 threads; the vector FMA
// kernels' and the transposition's (n/16, n/16) blocks of 16 x 16; the INT4 packing's (n/32,
// n/16) blocks of 16 x 16.
LaunchShape tileShape(int n, int tiles_per_block);
LaunchShape simtShape(int n);
LaunchShape packI4Shape(int n);

}  // namespace amd_mma
}  // namespace xk
