#include "modules/silicon/sparse_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/metric_catalog.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sparse_module_test {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (value) setenv(name, value, 1);
  }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

// One simulated NVIDIA card of the given compute capability with 4 SMs, from a machine
// description, run through the `sparse` module.
struct SparseRun {
  GpuModuleResult card;
  Status status = Status::Inconclusive;
  std::string err;
};

SparseRun runSparse(const char* cc, int iterations, const char* inject, const char* seed, const char* force_jit = nullptr,
                    const char* faults = "[]") {
  Result<SimMachineSpec> spec = parseSimMachineJson(std::string(R"({"cards": [{"vendor": "nvidia", "sm_count": 4, )") +
                                                    R"("compute_capability": ")" + cc + R"(", "faults": )" + faults +
                                                    "}]}");
  EXPECT_TRUE(spec.ok());
  if (!spec.ok()) return {};
  SimMachine machine(spec.value());
  overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
  ScopedEnv inject_env("XK_SPARSE_INJECT", inject);
  ScopedEnv seed_env("XK_FP16_EXACT_SEED", seed);
  ScopedEnv jit_env("CUDA_FORCE_PTX_JIT", force_jit);
  TestConfig config;
  config.sparsity_iters = iterations;
  GpuContext gpu;
  gpu.runtime = &machine.runtime(Vendor::NVIDIA);
  SparseModule module;
  SparseRun run;
  testing::internal::CaptureStderr();
  const ModuleResult r = module.run(config, {gpu});
  run.err = testing::internal::GetCapturedStderr();
  overrideGpuRuntime(Vendor::NVIDIA, nullptr);
  EXPECT_EQ(r.module, "sparse");
  EXPECT_EQ(r.per_gpu.size(), 1u);
  run.status = r.status;
  if (!r.per_gpu.empty()) run.card = r.per_gpu[0];
  EXPECT_EQ(machine.leakReport(), std::vector<std::string>{});
  return run;
}

double metricOf(const GpuModuleResult& r, uint16_t id) { return metricValueOrZero(r, metricName(id)); }

TEST(SparseModule, CleanCardPassesWithOneTilePerBlock) {
  const SparseRun run = runSparse("8.6", 0, nullptr, "0x1234");
  EXPECT_EQ(run.status, Status::Pass);
  EXPECT_EQ(run.card.status, Status::Pass);
  EXPECT_FALSE(run.card.failure.has_value());
  EXPECT_EQ(metricOf(run.card, metric::sparsity_warps_count), 128);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_iterations_count), 1);  // 0 configured iterations run one
  EXPECT_EQ(metricOf(run.card, metric::sparsity_first_answer_words_count), 16384);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_mismatches_count), 0);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_kernel_sm_code), 86);
  EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_injected_flag)));
  EXPECT_EQ(run.card.evidence, "sparse INT8 check: seed 0x0000000000001234 (given by XK_FP16_EXACT_SEED), one tile per "
                               "block of 128");
}

TEST(SparseModule, PlantedFaultFailsTheCard) {
  const SparseRun run = runSparse("8.6", 3, "0", nullptr);
  EXPECT_EQ(run.card.status, Status::Fail);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_mismatches_count), 3);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_first_answer_wrong_words_count), 1);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_injected_flag), 1);
  EXPECT_EQ(run.card.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: lane 0 of block 0 "
                                    "XOR'd its first accumulator word with 0x1 in each of 3 iteration(s)",
                                    0),
            0u)
      << run.card.evidence;
  EXPECT_NE(run.card.evidence.find("; sparse INT8 check: seed 0x"), std::string::npos) << run.card.evidence;
  EXPECT_NE(run.card.evidence.find("; first wrong word: block 0, lane 0, word 0: card 0x"), std::string::npos)
      << run.card.evidence;
}

// The card refuses every launch of the sparse kernel, so a refusal that came too late would read as
// the launch's cuda_error.
TEST(SparseModule, RefusalsEndTheCardBeforeTheKernel) {
  const struct {
    const char* name;
    const char* cc;
    const char* seed;
    const char* force_jit;
    FailureKind kind;
    const char* failure;
    const char* evidence;
  } cases[] = {
      {"before Ampere", "7.5", nullptr, nullptr, FailureKind::unsupported,
       "2:4 sparse tensor cores need compute capability >= 8.0 (Ampere)", ""},
      {"seed that is not a number", "8.6", "12abc", nullptr, FailureKind::driver_error,
       "the sparse tensor-core check produced no credible result on this card",
       "sparse INT8 check: seed 0x000000000000000c (given by XK_FP16_EXACT_SEED), one tile per block of 128; "
       "XK_FP16_EXACT_SEED is not a number: 12abc"},
      {"machine code compiled from PTX on demand", "8.6", nullptr, "1", FailureKind::driver_error,
       "the sparse tensor-core check produced no credible result on this card",
       "the sparse INT8 check cannot run on this card: CUDA_FORCE_PTX_JIT=1 asks the driver to compile our kernel "
       "from PTX, machine code no card of the sm_86 row ran, and the runtime describes that code as the native "
       "cubin: which one runs is not known, so the sparse tensor path was not checked"},
      {"PTX compilation forced by an empty value", "8.0", nullptr, "", FailureKind::driver_error,
       "the sparse tensor-core check produced no credible result on this card",
       "the sparse INT8 check cannot run on this card: CUDA_FORCE_PTX_JIT=(empty) asks the driver to compile our "
       "kernel from PTX, machine code no card of the sm_80 row ran, and the runtime describes that code as the "
       "native cubin: which one runs is not known, so the sparse tensor path was not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseRun run = runSparse(c.cc, 1, nullptr, c.seed, c.force_jit, R"([{"kind": "refuse_launch"}])");
    EXPECT_EQ(run.card.status, Status::Inconclusive);
    ASSERT_TRUE(run.card.failure.has_value());
    EXPECT_EQ(run.card.failure->kind, c.kind);
    EXPECT_EQ(run.card.failure->context, c.failure);
    EXPECT_EQ(run.card.evidence, c.evidence);
    EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_warps_count)));
  }
}

// Code in no passport row still runs: a clean card passes, and wrong words are no verdict on it.
TEST(SparseModule, AnArchitectureWithoutAPassportRowRunsUncovered) {
  const char* kNote =
      "the sparse INT8 check's machine code on sm_87 is in no passport row (spec/rules/exact_kernels): no card "
      "confirmed it, so a wrong word it finds is no verdict on the card";
  const SparseRun clean = runSparse("8.7", 1, nullptr, "0x1234");
  EXPECT_EQ(clean.card.status, Status::Pass);
  EXPECT_FALSE(clean.card.failure.has_value());
  EXPECT_EQ(metricOf(clean.card, metric::sparsity_kernel_uncovered_flag), 1);
  EXPECT_EQ(clean.card.evidence, std::string(kNote) +
                                     "; sparse INT8 check: seed 0x0000000000001234 (given by XK_FP16_EXACT_SEED), one "
                                     "tile per block of 128");

  const SparseRun planted = runSparse("8.7", 3, "0", "0x1234");
  EXPECT_EQ(planted.card.status, Status::Inconclusive);
  ASSERT_TRUE(planted.card.failure.has_value());
  EXPECT_EQ(planted.card.failure->kind, FailureKind::driver_error);
  EXPECT_EQ(metricOf(planted.card, metric::sparsity_mismatches_count), 3);
  EXPECT_FALSE(hasMetric(planted.card, metricName(metric::check_noexec_flag)));
  EXPECT_NE(planted.card.evidence.find(std::string("NOT A CARD DEFECT: lane 0 of block 0 XOR'd its first accumulator "
                                                   "word with 0x1 in each of 3 iteration(s) before the store and the "
                                                   "comparison (XK_SPARSE_INJECT); ") +
                                       kNote + "; sparse INT8 check: seed"),
            std::string::npos)
      << planted.card.evidence;
  const std::string tail = "; the sparse check found wrong words on machine code no card confirmed "
                           "(spec/rules/exact_kernels): they may be the code's, so they are no verdict on the card";
  const std::string& evidence = planted.card.evidence;
  EXPECT_EQ(evidence.substr(evidence.size() - std::min(tail.size(), evidence.size())), tail);
}

// "0" leaves the native code in place: the card runs and passes as it does without the variable.
TEST(SparseModule, ForcePtxJitOfZeroCountsAsUnset) {
  const SparseRun run = runSparse("8.6", 1, nullptr, "0x1234", "0");
  EXPECT_EQ(run.card.status, Status::Pass);
  EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_kernel_uncovered_flag)));
  EXPECT_EQ(metricOf(run.card, metric::sparsity_warps_count), 128);
}

// A launch that does nothing leaves every first-answer word unwritten: no verdict on the card, and
// the advice to reset the device.
TEST(SparseModule, AKernelThatDidNotRunIsInconclusiveWithTheResetAdvice) {
  const SparseRun run = runSparse("8.6", 1, nullptr, "0x1234", nullptr, R"([{"kind": "no_exec"}])");
  EXPECT_EQ(run.card.status, Status::Inconclusive);
  ASSERT_TRUE(run.card.failure.has_value());
  EXPECT_EQ(run.card.failure->context, "the sparse tensor-core check produced no credible result on this card");
  EXPECT_EQ(metricOf(run.card, metric::check_noexec_flag), 1);
  EXPECT_EQ(metricOf(run.card, metric::sparsity_first_answer_unwritten_words_count), 16384);
  EXPECT_EQ(run.card.evidence,
            "sparse INT8 check: seed 0x0000000000001234 (given by XK_FP16_EXACT_SEED), one tile per block of 128; the "
            "kernel stored no word of its first answer: it did not run. Re-test after a device reset; if it repeats, "
            "try another driver before drawing a conclusion about the card.");
}

TEST(SparseModule, InjectionPastTheLastBlockPlantsNothing) {
  const SparseRun run = runSparse("8.6", 1, "200:ff00", nullptr);
  EXPECT_EQ(run.card.status, Status::Pass);
  EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_injected_flag)));
  EXPECT_NE(run.err.find("XK_SPARSE_INJECT names block 200, and the check ran 128 block(s) on GPU 0 -- nothing was "
                         "injected"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace xk::sparse_module_test
