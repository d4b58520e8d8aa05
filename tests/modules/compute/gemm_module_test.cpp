/*
 * Checks how the GEMM compute step turns its measurements into a verdict, from small text and
 * decision functions up to whole runs on simulated cards. The first tests feed hand-built
 * readings, outcomes and lists to describeDieState, judgeGemmSweep and outcomeText and compare
 * complete strings, so a change of wording in the module has to be matched here. The later tests
 * go through ModuleRun, which sets environment variables, installs a simulated runtime as the
 * process-wide NVIDIA one and then runs the module over one context per card. Because the
 * environment and that override are shared by the process, their setup and teardown order matters.
 */
#include "modules/compute/gemm_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/build_facts.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/exact_format_step.h"
#include "tests/support/scripted_gemm_backend.h"

namespace xk::gemm_module_test {
namespace {

// Holds an environment variable for the length of a scope. A null value sets nothing, which lets
// ModuleRun keep one member per variable whether or not a test uses it. The destructor unsets the
// name in either case, so a value from before the scope does not come back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (value) setenv(name, value, 1);
  }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  // Kept as a bare pointer and read again in the destructor, so the name must outlive the object;
  // string literals do.
  const char* m_name;
};

TEST(DescribeDieState, ReadingsCountOnlyWhenCollected) {
  EXPECT_EQ(describeDieState(nullptr),
            "die state as the gemm step began: not read (no telemetry for this card); clock offsets: not read");

  // The baseline from which each case takes something away. The figures also pin the rounding of
  // the text: 45.4 degrees prints as 45, while 30.3 W keeps its decimal.
  MockCard all;
  all.clocks.sm_mhz = 1800;
  all.clocks.memory_mhz = 7000;
  all.clocks.sm_state = all.clocks.memory_state = all.clocks.state = ReadingState::collected;
  all.temperature = {45.4f, ReadingState::collected};
  all.power.power_w = 30.3f;
  all.power.enforced_limit_w = 170;
  all.power.default_limit_w = 180;
  all.power.state = all.power.enforced_limit_state = all.power.default_limit_state = ReadingState::collected;

  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(MockCard&);
    const char* text;
  };
  const Case cases[] = {
      {"all collected", [](MockCard&) {},
       "die state as the gemm step began: SM clock 1800 MHz, memory clock 7000 MHz, edge 45 C, board power 30.3 W, "
       "enforced power limit 170 W (factory 180 W); clock offsets: not read"},
      {"clock record not collected", [](MockCard& c) { c.clocks.state = ReadingState::unavailable; },
       "die state as the gemm step began: SM clock not read, memory clock not read, edge 45 C, board power 30.3 W, "
       "enforced power limit 170 W (factory 180 W); clock offsets: not read"},
      {"memory clock estimated", [](MockCard& c) { c.clocks.memory_state = ReadingState::estimated; },
       "die state as the gemm step began: SM clock 1800 MHz, memory clock not read, edge 45 C, board power 30.3 W, "
       "enforced power limit 170 W (factory 180 W); clock offsets: not read"},
      {"no temperature, no limits", [](MockCard& c) {
         c.temperature.state = ReadingState::not_supported;
         // Without an enforced limit the factory figure disappears as well: the text shows the
         // default only in brackets behind the enforced one.
         c.power.enforced_limit_state = c.power.default_limit_state = ReadingState::not_supported;
       },
       "die state as the gemm step began: SM clock 1800 MHz, memory clock 7000 MHz, edge temperature not read, board "
       "power 30.3 W, enforced power limit not read; clock offsets: not read"},
      {"power record not collected", [](MockCard& c) { c.power.state = ReadingState::unavailable; },
       "die state as the gemm step began: SM clock 1800 MHz, memory clock 7000 MHz, edge 45 C, board power not read, "
       "enforced power limit not read; clock offsets: not read"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, changed before the telemetry is built from it, so no case sees
    // the change of another.
    MockCard card = all;
    c.change(card);
    MockTelemetry telemetry(card);
    EXPECT_EQ(describeDieState(&telemetry), c.text) << c.what;
  }
}

// Compared with the failure's context as a whole, both in the outcome table and in the forced JIT
// run.
constexpr const char* kNoCredible = "the compute check produced no credible result on this card";

// Pins the order of precedence. A finding outside the envelope fails the card only if confirmed;
// unconfirmed it is Inconclusive. A walk that stops early keeps a confirmed Fail, unless the
// device itself was lost, which makes the card Inconclusive again.
TEST(JudgeGemmSweep, TheOutcomeTableAndItsTexts) {
  struct Case {
    const char* what;
    GemmSweepOutcome outcome;
    // The error that stopped the walk; empty means the walk reached its end.
    std::optional<Error> walk;
    Status status;
    std::optional<Error> failure;
    std::string evidence;  // after "start; "
    // Flags expected at 1.0, listed in the order in which the loop below collects them, since the
    // two vectors are compared element by element.
    std::vector<uint16_t> flags;
  };
  // The lists are filled by position: the first is no_output, the second no_output_uncertified,
  // the last exact_unconfirmed. Reordering the fields of GemmOutcomeLists would still compile and
  // would put the names under the wrong heading.
  auto outcome = [](bool any_outside, bool confirmed, GemmOutcomeLists lists = {}) {
    GemmSweepOutcome o;
    o.ran_any = true;
    o.any_outside = any_outside;
    o.outside_confirmed = confirmed;
    o.lists = std::move(lists);
    return o;
  };
  // Total silence is a case of its own: it raises compute_noexec_flag and has its own text, where
  // a single unproven check raises check_noexec_flag.
  GemmSweepOutcome silent = outcome(false, false);
  silent.all_no_output = true;
  // Has the same kind as the error below, so only the context text can tell a lost device from an
  // ordinary failed call. With the same confirmed outcome, this one gives Inconclusive and the
  // other gives Fail.
  const Error lost{FailureKind::cuda_error, "cudaDeviceSynchronize(): unspecified launch failure"};
  const Error other{FailureKind::cuda_error, "cudaMemcpy(...): invalid argument"};
  const Error no_credible{FailureKind::driver_error, kNoCredible};
  const std::string after_reset =
      "a check returned no valid output, and no later precision of the walk returned output that tracked its "
      "reference, the one proof that the context outlived it (the exact checks run kernels of their own, so their "
      "answers do not prove it): a kernel or matmul library that computed nothing for that format, a context that "
      "stopped executing, or the card -- this run cannot tell them apart. Re-test after a device reset; if it "
      "repeats, try another driver or library before drawing a conclusion about the card.";
  const Case cases[] = {
      {"clean", outcome(false, false), std::nullopt, Status::Pass, std::nullopt, "", {}},
      {"confirmed outside", outcome(true, true), std::nullopt, Status::Fail, std::nullopt, "", {}},
      {"outside, never shown alive", outcome(true, false), std::nullopt, Status::Inconclusive, no_credible,
       after_reset, {metric::check_noexec_flag}},
      {"every certified precision silent", silent, std::nullopt, Status::Inconclusive, no_credible,
       "compute did not execute: every certified precision returned no valid output (~100% error, or nothing written "
       "at all -- the backend produced no valid output: a missing/fallback matmul kernel for this GPU or a driver "
       "gap, not a silicon miscompute). Re-test with a build that supports this GPU before drawing any hardware "
       "conclusion.",
       {metric::compute_noexec_flag}},
      {"a listed precision beside a confirmed finding", outcome(true, true, {{"fp32"}, {}, {}, {}, {}}), std::nullopt,
       Status::Fail, std::nullopt,
       "a certified precision measured outside its envelope; the matmul returned success and wrote no output for "
       "fp32, so that check did not run and nothing about it was measured",
       {}},
      {"an unconfirmed exact format alone", outcome(false, false, {{}, {}, {}, {}, {"INT8"}}), std::nullopt,
       Status::Inconclusive, no_credible, exactUnconfirmedCodeText({"INT8"}), {metric::check_noexec_flag}},
      {"one uncertified silence", outcome(false, false, {{}, {"fp8e5m2"}, {}, {}, {}}), std::nullopt, Status::Pass,
       std::nullopt, "the matmul returned success and wrote no output for fp8e5m2, a measurement: no verdict rests on it",
       {}},
      {"two uncertified silences", outcome(false, false, {{}, {"fp8e5m2", "fp16 exact"}, {}, {}, {}}), std::nullopt,
       Status::Pass, std::nullopt,
       "the matmul returned success and wrote no output for fp8e5m2, fp16 exact, measurements: no verdict rests on them",
       {}},
      {"stopped after a confirmed finding", outcome(true, true), other, Status::Fail, std::nullopt,
       "a certified precision measured outside its envelope before the walk stopped (cudaMemcpy(...): invalid "
       "argument)",
       {metric::gemm_walk_stopped_flag}},
      {"device lost after a confirmed finding", outcome(true, true), lost, Status::Inconclusive, lost,
       "a certified precision measured outside its envelope before the device was lost",
       {metric::gemm_walk_stopped_flag}},
      {"stopped with nothing confirmed", outcome(true, false), other, Status::Inconclusive, other, "",
       {metric::gemm_walk_stopped_flag}},
  };
  for (const Case& c : cases) {
    GpuModuleResult r;
    // Evidence already present must survive: the judge appends after "; " and adds nothing, not
    // even the separator, when it has no text.
    r.evidence = "start";
    const Result<Unit> walk = c.walk ? Result<Unit>(Error(*c.walk)) : Result<Unit>(Unit{});
    judgeGemmSweep(c.outcome, walk, r);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.failure.has_value(), c.failure.has_value()) << c.what;
    // The presence check above does not end the test on a mismatch, so both sides are tested again
    // before they are dereferenced.
    if (r.failure && c.failure) {
      EXPECT_EQ(r.failure->kind, c.failure->kind) << c.what;
      EXPECT_EQ(r.failure->context, c.failure->context) << c.what;
    }
    EXPECT_EQ(r.evidence, c.evidence.empty() ? "start" : "start; " + c.evidence) << c.what;
    std::vector<uint16_t> flags;
    for (uint16_t id : {metric::check_noexec_flag, metric::compute_noexec_flag, metric::gemm_walk_stopped_flag})
      if (findMetricValue(r, metricName(id)) == 1.0) flags.push_back(id);
    EXPECT_EQ(flags, c.flags) << c.what;
  }
}

// The flag asks for advice, and only the first non-empty list in the order no_output,
// exact_unwritten, exact_stopped, exact_unconfirmed carries it, so that it is not repeated.
TEST(OutcomeText, TheAdviceFollowsTheFirstListOnly) {
  GemmOutcomeLists lists;
  lists.exact_unwritten = {"FP64"};
  EXPECT_EQ(outcomeText(lists, true), exactUnwrittenText({"FP64"}, true));
  EXPECT_EQ(outcomeText(lists, false), exactUnwrittenText({"FP64"}, false));
  // This list comes ahead of the FP64 one and takes the advice from it: the FP64 text, expected
  // with true above, is expected with false below.
  lists.no_output = {"fp32"};
  lists.exact_stopped = {"INT4"};
  lists.exact_unconfirmed = {"INT8"};
  // Filled on purpose and absent from the expected text: uncertified silences are not part of what
  // outcomeText reports.
  lists.no_output_uncertified = {"fp8e5m2"};
  EXPECT_EQ(outcomeText(lists, true), noOutputText({"fp32"}, true) + "; " + exactUnwrittenText({"FP64"}, false) +
                                          "; " + exactStoppedText({"INT4"}) + "; " + exactUnconfirmedCodeText({"INT8"}));
}

// A simulated machine of sm_75 cards (no exact FP16 passport: every precision is measured against
// its envelope), with the device code of a default build, run through the module at n = 64.
struct ModuleRun {
  // Null strings leave their variables unset. The architecture is given as one number, major times
  // ten plus minor: 75 becomes 7 and 5, 120 becomes 12 and 0.
  explicit ModuleRun(int cards, const char* inject = nullptr, const char* force_jit = nullptr, int cc = 75)
      : inject_env("XK_GEMM_INJECT", inject), jit_env("CUDA_FORCE_PTX_JIT", force_jit) {
    SimMachineSpec spec;
    spec.cuda_architectures = defaultCudaArchitectures();
    for (int i = 0; i < cards; ++i) {
      SimCardSpec card = simCardDefaults(Vendor::NVIDIA, i);
      card.cc_major = cc / 10;
      card.cc_minor = cc % 10;
      spec.cards.push_back(card);
    }
    machine = std::make_unique<SimMachine>(spec);
    // The override is global, so the ModuleRun built last is the one in force.
    overrideGpuRuntime(Vendor::NVIDIA, &machine->runtime(Vendor::NVIDIA));
    config.gemm_n = 64;
    // A fixed seed makes the operands repeatable and lets a test look for the seed in the
    // evidence.
    config.gemm_exact_seed = 0x5eed;
    for (int i = 0; i < cards; ++i) {
      GpuContext gpu;
      gpu.index = i;
      gpu.runtime = &machine->runtime(Vendor::NVIDIA);
      contexts.push_back(gpu);
    }
  }
  // Runs before the members are destroyed, so the override is gone before the machine it points
  // to.
  ~ModuleRun() { overrideGpuRuntime(Vendor::NVIDIA, nullptr); }

  // Uses a new module each time and replaces err. Only one stderr capture can be open at a time in
  // GoogleTest, so calls must not overlap.
  ModuleResult run() {
    cuda::GemmModule module;
    testing::internal::CaptureStderr();
    ModuleResult r = module.run(config, contexts);
    err = testing::internal::GetCapturedStderr();
    return r;
  }

  // Declared first so that the variables are set before the machine is built and unset only after
  // it is destroyed.
  ScopedEnv inject_env, jit_env;
  std::unique_ptr<SimMachine> machine;
  TestConfig config;
  std::vector<GpuContext> contexts;
  std::string err;
};

TEST(GemmModule, EachCardGetsItsStatusDieStateEnvelopesAndPhaseLines) {
  ModuleRun m(2);
  std::mutex lock;
  std::map<std::string, int> lines;
  m.config.on_phase = [&](const std::string& name, PhaseOutcome level, const std::string&) {
    // Guards the counts in case the cards report their phases from different threads.
    std::lock_guard<std::mutex> hold(lock);
    if (level == 0) ++lines[name];
  };
  const ModuleResult r = m.run();
  EXPECT_EQ(cuda::GemmModule().name(), "gemm");
  EXPECT_EQ(r.module, "gemm");
  EXPECT_EQ(r.status, Status::Pass);
  ASSERT_EQ(r.per_gpu.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const GpuModuleResult& card = r.per_gpu[i];
    EXPECT_EQ(card.gpu_index, i);
    EXPECT_EQ(card.status, Status::Pass) << card.evidence;
    EXPECT_FALSE(card.failure.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix test: the die state
    // has to open the evidence.
    EXPECT_EQ(card.evidence.rfind("die state as the gemm step began: not read (no telemetry for this card); clock "
                                  "offsets: not read; ",
                                  0),
              0u)
        << card.evidence;
    EXPECT_NE(card.evidence.find("; exact INT8 check: seed 0x0000000000005eed, n=64"), std::string::npos);
    EXPECT_EQ(findMetricValue(card, "gemm_tolerance_ratio_fp32"), 0.0001);
  }
  // Both cards passed FP32, FP16 and the four exact formats (FP32 twice: its envelope and its bits).
  EXPECT_EQ(lines, (std::map<std::string, int>{{"fp16", 2}, {"fp32", 4}, {"fp64", 2}, {"int4", 2}, {"int8", 2}}));
  EXPECT_EQ(m.err, "");
  // Read after the run while the machine still exists; an empty report means the step released
  // what it took on the simulated cards.
  EXPECT_EQ(m.machine->leakReport(), std::vector<std::string>{});
}

TEST(GemmModule, TheSelfTestFailsEveryCardUnderItsBanner) {
  // The string "0" does not switch the injection off: both cards are still expected to fail with
  // the injected flag raised.
  ModuleRun m(2, "0");
  const ModuleResult r = m.run();
  EXPECT_EQ(r.status, Status::Fail);
  for (const GpuModuleResult& card : r.per_gpu) {
    EXPECT_EQ(card.status, Status::Fail);
    // The banner must come before everything else, the die state included, so that nobody reads
    // the failure as a real one.
    EXPECT_EQ(card.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u);
    EXPECT_EQ(findMetricValue(card, "gemm_injected_flag"), 1.0);
  }
}

// A default build carries PTX for sm_100 and sm_120 only. From PTX an sm_120 card multiplies, but
// no verdict rests on code its passports did not confirm; an sm_89 card loads nothing at all.
TEST(GemmModule, ForcedPtxJitLeavesTheCardInconclusive) {
  ModuleRun jit(1, nullptr, "1", 120);
  const ModuleResult r = jit.run();
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& card = r.per_gpu[0];
  EXPECT_EQ(card.status, Status::Inconclusive) << card.evidence;
  EXPECT_EQ(findMetricValue(card, "check_noexec_flag"), 1.0) << card.evidence;
  EXPECT_EQ(findMetricValue(card, "gemm_exact_undecided_flag"), 1.0) << card.evidence;
  ASSERT_TRUE(card.failure.has_value());
  EXPECT_EQ(card.failure->context, kNoCredible);
  EXPECT_NE(card.evidence.find(exactUnconfirmedCodeText({"INT8", "FP64", "FP32"})), std::string::npos) << card.evidence;

  // Built while jit is still alive, and replaces its runtime override; this works because jit has
  // already finished its run.
  ModuleRun nothing(1, nullptr, "1", 89);
  // Copies the entry, since the result of run() is a temporary; at() throws on an empty list
  // instead of reading past it.
  const GpuModuleResult lost = nothing.run().per_gpu.at(0);
  EXPECT_EQ(lost.status, Status::Inconclusive);
  EXPECT_EQ(findMetricValue(lost, "gemm_walk_stopped_flag"), 1.0);
  ASSERT_TRUE(lost.failure.has_value());
  EXPECT_EQ(lost.failure->context, "cudaGetLastError(): no kernel image is available for execution on the device");
}

TEST(GemmModule, ABorrowedBackendIsUsedAndAnUnusableCardEndsAtOnce) {
  ModuleRun m(2);
  // Selects the second card before the backend is created, because that backend is lent to
  // contexts[1] below.
  m.machine->runtime(Vendor::NVIDIA).setDevice(1);
  std::unique_ptr<IBlasBackend> card = std::move(createCudaGemmBackend(m.machine->runtime(Vendor::NVIDIA))).value();
  // Wraps the real backend by reference, so card must be declared first; both are declared after m
  // and therefore go before its machine does.
  ScriptedGemmBackend broken(*card, m.machine->runtime(Vendor::NVIDIA));
  // A single infinite word is enough: the peak error becomes infinite, and the card gets Fail
  // rather than Inconclusive.
  broken.products = {{GemmPrecision::fp32, ScriptedProduct::one_infinity}};
  m.contexts[1].blas = &broken;
  // The machine has only devices 0 and 1, so selecting 7 fails. That card ends with the error and
  // no metrics, while its neighbour is still measured and decides the overall Fail.
  m.contexts[0].runtime_index = 7;
  const ModuleResult r = m.run();
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(r.status, Status::Fail);
  EXPECT_EQ(r.per_gpu[0].status, Status::Inconclusive);
  ASSERT_TRUE(r.per_gpu[0].failure.has_value());
  EXPECT_EQ(r.per_gpu[0].failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(r.per_gpu[0].failure->context.rfind("cudaSetDevice: ", 0), 0u) << r.per_gpu[0].failure->context;
  EXPECT_TRUE(r.per_gpu[0].metrics.empty());
  EXPECT_EQ(r.per_gpu[1].status, Status::Fail) << r.per_gpu[1].evidence;
  EXPECT_EQ(findMetricValue(r.per_gpu[1], "gemm_relative_error_ratio_peak_fp32"), INFINITY);
}

// With nothing measured the step must not count as a Pass.
TEST(GemmModule, NoCardsGiveAnInconclusiveStepWithNoEntries) {
  ModuleRun m(0);
  const ModuleResult r = m.run();
  EXPECT_EQ(r.module, "gemm");
  EXPECT_TRUE(r.per_gpu.empty());
  EXPECT_EQ(r.status, Status::Inconclusive);
}

}  // namespace
}  // namespace xk::gemm_module_test
