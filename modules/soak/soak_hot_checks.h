// The soak's side of the exact FP16 check beside the heater: one check per card prepared before any
// window, the main window's hooks that start, poll and stop it, and each card's report after the
// main window (the check's own, or why there was none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "modules/compute/fp16_hot_check.h"

namespace xk {

// What preparing makes: the shared plans and a check for each card that runs one.
struct SoakHotChecks {
  std::shared_ptr<Fp16HotPlans> plans;  // null when no check was planned
  std::vector<std::unique_ptr<Fp16HotCheck>> checks;
  std::vector<std::string> prep_errors;
  std::vector<uint8_t> select_failed;  // 1: the card could not be made current
  std::vector<std::string> not_run_reasons;
};

// How preparation reaches the card and the check; the defaults are the CUDA runtime's.
struct HotCheckMakers {
  std::function<std::shared_ptr<Fp16HotPlans>(const TestConfig&)> plans;
  std::function<int(int ordinal)> select;  // 0 on success
  std::function<Result<std::unique_ptr<Fp16HotCheck>>(Fp16HotPlans&, int ordinal, const std::string& model)> check;
};
// The makers of the cards of `rt`, which outlives them.
HotCheckMakers cudaHotCheckMakers(GpuRuntime& rt);

// With automatic loads and without --max-power: the plans, then one thread per card making its
// check. Every card without a check, an error or a selection failure gets its not-run reason.
SoakHotChecks prepareSoakHotChecks(const TestConfig& config, const std::vector<GpuContext>& cards,
                                   const HotCheckMakers& makers);

// Gives the main window's configuration the hooks and the check's timing when some check plans a
// call. `heater_s` answers the run's heater seconds so far (finished windows plus the open one).
// The checks and cards must outlive the window.
void wireHotCheckHooks(SoakHotChecks& checks, const std::vector<GpuContext>& cards, TestConfig& main_window,
                       std::function<double()> heater_s);

// Each card's report after the main window, in card order (`per_gpu` is indexed like `cards`);
// then, with a phase callback, the check's summary under the phase "fp16".
void reportSoakHotChecks(SoakHotChecks& checks, const TestConfig& config, const std::vector<GpuContext>& cards,
                         std::vector<GpuModuleResult>& per_gpu);

}  // namespace xk
