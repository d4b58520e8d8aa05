#include "hal/runtime/cuda_kernel.cuh"
#include "modules/memory/vram_kernels.h"

XK_DEFINE_BODY_KERNEL(kVramFillKernelCuda, fillKernel, xk::vramFillBody, xk::VramFillArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kVramVerifyKernelCuda, verifyKernel, xk::vramVerifyBody, xk::VramVerifyArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kVramMarchKernelCuda, marchKernel, xk::vramMarchBody, xk::VramMarchArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kVramProbeKernelCuda, vramProbe, xk::vramProbeBody, xk::VramProbeArgs, xk::NoShared)
XK_DEFINE_BODY_KERNEL(kVramHammerKernelCuda, thermalHammerKernel, xk::vramHammerBody, xk::VramHammerArgs, xk::NoShared)
