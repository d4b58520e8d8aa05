// The CUDA side of device discovery: the facts only the runtime knows (which
// hal/inventory/runtime_binding.h binds to the inventory's cards), the runtime version, the device sanity probe and the
// discover command's runtime self-test. Every function works on the NVIDIA runtime of the GPU
// runtime layer (real or simulated) unless given another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_props.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

struct CudaDeviceFacts {
  int32_t ordinal = 0;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t sm_count = 0;
  uint64_t total_memory = 0;
  uint64_t l2_bytes = 0;
  int32_t memory_bus_width = 0;
  std::string pci_bus_id;  // empty when the runtime could not say
  std::optional<bool> integrated;
  std::optional<bool> host_native_atomics;
  std::optional<bool> pageable_host_page_tables;
  std::optional<int32_t> numa_node;
};

// The CUDA major version this build is made with and the first driver branch that runs it.
inline constexpr int kCudaRuntimeMajor = 13;
inline constexpr int kCudaMinimumDriverBranch = 580;

// The insufficient-driver status of the CUDA runtime.
inline constexpr int kCudaInsufficientDriver = 35;

// The bus id the runtime writes for a device; empty when it could not say.
std::string cudaDeviceBusId(GpuRuntime& rt, int device);

Result<std::vector<CudaDeviceFacts>> readCudaDeviceFacts(GpuRuntime& rt);
Result<std::vector<CudaDeviceFacts>> readCudaDeviceFacts();

// Overwrites the card's runtime facts (capability, SM and unit counts, cache, bus, host-attach
// block, runtime memory size); its identity and telemetry memory stay.
void applyCudaFacts(DeviceProps& props, const CudaDeviceFacts& facts);


// " -- update the NVIDIA driver: ..." for the host's driver version text (may be empty).
std::string driverUpdateAdvice(const std::string& driver_version);

// "13.0" for 13000, "12.4" for 12040; empty when the version cannot be read.
std::string cudaRuntimeVersionText(GpuRuntime& rt);
// The same for a version number the runtime answered; empty for 0 or less.
std::string cudaVersionText(int version);
std::string cudaRuntimeVersionText();

// errorText of the runtime's message for the status with the family "cuda".
std::string cudaErrorText(int32_t status);

// The discover command's check that a kernel runs on this driver at all (not a check of the card).
Result<Unit> cudaKernelSelfTest(int32_t device, GpuRuntime& rt);
Result<Unit> cudaKernelSelfTest(int32_t device);

namespace cuda {

// The device sanity probe: 2 + 2 on one device with a staged verdict (launch, sync, copy back, a
// copy that wrote nothing, a miscompute); the buffer is freed on every path past its allocation.
Result<Unit> sanityProbe(int32_t device, GpuRuntime& rt);
Result<Unit> sanityProbe(int32_t device);

}  // namespace cuda

// The per-SM unit counts of a compute capability (major * 10 + minor): FP32 units, tensor cores,
// RT cores and texture units per SM; zeros for a capability not in the table.
struct SmUnits {
  uint32_t fp32 = 0;
  uint32_t tensor = 0;
  uint32_t rt = 0;
  uint32_t tmu = 0;
};
SmUnits smUnitsOf(int32_t capability_key);

}  // namespace xk
