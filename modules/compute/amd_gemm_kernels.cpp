/*
 * Defines the launchable descriptions of the AMD GEMM kernels and the grid and block sizes they
 * run with. Each KernelInfo ties one body template from the header to its name, its CUDA and HIP
 * code handles, its threading traits and a function that derives the output buffer from the
 * argument block. Callers reach a tile kernel through `tileKernel<Instr>()`, which returns the
 * same object as the named constant. A launch pairs that object with a shape computed here from n,
 * and the bodies rely on that shape to cover every output element.
 */
#include "modules/compute/amd_gemm_kernels.h"

#include <span>

// Each kernel defined below needs one CUDA and one HIP declaration here, with names that match
// exactly what XK_AMD_TILE_KERNEL pastes together.
XK_DECLARE_CUDA_KERNEL(kSimtFmaFloatCuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma11F16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma11Bf16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma12F16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma12Bf16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma12Fp8Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma11I8Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma12I8Cuda)
XK_DECLARE_CUDA_KERNEL(kPackI4Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma11I4Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileWmma12I4Cuda)
XK_DECLARE_CUDA_KERNEL(kTransposeI8Cuda)
XK_DECLARE_CUDA_KERNEL(kSimtFmaDoubleCuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaF32Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaF16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaBf16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaBf16K8Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaFp8Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaI8K16Cuda)
XK_DECLARE_CUDA_KERNEL(kGemmTileMfmaI8K32Cuda)
XK_DECLARE_HIP_KERNEL(simtFmaFloat)
XK_DECLARE_HIP_KERNEL(gemmTileWmma11F16)
XK_DECLARE_HIP_KERNEL(gemmTileWmma11Bf16)
XK_DECLARE_HIP_KERNEL(gemmTileWmma12F16)
XK_DECLARE_HIP_KERNEL(gemmTileWmma12Bf16)
XK_DECLARE_HIP_KERNEL(gemmTileWmma12Fp8)
XK_DECLARE_HIP_KERNEL(gemmTileWmma11I8)
XK_DECLARE_HIP_KERNEL(gemmTileWmma12I8)
XK_DECLARE_HIP_KERNEL(packI4)
XK_DECLARE_HIP_KERNEL(gemmTileWmma11I4)
XK_DECLARE_HIP_KERNEL(gemmTileWmma12I4)
XK_DECLARE_HIP_KERNEL(transposeI8)
XK_DECLARE_HIP_KERNEL(simtFmaDouble)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaF32)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaF16)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaBf16)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaBf16K8)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaFp8)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaI8K16)
XK_DECLARE_HIP_KERNEL(gemmTileMfmaI8K32)

namespace xk::amd_mma {
namespace {

// The tile kernels' wavefronts meet at their matrix instructions, so their threads run as fibers.
constexpr KernelTraits kWaveKernel{.barriers = true};

// A non-owning view, valid only as long as the buffer behind `p`; `count` is in elements, not
// bytes.
template <typename T>
std::span<std::byte> bytesOf(T* p, uint64_t count) {
  return {reinterpret_cast<std::byte*>(p), static_cast<size_t>(count * sizeof(T))};
}
// `args` arrives untyped, so `Args` must be the very struct the kernel is launched with.
template <typename Args>
std::span<std::byte> productOutput(const void* args) {
  const auto* a = static_cast<const Args*>(args);
  // Widened before multiplying, since n·n overflows int from n = 46341 on. The element size
  // follows from the type of `c`: 4096 bytes for a 32 x 32 float product, 8192 for FP64.
  return bytesOf(a->c, uint64_t(a->n) * uint64_t(a->n));
}
std::span<std::byte> transposeOutput(const void* args) {
  const auto* a = static_cast<const TransposeI8Args*>(args);
  return bytesOf(a->dst, uint64_t(a->n) * uint64_t(a->n));
}
std::span<std::byte> packOutput(const void* args) {
  const auto* a = static_cast<const PackI4Args*>(args);
  // Two values share a byte: n = 32 gives 1024 / 2 = 512 bytes, 32 rows of 16.
  return bytesOf(a->dst, uint64_t(a->n) * uint64_t(a->n) / 2);
}

}  // namespace

// The descriptor's type name is also the stem of every identifier: MfmaF32 yields
// kGemmTileMfmaF32, gemmTileMfmaF32Body and gemmTileMfmaF32.
#define XK_AMD_TILE_KERNEL(Instr)                                                                              \
  const KernelInfo kGemmTile##Instr =                                                                          \
      makeBodyKernel<TileArgs<Instr>, NoShared, &gemmTile##Instr##Body<KernelThread>>(                         \
          "gemmTile" #Instr, XK_CUDA_KERNEL(kGemmTile##Instr##Cuda), XK_HIP_KERNEL(gemmTile##Instr), kWaveKernel, \
          &productOutput<TileArgs<Instr>>);                                                                    \
  template <>                                                                                                  \
  const KernelInfo& tileKernel<Instr>() {                                                                      \
    return kGemmTile##Instr;                                                                                   \
  }

// The same body is instantiated twice, for KernelThread and for LaneThread<4>; the lane count
// given to both templates must agree.
const KernelInfo kSimtFmaFloat = withUncheckedLanes<FmaGemmFp32Args, 4, &fmaGemmFp32Body<LaneThread<4>>>(
    makeBodyKernel<FmaGemmFp32Args, NoShared, &fmaGemmFp32Body<KernelThread>>(
        "simtFmaFloat", XK_CUDA_KERNEL(kSimtFmaFloatCuda), XK_HIP_KERNEL(simtFmaFloat), {},
        &productOutput<FmaGemmFp32Args>));
// The definitions from here on keep the order of the header's extern list.
XK_AMD_TILE_KERNEL(MfmaF32)
XK_AMD_TILE_KERNEL(Wmma11F16)
XK_AMD_TILE_KERNEL(Wmma11Bf16)
XK_AMD_TILE_KERNEL(Wmma12F16)
XK_AMD_TILE_KERNEL(Wmma12Bf16)
XK_AMD_TILE_KERNEL(Wmma12Fp8)
XK_AMD_TILE_KERNEL(MfmaF16)
XK_AMD_TILE_KERNEL(MfmaBf16)
XK_AMD_TILE_KERNEL(MfmaBf16K8)
XK_AMD_TILE_KERNEL(MfmaFp8)
XK_AMD_TILE_KERNEL(Wmma11I8)
XK_AMD_TILE_KERNEL(Wmma12I8)
XK_AMD_TILE_KERNEL(MfmaI8K16)
XK_AMD_TILE_KERNEL(MfmaI8K32)
const KernelInfo kPackI4 = makeBodyKernel<PackI4Args, NoShared, &packI4Body<KernelThread>>(
    "packI4", XK_CUDA_KERNEL(kPackI4Cuda), XK_HIP_KERNEL(packI4), {}, &packOutput);
XK_AMD_TILE_KERNEL(Wmma11I4)
XK_AMD_TILE_KERNEL(Wmma12I4)
const KernelInfo kTransposeI8 = makeBodyKernel<TransposeI8Args, NoShared, &transposeI8Body<KernelThread>>(
    "transposeI8", XK_CUDA_KERNEL(kTransposeI8Cuda), XK_HIP_KERNEL(transposeI8), {}, &transposeOutput);
const KernelInfo kSimtFmaDouble = makeBodyKernel<FmaGemmFp64Args, NoShared, &fmaGemmFp64Body<KernelThread>>(
    "simtFmaDouble", XK_CUDA_KERNEL(kSimtFmaDoubleCuda), XK_HIP_KERNEL(simtFmaDouble), {},
    &productOutput<FmaGemmFp64Args>);
#undef XK_AMD_TILE_KERNEL

// The division rounds up so that a partly filled last block is still launched. For n = 96 there
// are 36 tiles: at 8 per block (36 + 7) / 8 = 5 blocks, whose last 4 wavefronts find no tile and
// return. `tiles_per_block` must not be zero and has to be the descriptor's kTilesPerBlock.
LaunchShape tileShape(int n, int tiles_per_block) {
  const uint32_t side = static_cast<uint32_t>(n) / 16u;
  const uint32_t per = static_cast<uint32_t>(tiles_per_block);
  LaunchShape shape;
  shape.grid = {(side * side + per - 1) / per, 1, 1};
  shape.block = {256, 1, 1};
  return shape;
}

// One thread per element: n = 32 gives 2 x 2 blocks of 256 threads, 1024 in all. The division
// truncates, so n must be a multiple of 16 or the trailing rows and columns get no thread.
LaunchShape simtShape(int n) {
  LaunchShape shape;
  shape.grid = {static_cast<uint32_t>(n / 16), static_cast<uint32_t>(n / 16), 1};
  shape.block = {16, 16, 1};
  return shape;
}

LaunchShape packI4Shape(int n) {
  LaunchShape shape;
  // x counts output bytes, 16 per block and so 32 values, while y counts rows, hence the different
  // divisors.
  shape.grid = {static_cast<uint32_t>(n / 32), static_cast<uint32_t>(n / 16), 1};
  shape.block = {16, 16, 1};
  return shape;
}

}  // namespace xk::amd_mma
