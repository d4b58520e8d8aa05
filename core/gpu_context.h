// The per-card context handed to every check module.
#pragma once

#include <cstdint>
#include <string>

#include "core/device_props.h"

namespace xk {

class IGpuTelemetry;
class IBlasBackend;
class GpuRuntime;

// A copy of one card's context from the inventory. Copying copies the telemetry and runtime
// pointers only: the device stays owned by its telemetry session, which outlives every context
// taken from it, and the runtime lives for the process.
struct GpuContext {
  int32_t index = 0;           // position in the inventory's card list
  int32_t runtime_index = -1;  // CUDA/HIP device number; -1 = same as index; -2 = runtime cannot use it
  DeviceProps props;
  MemoryInfo memory;
  IGpuTelemetry* telemetry = nullptr;  // not owned; null when the card has no telemetry device
  std::string identity_error;          // why the identity could not be read; empty when it was
  IBlasBackend* blas = nullptr;        // borrowed; null in ordinary runs (tests hand the gemm step one)
  GpuRuntime* runtime = nullptr;       // borrowed; the vendor's runtime, handed over at discovery
};

// Runtime numbers a card does not have of its own.
inline constexpr int32_t kRuntimeIndexSameAsIndex = -1;
inline constexpr int32_t kRuntimeIndexUnusable = -2;

// An NVIDIA card the compute runtime could not open: steps that enter the runtime (the Vulkan
// ray-query path among them) are not run on it.
inline bool isUnusableNvidia(const GpuContext& card) {
  return card.runtime_index == kRuntimeIndexUnusable && card.props.vendor == Vendor::NVIDIA;
}

}  // namespace xk
