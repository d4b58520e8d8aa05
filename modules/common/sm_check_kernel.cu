// XK_NVIDIA_ONLY: the per-SM check reads the SM id count, and exists for NVIDIA cards alone.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/sm_check_kernel.h"

XK_DEFINE_BODY_KERNEL(kSmCheckKernelCuda, smCheckKernel, xk::smCheckBody, xk::SmCheckArgs, xk::SmCheckShared)
XK_DEFINE_BODY_KERNEL(kSmSlotCountKernelCuda, smSlotCountKernel, xk::smSlotCountBody, xk::SmSlotCountArgs, xk::NoShared)
