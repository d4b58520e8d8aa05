/*
 * Runs the matrix-multiply check on every card of a vendor and turns the measurements into a
 * verdict. A module's run() reads the injection settings and seed once, builds the state its card
 * workers share, and starts gemmStep for each card. gemmStep selects the device, borrows or
 * creates a backend, runs the precision sweep and hands its outcome to judgeGemmSweep. The
 * judgement separates wrong output, which can fail a card, from absent output, which leaves the
 * result inconclusive.
 */
#include "modules/compute/gemm_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/check_environment.h"
#include "core/gemm_inject.h"
#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/compute/amd_gemm_backend.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/precision_sweep.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr const char* kCheckName = "the compute check";

// Evidence grows by clauses in call order, so text set before the judgement, such as the die
// state, stays in front.
void appendClause(std::string& evidence, const std::string& clause) {
  evidence += (evidence.empty() ? "" : "; ") + clause;
}

// Leaves out no_output_uncertified on purpose of the verdict: those entries are reported as
// measurements and must not turn a Pass into anything else.
bool anyList(const GemmOutcomeLists& lists) {
  return !lists.no_output.empty() || !lists.exact_unwritten.empty() || !lists.exact_stopped.empty() ||
         !lists.exact_unconfirmed.empty();
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// Joins the filled lists in a fixed order. Advice is asked for at most once, from the first of the
// two no-output groups that has entries: when both are filled, only noOutputText receives it.
std::string outcomeText(const GemmOutcomeLists& lists, bool advise) {
  std::string text = lists.no_output.empty() ? "" : noOutputText(lists.no_output, advise);
  if (!lists.exact_unwritten.empty()) {
    const std::string part = exactUnwrittenText(lists.exact_unwritten, advise && text.empty());
    text += (text.empty() ? "" : "; ") + part;
  }
  if (!lists.exact_stopped.empty()) text += (text.empty() ? "" : "; ") + exactStoppedText(lists.exact_stopped);
  if (!lists.exact_unconfirmed.empty())
    text += (text.empty() ? "" : "; ") + exactUnconfirmedCodeText(lists.exact_unconfirmed);
  return text;
}

// Describes the card's clocks, temperature and power as text. A reading that was not collected is
// written as "not read", so a missing value cannot pass for a measured zero; only the factory
// limit is dropped silently.
std::string describeDieState(IGpuTelemetry* telemetry) {
  std::string text = "die state as the gemm step began: ";
  if (telemetry == nullptr) return text + "not read (no telemetry for this card); clock offsets: not read";
  // One buffer serves every formatted part, so each must be copied out before the next is written.
  // The clock lambda returns a std::string for this reason: two of its calls share one expression
  // below.
  char part[120];
  const ClockReading clocks = telemetry->clocks();
  const bool clocks_read = clocks.state == ReadingState::collected;
  auto clock = [&](const char* label, uint32_t mhz, ReadingState state) {
    // A clock counts only when the reading as a whole and that clock's own state were both
    // collected.
    if (clocks_read && state == ReadingState::collected)
      std::snprintf(part, sizeof part, "%s %u MHz", label, static_cast<unsigned>(mhz));
    else
      std::snprintf(part, sizeof part, "%s not read", label);
    return std::string(part);
  };
  text += clock("SM clock", clocks.sm_mhz, clocks.sm_state) + ", " +
          clock("memory clock", clocks.memory_mhz, clocks.memory_state);

  const Reading edge = telemetry->temperature();
  if (edge.state == ReadingState::collected) {
    std::snprintf(part, sizeof part, ", edge %.0f C", double(edge.value));
    text += part;
  } else {
    text += ", edge temperature not read";
  }

  const PowerReading power = telemetry->power();
  const bool power_read = power.state == ReadingState::collected;
  if (power_read) {
    std::snprintf(part, sizeof part, ", board power %.1f W", double(power.power_w));
    text += part;
  } else {
    text += ", board power not read";
  }
  // The limits belong to the power reading, so they are ignored when that reading failed, whatever
  // their own states say.
  if (power_read && power.enforced_limit_state == ReadingState::collected) {
    std::snprintf(part, sizeof part, ", enforced power limit %.0f W", double(power.enforced_limit_w));
    text += part;
  } else {
    text += ", enforced power limit not read";
  }
  if (power_read && power.default_limit_state == ReadingState::collected) {
    std::snprintf(part, sizeof part, " (factory %.0f W)", double(power.default_limit_w));
    text += part;
  }
  // The offsets are not queried at all; the text says so instead of leaving them out.
  return text + "; clock offsets: not read";
}

// Sets status, metrics and evidence from the sweep. The order matters: a stopped walk is settled
// first, then a sweep without any valid output, and only then the individual lists, since the
// first two return early.
void judgeGemmSweep(const GemmSweepOutcome& outcome, const Result<Unit>& walk, GpuModuleResult& result) {
  if (!walk) {
    const Error& error = walk.error();
    setMetric(result, metric::gemm_walk_stopped_flag, Measurement(1.0));
    const bool lost = isDeviceLostError(error);
    // A confirmed deviation outweighs a later ordinary error, so the card fails and the error
    // appears only as context. If the device was lost, the result stays Inconclusive with the
    // error as its failure, and the deviation is kept as evidence.
    if (outcome.outside_confirmed && !lost) {
      result.status = Status::Fail;
      appendClause(result.evidence,
                   "a certified precision measured outside its envelope before the walk stopped (" + error.context + ")");
      return;
    }
    result.status = Status::Inconclusive;
    result.failure = error;
    if (outcome.outside_confirmed)
      appendClause(result.evidence, "a certified precision measured outside its envelope before the device was lost");
    return;
  }

  // When every certified precision lacks output, one common cause is reported in place of a list
  // of formats. This gets compute_noexec_flag, while partial cases below get check_noexec_flag.
  if (outcome.all_no_output) {
    setMetric(result, metric::compute_noexec_flag, Measurement(1.0));
    markNoCredibleResult(result, kCheckName);
    appendClause(result.evidence,
                 "compute did not execute: every certified precision returned no valid output (~100% error, or "
                 "nothing written at all -- the backend produced no valid output: a missing/fallback matmul kernel "
                 "for this GPU or a driver gap, not a silicon miscompute). Re-test with a build that supports this "
                 "GPU before drawing any hardware conclusion.");
    return;
  }

  // Pass needs empty lists and nothing outside the envelope. Otherwise only a confirmed deviation
  // fails the card: any_outside without outside_confirmed gives Inconclusive.
  const GemmOutcomeLists& lists = outcome.lists;
  const bool listed = anyList(lists);
  if (!listed && !outcome.any_outside)
    result.status = Status::Pass;
  else
    result.status = outcome.outside_confirmed ? Status::Fail : Status::Inconclusive;

  // Runs after the status is chosen and adds evidence only, so a Pass stays a Pass.
  if (!lists.no_output_uncertified.empty()) {
    const bool one = lists.no_output_uncertified.size() == 1;
    appendClause(result.evidence, "the matmul returned success and wrote no output for " +
                                      joinNames(lists.no_output_uncertified) +
                                      (one ? ", a measurement: no verdict rests on it"
                                           : ", measurements: no verdict rests on them"));
  }
  if (listed) {
    // The deviation already decides the verdict, so the missing outputs are added without advice
    // and without the no-execution flag.
    if (result.status == Status::Fail) {
      appendClause(result.evidence,
                   "a certified precision measured outside its envelope; " + outcomeText(lists, false));
    } else {
      setMetric(result, metric::check_noexec_flag, Measurement(1.0));
      markNoCredibleResult(result, kCheckName);
      appendClause(result.evidence, outcomeText(lists, true));
    }
  } else if (result.status == Status::Inconclusive) {
    // Reached with empty lists when something measured outside its envelope but was not confirmed.
    // A Fail with empty lists takes neither branch and gains no clause here.
    setMetric(result, metric::check_noexec_flag, Measurement(1.0));
    markNoCredibleResult(result, kCheckName);
    appendClause(result.evidence,
                 "a check returned no valid output, and no later precision of the walk returned output that tracked "
                 "its reference, the one proof that the context outlived it (the exact checks run kernels of their "
                 "own, so their answers do not prove it): a kernel or matmul library that computed nothing for that "
                 "format, a context that stopped executing, or the card -- this run cannot tell them apart. Re-test "
                 "after a device reset; if it repeats, try another driver or library before drawing a conclusion "
                 "about the card.");
  }
}

// Runs the whole check for one card. Failures to select the device or create a backend return
// Inconclusive with the error, before any sweep or judgement.
GpuModuleResult gemmStep(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config, const InjectSpec& injector,
                         const ExactSeed& seed, const GemmVendor& vendor) {
  GpuModuleResult r;
  r.gpu_index = gpu.index;
  // Must come before backend creation and the sweep, which are meant to work on this card.
  if (int st = rt.setDevice(cudaOrdinal(gpu))) {
    r.status = Status::Inconclusive;
    r.failure = Error{FailureKind::cuda_error, "cudaSetDevice: " + gpuErrorText(rt, st)};
    return r;
  }
  // Stays empty when the context supplies a backend, which is only borrowed. Otherwise it owns the
  // new one, and it is declared at this level so that the raw pointer remains valid through the
  // sweep.
  std::unique_ptr<IBlasBackend> owned;
  IBlasBackend* backend = gpu.blas;
  if (backend == nullptr) {
    Result<std::unique_ptr<IBlasBackend>> made = vendor.create_backend(rt);
    if (!made) {
      r.status = Status::Inconclusive;
      r.failure = made.error();
      return r;
    }
    owned = std::move(made).value();
    backend = owned.get();
  }
  GemmSweepOutcome outcome;
  // Read before the sweep loads the card, and assigned rather than appended because it opens the
  // evidence.
  if (vendor.die_state) r.evidence = describeDieState(gpu.telemetry);
  // The sweep fills both r and outcome by reference. They are judged even if the walk stopped,
  // because outcome may already hold a confirmed deviation.
  const Result<Unit> walk =
      runPrecisionSweep(config, *backend, rt, r, outcome, injector, seed, vendor.fp16_plans, gpu.props.model,
                        vendor.exact_answers);
  judgeGemmSweep(outcome, walk, r);
  return r;
}

namespace {

// Called once per run, so all cards work from the same seed. A fresh seed is drawn on each call,
// before resolveExactSeed chooses among the three sources.
ExactSeed runExactSeed(const TestConfig& config) {
  return resolveExactSeed(checkEnv(kExactSeedVariable), config.gemm_exact_seed, drawExactSeed());
}

// Gives both vendors a creation function of one signature, so gemmStep can call either through
// GemmVendor.
Result<std::unique_ptr<IBlasBackend>> createCudaBackend(GpuRuntime& rt) { return createCudaGemmBackend(rt); }
Result<std::unique_ptr<IBlasBackend>> createAmdBackend(GpuRuntime& rt) { return createAmdGemmBackend(rt); }

}  // namespace

// The call without arguments is a separate overload that returns the step's description, not the
// per-card function above.
std::string cuda::GemmModule::name() const { return gemmStep().name; }

// Prepares everything the workers share before starting them. The lambda captures these locals by
// reference, so no worker may outlive this call.
ModuleResult cuda::GemmModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  const InjectSpec injector = parseGemmInject(checkEnv(kGemmInjectVariable));
  const ExactSeed seed = runExactSeed(config);
  // At least one iteration is planned: a configured 0 or a negative number becomes 1.
  Fp16HotPlans plans(std::max(1, config.gemm_iters), config.gemm_exact_c4_inputs, seed.seed);
  plans.fp16_inject = makeExactInject(checkEnv(kFp16InjectVariable), injector, kFp16ExactN);
  if (!plans.fp16_inject.note.empty()) std::fprintf(stderr, "%s\n", plans.fp16_inject.note.c_str());
  GpuRuntime& rt = runtimeOf(cards, Vendor::NVIDIA);
  ExactAnswers answers(cards.size());
  const GemmVendor vendor{createCudaBackend, true, &plans, &answers};
  // Cards and result slots are matched by position in the list, not by GPU index, so each worker
  // writes only its own slot.
  return runOnEveryCard(gemmStep().name, cards, "compute worker", [&](size_t position, GpuModuleResult& slot) {
    slot = gemmStep(rt, cards[position], config, injector, seed, vendor);
  });
}

std::string rocm::GemmModule::name() const { return gemmStep().name; }

ModuleResult rocm::GemmModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  const InjectSpec injector = parseGemmInject(checkEnv(kGemmInjectVariable));
  const ExactSeed seed = runExactSeed(config);
  // Any non-empty value triggers the notice, even "0"; the run then continues without the
  // injection.
  if (const char* fp16 = checkEnv(kFp16InjectVariable); fp16 != nullptr && *fp16 != '\0')
    std::fprintf(stderr,
                 "XK_FP16_INJECT names the exact FP16 check, which this build does not run on these cards -- NOT "
                 "armed.\n");
  GpuRuntime& rt = runtimeOf(cards, Vendor::AMD);
  ExactAnswers answers(cards.size());
  // Unlike the CUDA run, no die state is recorded and the FP16 plans are null.
  const GemmVendor vendor{createAmdBackend, false, nullptr, &answers};
  return runOnEveryCard(gemmStep().name, cards, "compute worker", [&](size_t position, GpuModuleResult& slot) {
    slot = gemmStep(rt, cards[position], config, injector, seed, vendor);
  });
}

}  // namespace xk
