// The probe soaks the NVIDIA soak may run on the first card before its windows: a short
// maximum-power soak that answers the card's mean board power, the die probe that weighs two
// tensor-heater recipes, and the graphics probe that weighs the heaters alone against the heaters
// with the graphics burn beside them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/gpu_context.h"
#include "core/test_config.h"

namespace xk {

// The mean board power (W) of one 8 s maximum-power soak of the card on a copy of `config`, writing
// no trace; 0 when nothing was measured. The Xids the soak sees go into `xids`.
double measureMaxPowerMean(const GpuContext& card, TestConfig config, std::set<int32_t>* xids);

// The two tensor-heater recipes the die probe weighs against each other.
struct DieProbeCandidates {
  int32_t first = 0;
  int32_t second = 0;
  bool second_preferred = false;
};

struct DieProbe {
  bool measured = false;  // both candidates soaked
  double first_w = 0, second_w = 0;
};

// One maximum-power soak with each candidate, 1.5 s apart, when the card's default die recipe is
// the first candidate; otherwise (or when the card cannot be asked, or the operator's stop came
// before the second) nothing is measured.
DieProbe runDieProbe(const GpuContext& card, const TestConfig& config, const DieProbeCandidates& candidates,
                     std::set<int32_t>* xids);

struct GraphicsProbe {
  bool graphics = true;  // the main window runs the graphics load
  double graphics_w = 0;
  double shed_w = 0;
};

// Baseline soak without graphics, 1.5 s, then the graphics child (`gfx_program`, 8 s) with the
// card's power sampled every 200 ms over 3 s after a 3 s start; a child that failed measured
// nothing. The answer is `graphicsProbeAnswer`; a probe that cannot run at all answers graphics on,
// one the operator's stop cut short answers graphics off with the baseline it measured.
GraphicsProbe runGraphicsProbe(const GpuContext& card, const TestConfig& config, std::set<int32_t>* xids,
                               const std::string& gfx_program);

}  // namespace xk
