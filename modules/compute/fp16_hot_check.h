// The exact FP16 check beside the soak's heater: on each card, while a window's hot tail lasts, the
// card's plan set runs on a stream of its own next to the heater kernels and every answer word is
// compared with the instruction model. The soak makes one shared plan set per run, one check per
// card, starts a card's check when its hot tail opens, stops it when the window ends and then asks
// for the report; a standing wrong word is reproduced after the window, on a cooler die.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/gemm_inject.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/fp16_exact_check.h"
#include "modules/compute/fp16_models.h"
#include "rules/exact_kernels/fp16_kernel_rows.h"

namespace xk {

// The soak's hot-gate verdict handed to a check's start: whether the calls are the hot dose, and why.
struct HotGateResult {
  bool open = false;
  std::string text;
};

class Fp16HotCheck {
 public:
  virtual ~Fp16HotCheck() = default;
  // Starts the run on the first call only; later calls change nothing.
  virtual void start(const std::string& window, const HotGateResult& gate) = 0;
  // Asks the run to end between calls and joins it; harmless when repeated or never started.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Writes the check's text, metrics and status into the card's result (stops the run first).
  virtual void report(GpuModuleResult& r) = 0;
  virtual int plannedCalls() const = 0;
};

// The run's shared plans: repeats from gemm_iters, C4 inputs from gemm_exact_c4_inputs, the seed
// from XK_FP16_EXACT_SEED, soak_exact_seed or a fresh draw, the injector from XK_FP16_INJECT (or
// XK_GEMM_INJECT).
std::shared_ptr<Fp16HotPlans> makeFp16HotPlans(const TestConfig& config);

// The check of the calling thread's current device `device`; a null check when the passport has no
// row for the card's architecture, an inconclusive error when it refuses the card's code.
Result<std::unique_ptr<Fp16HotCheck>> makeFp16HotCheck(GpuRuntime& rt, Fp16HotPlans& plans, int device,
                                                       const std::string& model_name);

// The report's judgement of a run.
struct HotCheckOutcome {
  bool incomplete = false;
  bool finding_stands = false;
  bool defect = false;  // the run stopped on a defect of this program and no finding stands
  std::optional<Error> error;
  bool eligible = false;  // a call ran and no defect: the counts are published
};

HotCheckOutcome evaluateHotCheck(const std::optional<Error>& failure, int calls, int planned, uint64_t unwritten,
                                 uint64_t wrong, const Fp16FindingLadder& ladder);

// "calls per family: C1 2 of 2, ..." with the calls that ran credited to the inputs in plan order.
std::string describeCallsPerFamily(const Fp16PlanSet& set, int calls);

class Fp16HotCheckOnCard : public Fp16HotCheck {
 public:
  Fp16HotCheckOnCard(GpuRuntime& rt, const Fp16PassportRow& row, const Fp16PlanSet& set, int device,
                     const ExactInject& injector, std::string model_name);
  ~Fp16HotCheckOnCard() override;

  void start(const std::string& window, const HotGateResult& gate) override;
  void stop() override;
  bool isRunning() const override;
  void report(GpuModuleResult& r) override;
  int plannedCalls() const override;

 private:
  friend void runFp16OnOwnStream(Fp16HotCheckOnCard& check);
  Result<Unit> runLadderAfterWindow(const Fp16InputPlan& in);
  void reportLadder(GpuModuleResult& r);

  GpuRuntime& m_rt;
  const Fp16PassportRow* m_passport;
  const Fp16PlanSet* m_plan_set;
  int m_device;
  ExactInject m_injector;
  std::string m_model_name;
  std::thread m_worker;
  std::atomic<uint8_t> m_stop_requested{0};
  std::atomic<uint8_t> m_finished{0};
  bool m_started = false;
  bool m_injected = false;
  double m_elapsed_s = 0;
  std::string m_window;
  bool m_gate_passed = false;
  std::string m_gate_text;
  Fp16ExactTally m_tally;
  std::optional<Error> m_failure;
};

// The body of a check's worker thread: the card's device, a non-blocking stream of its own, the plan
// set until it ends or the stop flag is set; sets the check's finished flag last.
void runFp16OnOwnStream(Fp16HotCheckOnCard& check);

}  // namespace xk
