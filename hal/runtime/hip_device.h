// The AMD side of device discovery through the HIP runtime: whether the runtime loads, the runtime
// version, the device sanity probe and whether the program must re-run with the graphics-version override. Every HIP
// call goes through the AMD runtime of the GPU runtime layer (real or simulated) and only after
// `hipRuntimePresent` answered true. The HIP telemetry fallback is openHipTelemetry
// (hal/telemetry/hip_telemetry.h), the binding of AMD cards to HIP devices listHipDevices
// (hal/inventory/runtime_binding.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// The override value that makes gfx1031 to gfx1036 cards run the gfx1030 code.
inline constexpr const char* kHsaOverrideValue = "10.3.0";
inline constexpr const char* kHsaOverrideVariable = "HSA_OVERRIDE_GFX_VERSION";

bool hipRuntimePresent(GpuRuntime& rt);
bool hipRuntimePresent();



// "6.3" for a 6.3 runtime whatever its patch level; empty when the version cannot be read.
std::string hipRuntimeVersionText(GpuRuntime& rt);
// The same for a version number the runtime answered; empty below 1.
std::string hipVersionText(int version);
std::string hipRuntimeVersionText();

namespace rocm {

// The AMD device sanity probe: the NVIDIA probe's stages with the HIP runtime's messages.
Result<Unit> sanityProbe(int32_t device, GpuRuntime& rt);
Result<Unit> sanityProbe(int32_t device);

}  // namespace rocm

// True when every AMD device whose properties can be read is gfx1030 to gfx1036 and at least one
// is gfx1031 to gfx1036 (targets this program runs only through the gfx1030 code).
bool needsHsaOverride(GpuRuntime& rt);
bool needsHsaOverride();

// "gfx1100:sramecc-:xnack-" gives "gfx1100".
std::string archFromGcnName(const std::string& gcn_arch_name);

}  // namespace xk
