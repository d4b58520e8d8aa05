// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/compute/gemm_kernels.h"

XK_DEFINE_BODY_KERNEL(kMmaFp8K32E4m3Cuda, mmaFp8K32E4m3, xk::mmaFp8K32E4m3Body, xk::Fp8GemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaFp8K32E5m2Cuda, mmaFp8K32E5m2, xk::mmaFp8K32E5m2Body, xk::Fp8GemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFloatToFp8E4m3Cuda, floatToFp8E4m3, xk::floatToFp8E4m3Body, xk::ConvertTo8Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFloatToFp8E5m2Cuda, floatToFp8E5m2, xk::floatToFp8E5m2Body, xk::ConvertTo8Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaK16Bf16Cuda, mmaK16Bf16, xk::mmaK16Bf16Body, xk::Half16GemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaK16HalfCuda, mmaK16Half, xk::mmaK16HalfBody, xk::Half16GemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFloatToTf32Cuda, floatToTf32, xk::floatToTf32Body, xk::ConvertToFloatArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFloatToBf16Cuda, floatToBf16, xk::floatToBf16Body, xk::ConvertTo16Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFloatToHalfCuda, floatToHalf, xk::floatToHalfBody, xk::ConvertTo16Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFmaGemmFp64Cuda, fmaGemmFp64, xk::fmaGemmFp64Body, xk::FmaGemmFp64Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFmaGemmFp32Cuda, fmaGemmFp32, xk::fmaGemmFp32Body, xk::FmaGemmFp32Args, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kExactS4K32Cuda, exactS4K32, xk::exactS4K32Body, xk::IntGemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kExactS4K64Cuda, exactS4K64, xk::exactS4K64Body, xk::IntGemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kExactS8K16Cuda, exactS8K16, xk::exactS8K16Body, xk::IntGemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kExactS8K32Cuda, exactS8K32, xk::exactS8K32Body, xk::IntGemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaTf32K8Cuda, mmaTf32K8, xk::mmaTf32K8Body, xk::Tf32GemmArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kMmaF16K8Cuda, mmaF16K8, xk::mmaF16K8Body, xk::Half16GemmArgs, xk::NoShared)
