// The `burnin` step on AMD cards: it decides whether the cards heat with this program's own kernels
// and whether a Vulkan graphics burn runs beside them, splits the soak into an edge temp/power leg
// and a hotspot temp leg (amd_soak_leg.h), writes the run's telemetry stream, merges each card's
// two legs into one result and judges what only the whole box can judge: a graphics load that ran
// on one device of several.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/soak/amd/amd_soak_leg.h"

namespace xk {
namespace rocm {

inline constexpr const char* kAmdOwnHeatVariable = "XK_AMD_OWN_HEAT";
inline constexpr const char* kAmdOwnHeatReadBlocksVariable = "XK_AMD_OWN_HEAT_READ_BLOCKS";
inline constexpr const char* kAmdOwnHeatEdgeNVariable = "XK_AMD_OWN_HEAT_EDGE_N";
inline constexpr const char* kAmdHotFirstVariable = "XK_AMD_HOT_FIRST";

class SoakModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// A text with white space cut from both ends: "0" gives 0, "1" gives 1, null and anything else -1.
int32_t parseZeroOrOne(const char* text);

// Own heat for the box. XK_AMD_OWN_HEAT 0 turns it off, 1 on where every card has its own heater
// kernel (a warning on standard error otherwise), and unset it is on when `load_auto` is set and
// every die is one heated by its own kernels by default. Asks each card through `rt` (making it
// the current device); a card that cannot be asked has no kernel.
OwnHeatPlan planOwnHeat(GpuRuntime& rt, const std::vector<GpuContext>& cards, bool load_auto);

// Whether a graphics burn heats the cards, first rule first: not with own heat, not with
// HIP_VISIBLE_DEVICES set, yes with `gfx_subprocess` or on a run from the desktop application
// (`desktop_run`), with `load_auto` when `available` (asked of the vendor id) finds a Vulkan device,
// otherwise `load_gfx`.
bool plansGraphicsLeg(bool own_heat, const TestConfig& config, uint32_t vendor_id,
                      const std::function<bool(uint32_t)>& available);

// Whether the soak runs as an edge and a hotspot leg.
bool soakSplits(bool graphics_leg, bool own_heat, size_t card_count, int32_t soak_s, bool adaptive_plateau);

struct PlannedLeg {
  bool edge = false;
  int32_t seconds = 0;
  bool hot_leg = false;
};

// The legs in running order: one hotspot leg of `soak_s` unless split; split, the edge leg of E and
// the hotspot leg of H seconds (E 180 from 362 s, half from 240 s, else 120; H the rest, at least
// 120), or with the adaptive plateau both at their caps (XK_AMD_EDGE_CAP_S, XK_AMD_HOT_CAP_S, 300 s)
// with the hotspot leg first under XK_AMD_HOT_FIRST. On a simulated machine (`work_scale` below 1)
// the caps are scaled like the NVIDIA soak's adaptive windows (core/work_scale.h).
std::vector<PlannedLeg> planSoakLegs(bool split, int32_t soak_s, bool adaptive_plateau, double work_scale = 1.0);

// The stream's header: vendor "amd", stage "stress", the step's module, 100 ms cadence and its 13
// fields, those read by some card marked as such and the others not_supported with the reason.
TelemetryHeader amdSoakHeader(const std::vector<GpuContext>& cards);

// The box-level judgement of a graphics load on a box of two or more cards: a card that soaked
// without a power limit or power reading is under-powered and its stress incomplete (Pass becomes
// Warning), and every under-powered card says that the load ran on one device.
void judgeSharedGraphicsDevice(std::vector<GpuModuleResult>& results, size_t card_count);

// The whole step through `rt`; `gfx_program` is the executable the graphics child runs.
ModuleResult runAmdSoak(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards,
                        const std::string& gfx_program);

}  // namespace rocm
}  // namespace xk
