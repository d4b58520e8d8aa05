// The CUDA implementation of the GPU runtime layer.
#pragma once

#include <memory>

#include "hal/runtime/gpu_runtime.h"

namespace xk {

// The linked CUDA runtime. In a build without nvcc: a runtime that has no device and says why.
std::unique_ptr<GpuRuntime> makeCudaGpuRuntime();

}  // namespace xk
