#include "hal/runtime/cuda_kernel.cuh"
#include "tests/support/atomics_kernel.h"

XK_DEFINE_BODY_KERNEL(kAtomicsKernelCuda, atomicsKernel, xk::test::atomicsBody, xk::test::AtomicsArgs, xk::NoShared)
