#include "modules/silicon/sparse_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/metric_catalog.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"
#include "modules/module_registry.h"

namespace xk {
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
// description, run through the registry's `sparse` module.
struct SparseRun {
  GpuModuleResult card;
  Status status = Status::Inconclusive;
  std::string err;
};

SparseRun runSparse(const char* cc, int iterations, const char* inject, const char* seed, const char* force_jit = nullptr) {
  Result<SimMachineSpec> spec = parseSimMachineJson(std::string(R"({"cards": [{"vendor": "nvidia", "sm_count": 4, )") +
                                                    R"("compute_capability": ")" + cc + R"("}]})");
  EXPECT_TRUE(spec.ok());
  SimMachine machine(spec.value());
  overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
  ScopedEnv inject_env("XK_SPARSE_INJECT", inject);
  ScopedEnv seed_env("XK_FP16_EXACT_SEED", seed);
  ScopedEnv jit_env("CUDA_FORCE_PTX_JIT", force_jit);
  TestConfig config;
  config.sparsity_iters = iterations;
  GpuContext gpu;
  std::unique_ptr<ITestModule> module = lookupModule("sparse", Vendor::NVIDIA);
  EXPECT_NE(module, nullptr);
  SparseRun run;
  testing::internal::CaptureStderr();
  const ModuleResult r = module->run(config, {gpu});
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

TEST(SparsityModule, CleanCardPassesWithOneTilePerBlock) {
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

TEST(SparsityModule, PlantedFaultFailsTheCard) {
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

TEST(SparsityModule, RefusalsEndTheCardBeforeTheKernel) {
  const struct {
    const char* name;
    const char* cc;
    const char* seed;
    FailureKind kind;
    const char* failure;
    const char* evidence;
  } cases[] = {
      {"before Ampere", "7.5", nullptr, FailureKind::unsupported,
       "2:4 sparse tensor cores need compute capability >= 8.0 (Ampere)", ""},
      {"seed that is not a number", "8.6", "12abc", FailureKind::driver_error,
       "the sparse tensor-core check produced no credible result on this card",
       "sparse INT8 check: seed 0x000000000000000c (given by XK_FP16_EXACT_SEED), one tile per block of 128; "
       "XK_FP16_EXACT_SEED is not a number: 12abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseRun run = runSparse(c.cc, 1, nullptr, c.seed);
    EXPECT_EQ(run.card.status, Status::Inconclusive);
    ASSERT_TRUE(run.card.failure.has_value());
    EXPECT_EQ(run.card.failure->kind, c.kind);
    EXPECT_EQ(run.card.failure->context, c.failure);
    EXPECT_EQ(run.card.evidence, c.evidence);
    EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_warps_count)));
  }
}

TEST(SparsityModule, InjectionPastTheLastBlockPlantsNothing) {
  const SparseRun run = runSparse("8.6", 1, "200:ff00", nullptr);
  EXPECT_EQ(run.card.status, Status::Pass);
  EXPECT_FALSE(hasMetric(run.card, metricName(metric::sparsity_injected_flag)));
  EXPECT_NE(run.err.find("XK_SPARSE_INJECT names block 200, and the check ran 128 block(s) on GPU 0 -- nothing was "
                         "injected"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace xk
