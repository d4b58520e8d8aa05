// The runtime device number a check makes a card current with.
#pragma once

#include "core/gpu_context.h"

namespace xk {

// The card's runtime device index, or its GPU index when it has none of its own (-1).
inline int cudaOrdinal(const GpuContext& gpu) {
  return gpu.runtime_index == kRuntimeIndexSameAsIndex ? gpu.index : gpu.runtime_index;
}

}  // namespace xk
