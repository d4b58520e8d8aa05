// XK_NVIDIA_ONLY: the warp matrix instructions have no AMD form.
#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/mma_shapes_kernel.h"

XK_DEFINE_BODY_KERNEL(kMmaShapesKernelCuda, mmaShapesKernel, xk::test::mmaShapesBody, xk::test::MmaShapesArgs,
                      xk::NoShared)
