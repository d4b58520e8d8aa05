// The `gemm` step on NVIDIA and AMD cards: GEMM correctness over the floating precisions and the bit-exact
// checks. `run` reads the self-test injectors and the exact checks' seed once and starts one worker
// per card; each worker binds its card, obtains a GEMM backend, records the die state, runs the
// precision sweep and turns the sweep's flags, lists and error into the card's status, evidence,
// failure and flags.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/inject_spec.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_answers.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/fp16_models.h"
#include "modules/compute/gemm_backend.h"
#include "modules/compute/gemm_outcome.h"

namespace xk {

class IGpuTelemetry;

namespace cuda {

class GemmModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace cuda

namespace rocm {

// The `gemm` step on AMD cards: the same walk through the AMD backend, without the exact FP16
// check and without the die-state clause.
class GemmModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace rocm

// What a vendor brings to the gemm step.
struct GemmVendor {
  // Creates the backend of the calling thread's current device on the runtime.
  Result<std::unique_ptr<IBlasBackend>> (*create_backend)(GpuRuntime& rt) = nullptr;
  bool die_state = false;              // the evidence opens with the die state (`describeDieState`)
  Fp16HotPlans* fp16_plans = nullptr;  // the run's exact FP16 plan set; null: no exact FP16 check
  ExactAnswers* exact_answers = nullptr;  // the step's inputs and answers, made once for its cards
};

// One card's gemm step through `rt` (the vendor's runtime, or a simulated card's): the card's
// borrowed backend when its context carries one, else a backend created by the vendor's factory.
GpuModuleResult gemmStep(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config, const InjectSpec& injector,
                         const ExactSeed& seed, const GemmVendor& vendor);

// The card's status, evidence, failure and flags from a finished sweep: `walk` is what the sweep
// returned. The evidence already holds what the sweep wrote.
void judgeGemmSweep(const GemmSweepOutcome& outcome, const Result<Unit>& walk, GpuModuleResult& result);

// "die state as the gemm step began: ..." from the card's clocks, edge temperature and power
// readings (null: no telemetry for this card).
std::string describeDieState(IGpuTelemetry* telemetry);

// The joined texts of the lists other than `no_output_uncertified`; `advise` adds the re-test
// advice.
std::string outcomeText(const GemmOutcomeLists& lists, bool advise);

}  // namespace xk
