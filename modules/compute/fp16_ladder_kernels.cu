// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/compute/fp16_ladder_kernels.h"

XK_DEFINE_BODY_KERNEL(kFp16LadderFfmaCuda, fp16LadderFfma, xk::fp16LadderFfmaBody, xk::Fp16LadderFfmaArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kFp16LadderSmMmaCuda, fp16LadderSmMma, xk::fp16LadderSmMmaBody, xk::Fp16LadderSmMmaArgs,
                      xk::NoShared)
