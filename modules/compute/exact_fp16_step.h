// The FP16 precision of the gemm step on a card whose machine-code passport covers the exact FP16
// check: the branch that runs the check on the card class's plan set (on the card's mma kernel,
// then on rows that name it on Hopper's wgmma kernel) and absorbs a stop of the tool, and the
// summary that turns the check's tally into the step's evidence line, metrics, flags and the
// precision's outcome line.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_run.h"
#include "modules/compute/fp16_exact_check.h"
#include "modules/compute/gemm_outcome.h"

namespace xk {

// The passport decision the sweep hands to the branch.
struct Fp16StepDecision {
  bool refused = false;  // a note already says why the check cannot run, or its plan set failed to build
  bool wgmma = false;    // the row's wgmma code is confirmed: a second pass on it
  const Fp16PassportRow* row = nullptr;
};

// What the sweep hands to the branch; nothing is owned.
struct Fp16StepContext {
  const TestConfig& config;  // on_stress_label, on_phase
  GpuRuntime& rt;            // the card's device is current on the calling thread
  Fp16HotPlans& plans;       // its fp16_inject is the check's injector
  const Fp16PlanSet* set;    // plansForClass for the row; null when refused
  const SelfTestHook& mark_self_test;  // called once the injector changed a word
  GpuModuleResult& result;
  GemmSweepOutcome& outcome;
  std::optional<Error>& stopped;  // the run's error when the check stopped on a defect of this tool
};

// Runs the check (the tally must be zeroed). An inconclusive stop of the check is recorded in
// `ctx.stopped` and the branch succeeds, so the walk goes on; any other failure is returned (after
// the summary when a finding whose host answer holds was made).
Result<Unit> exactFp16Branch(Fp16StepContext& ctx, const Fp16StepDecision& decision, Fp16ExactTally& tally,
                             bool* injected);

// The step's evidence line, metrics, flags, list entries and outcome line of a finished check.
void summarizeFp16Exact(const Fp16PlanSet& set, const Fp16PassportRow& row, const Fp16ExactTally& tally,
                        GpuModuleResult& result, bool* any_outside, bool* outside_confirmed, GemmOutcomeLists& lists,
                        const std::function<void(const std::string&, PhaseOutcome, const std::string&)>& on_phase);

}  // namespace xk
