// A build without nvcc carries no CUDA runtime: NVIDIA cards are then found but never driven.
#ifndef XK_HAVE_CUDA

#include "hal/runtime/cuda_gpu_runtime.h"
#include "hal/runtime/unavailable_gpu_runtime.h"

namespace xk {

std::unique_ptr<GpuRuntime> makeCudaGpuRuntime() {
  return makeUnavailableGpuRuntime(Vendor::NVIDIA, "cuda", gpu_status::kInsufficientDriver,
                                   "this build has no CUDA runtime (built without nvcc)");
}

}  // namespace xk

#endif
