// One AMD card's soak leg: how the card is heated (by the leg's graphics burn, by the program's
// own kernels, or not at all), the heat window watched by a telemetry sampler and ended by its cap,
// a held temperature plateau, a stop or a failed heater, the hot leg's measure tail, and the
// card's result: metrics, evidence, and the status and failure of the window verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/amd_arch_family.h"

namespace xk {
namespace rocm {

// What the leg runner hands each card worker besides the leg's copy of the configuration (whose
// `soak_seconds` is the leg's length and `cap_source` the window name its mean metrics carry).
struct AmdSoakLeg {
  bool graphics_heats = false;  // the leg's graphics burn heats this card
  bool hot_leg = false;         // the leg ends with the measure tail
  int32_t cap_source = 1;       // 1 the edge temp/power leg, 2 the hotspot temp leg
  std::atomic<bool>* burn_failed = nullptr;
  TelemetryWriter* writer = nullptr;
  int32_t read_blocks = -1;     // blocks of the memory read heater; 0 or less: none
  int32_t gemm_n = 4096;
  bool read_alone = false;      // the memory read heats the window alone
};

// The environment variables of the window's cap (seconds, when their value is above 0) and of
// the edge leg's least length.
inline constexpr const char* kAmdEdgeCapVariable = "XK_AMD_EDGE_CAP_S";
inline constexpr const char* kAmdHotCapVariable = "XK_AMD_HOT_CAP_S";
inline constexpr const char* kAmdEdgeMinVariable = "XK_AMD_EDGE_MIN_S";

// The window's cap in seconds for a leg of `leg_s`: the leg's variable when above 0, else the leg,
// raised to 300 with the adaptive plateau (on a simulated machine 300 scaled by `work_scale`, never
// below 8 s: the adaptive_window_s row of core/work_scale.h).
double soakWindowCapSeconds(int32_t cap_source, double leg_s, bool adaptive_plateau, double work_scale = 1.0);
// The edge leg's least window (0 on the hot leg or when unset; values below 1 read as 0).
double soakWindowMinSeconds(int32_t cap_source);

// The own heater kernel of `device` (the current device) with its architecture name and compute
// units; kind 0 with the reason when the build has none for it or its properties were refused.
struct OwnKernelChoice {
  OwnHeaterKernel kernel;
  std::string arch;  // empty when the properties were refused
  int32_t compute_units = 0;
  std::string reason;
};
OwnKernelChoice ownHeaterKernelOf(GpuRuntime& rt, int device);

GpuModuleResult amdSoakHeater(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& cfg, const AmdSoakLeg& leg);

}  // namespace rocm
}  // namespace xk
