#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/kernels/vram_hot_kernels.h"

XK_DEFINE_BODY_KERNEL(kVramHotFillKernelCuda, vramHotFill, xk::vramHotFillBody, xk::VramHotFillArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kVramHotVerifyKernelCuda, vramHotVerify, xk::vramHotVerifyBody, xk::VramHotVerifyArgs,
                      xk::NoShared)
