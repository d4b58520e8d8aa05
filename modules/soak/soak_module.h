// The `burnin` step on NVIDIA cards: plans the step's windows (memory, power, main hot window) from
// the configuration and the first card, decides the graphics load, prepares the exact FP16 check
// that runs beside the heater, writes the telemetry trace's header, runs the windows one after
// another and folds them into one result per card with the step's own verdicts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/test_module.h"
#include "modules/soak/probe_soaks.h"
#include "modules/soak/soak_hot_checks.h"

namespace xk {
namespace cuda {

class SoakModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The whole step, preparing the exact checks through `makers`; `gfx_program` is the executable the
// graphics child runs (this program).
ModuleResult runNvidiaSoak(const TestConfig& config, const std::vector<GpuContext>& cards,
                           const HotCheckMakers& makers, const std::string& gfx_program);

enum class WindowGraphics { off, on, probe };

// Whether the main window heats with the graphics load. With automatic loads on a first card
// without HBM: off when no graphics device is there (`available`, asked of the first card's PCI
// vendor id, unless the load runs as a child process); on for the probe choices "gfx" and "off",
// off for "shed"; on for a soak under 30 s; else the graphics probe decides. Otherwise the
// configured switch.
WindowGraphics plansWindowGraphics(const TestConfig& config, const std::vector<GpuContext>& cards,
                                   bool (*available)(uint32_t vendor_id));

// The recipes the die probe weighs on the first card, or nothing when it does not run: only with
// automatic loads, the GEMM heater, no graphics load, the tensor heater not turned off, a card
// without HBM, a soak of 30 s or more, the probe not "off" and no XK_MMA_RECIPE; capability 12.0
// weighs 10 against 20 (20 preferred), 7.5 to 7.9 weighs 37 against 42 (37 preferred).
std::optional<DieProbeCandidates> plansDieProbe(const TestConfig& config, const std::vector<GpuContext>& cards,
                                                const char* mma_recipe_env);

}  // namespace cuda
}  // namespace xk
