// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/compute/fp16_exact_kernels.h"

XK_DEFINE_BODY_KERNEL(kFp16ExactMmaCuda, fp16ExactMma, xk::fp16ExactMmaBody, xk::Fp16MmaArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFp16AccumMmaCuda, fp16AccumMma, xk::fp16AccumMmaBody, xk::Fp16AccumArgs, xk::NoShared)
