#include "hal/runtime/cuda_kernel.cuh"
#include "modules/compute/amd_gemm_kernels.h"

// The AMD wave matrix and matrix-core calls trap on NVIDIA cards; the kernels are meant for the AMD
// code objects.
XK_DEFINE_BODY_KERNEL(kSimtFmaFloatCuda, simtFmaFloat, xk::fmaGemmFp32Body, xk::FmaGemmFp32Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaF32Cuda, gemmTileMfmaF32, xk::amd_mma::gemmTileMfmaF32Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaF32>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma11F16Cuda, gemmTileWmma11F16, xk::amd_mma::gemmTileWmma11F16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma11F16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma11Bf16Cuda, gemmTileWmma11Bf16, xk::amd_mma::gemmTileWmma11Bf16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma11Bf16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma12F16Cuda, gemmTileWmma12F16, xk::amd_mma::gemmTileWmma12F16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma12F16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma12Bf16Cuda, gemmTileWmma12Bf16, xk::amd_mma::gemmTileWmma12Bf16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma12Bf16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma12Fp8Cuda, gemmTileWmma12Fp8, xk::amd_mma::gemmTileWmma12Fp8Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma12Fp8>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaF16Cuda, gemmTileMfmaF16, xk::amd_mma::gemmTileMfmaF16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaF16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaBf16Cuda, gemmTileMfmaBf16, xk::amd_mma::gemmTileMfmaBf16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaBf16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaBf16K8Cuda, gemmTileMfmaBf16K8, xk::amd_mma::gemmTileMfmaBf16K8Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaBf16K8>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaFp8Cuda, gemmTileMfmaFp8, xk::amd_mma::gemmTileMfmaFp8Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaFp8>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma11I8Cuda, gemmTileWmma11I8, xk::amd_mma::gemmTileWmma11I8Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma11I8>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma12I8Cuda, gemmTileWmma12I8, xk::amd_mma::gemmTileWmma12I8Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma12I8>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaI8K16Cuda, gemmTileMfmaI8K16, xk::amd_mma::gemmTileMfmaI8K16Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaI8K16>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileMfmaI8K32Cuda, gemmTileMfmaI8K32, xk::amd_mma::gemmTileMfmaI8K32Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::MfmaI8K32>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kPackI4Cuda, packI4, xk::packI4Body, xk::PackI4Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma11I4Cuda, gemmTileWmma11I4, xk::amd_mma::gemmTileWmma11I4Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma11I4>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kGemmTileWmma12I4Cuda, gemmTileWmma12I4, xk::amd_mma::gemmTileWmma12I4Body,
                      xk::amd_mma::TileArgs<xk::amd_mma::Wmma12I4>, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kTransposeI8Cuda, transposeI8, xk::transposeI8Body, xk::TransposeI8Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kSimtFmaDoubleCuda, simtFmaDouble, xk::fmaGemmFp64Body, xk::FmaGemmFp64Args, xk::NoShared)
