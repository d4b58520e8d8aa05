#include "modules/silicon/sm_check_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/host_fma.h"
#include "modules/module_registry.h"
#include "modules/common/sm_check_kernel.h"

namespace xk::sm_check_module_test {
namespace {

constexpr const char* kSkipped = "verify_round_chain_skipped_flag";
constexpr const char* kReferenceOff = "verify_round_reference_off_flag";

// One simulated NVIDIA card (the members of its JSON description beside "vendor") as the process's
// NVIDIA runtime, and the injectors of the check unset.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("XK_SMCHECK_INJECT");
    unsetenv("XK_SMCHECK_INJECT_FP");
  }
  void TearDown() override {
    overrideGpuRuntime(Vendor::NVIDIA, nullptr);
    if (m_machine) {
      EXPECT_EQ(m_machine->leakReport(), std::vector<std::string>{});
    }
  }
  void card(const std::string& members) {
    overrideGpuRuntime(Vendor::NVIDIA, nullptr);
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", )" + members + "}]}");
    ASSERT_TRUE(spec.ok()) << spec.error().context;
    m_machine = std::make_unique<SimMachine>(spec.value());
    overrideGpuRuntime(Vendor::NVIDIA, &m_machine->runtime(Vendor::NVIDIA));
  }
  ModuleResult run(int32_t iterations, std::string* err = nullptr) {
    TestConfig config;
    config.selftest_iters = iterations;
    GpuContext gpu;
    gpu.index = 0;
    gpu.runtime_index = 0;
    gpu.runtime = &m_machine->runtime(Vendor::NVIDIA);
    testing::internal::CaptureStderr();
    ModuleResult r = SmCheckModule().run(config, {gpu});
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return r;
  }
  static double metric(const GpuModuleResult& r, const char* name) {
    auto it = r.metrics.find(name);
    return it == r.metrics.end() ? -1 : it->second.v;
  }

  std::unique_ptr<SimMachine> m_machine;
};

TEST_F(SelfTest, AHealthyCardOfEightSmsPassesAtTheDefaultIterations) {
  card(R"("sm_count": 8)");
  const ModuleResult r = run(TestConfig{}.selftest_iters);
  EXPECT_EQ(r.module, "sm-check");
  EXPECT_EQ(r.status, Status::Pass);
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& g = r.per_gpu[0];
  EXPECT_EQ(g.gpu_index, 0);
  EXPECT_EQ(g.status, Status::Pass);
  EXPECT_FALSE(g.failure.has_value());
  EXPECT_EQ(g.evidence, "");
  EXPECT_TRUE(g.fault_units.empty());
  std::vector<std::string> names;
  for (const auto& [name, m] : g.metrics) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"compute_unit_total_count", "verify_compute_units_covered_count",
                                             "verify_compute_units_failed_count", kSkipped, kReferenceOff,
                                             "verify_threads_failed_count"}));
  EXPECT_EQ(metric(g, "compute_unit_total_count"), 8);
  EXPECT_EQ(metric(g, "verify_compute_units_covered_count"), 8);
  EXPECT_EQ(metric(g, "verify_compute_units_failed_count"), 0);
  EXPECT_EQ(metric(g, "verify_threads_failed_count"), 0);
  EXPECT_EQ(metric(g, kSkipped), 0);
  EXPECT_EQ(metric(g, kReferenceOff), 0);
}

TEST_F(SelfTest, InjectorsAndAMiscomputingSmFailTheirSmAlone) {
  const std::string banner = kSelfTestBanner;
  const std::string integer_text =
      banner + "the integer result of 16 block(s) on SM 5 was XOR'd with 0x1 before the comparison (XK_SMCHECK_INJECT)";
  auto fp_text = [&](const char* mask) {
    return banner + "the state of the rounding FP chain of 16 block(s) on SM 5 was XOR'd with " + mask +
           " at its middle step (XK_SMCHECK_INJECT_FP)";
  };
  struct Case {
    const char* name;
    const char* card;
    const char* inject;     // XK_SMCHECK_INJECT, null = unset
    const char* inject_fp;  // XK_SMCHECK_INJECT_FP
    Status status;
    std::vector<std::pair<int32_t, uint64_t>> units;
    bool injected;
    std::string evidence;
    std::string err;
  };
  const Case cases[] = {
      {"integer injector", R"("sm_count": 8)", "5", nullptr, Status::Fail, {{5, 16}}, true, integer_text, ""},
      {"rounding-chain injector", R"("sm_count": 8)", nullptr, "5", Status::Fail, {{5, 16}}, true, fp_text("0x1"), ""},
      {"both injectors on one SM count each block once", R"("sm_count": 8)", "5", "5:800000", Status::Fail,
       {{5, 16}}, true, integer_text + " " + fp_text("0x800000"), ""},
      {"a miscomputing SM", R"("sm_count": 8, "faults": [{"kind": "sm_miscompute", "sm": 3}])", nullptr, nullptr,
       Status::Fail, {{3, 16 * 128}}, false, "", ""},
      {"an SM that miscomputes in the rounding chain alone",
       R"("sm_count": 8, "faults": [{"kind": "sm_miscompute", "sm": 6, "site": "rounding chain"}])", nullptr, nullptr,
       Status::Fail, {{6, 16 * 128}}, false, "", ""},
      {"injectors past the slots inject nothing", R"("sm_count": 8)", "8", "9", Status::Pass, {}, false, "",
       "XK_SMCHECK_INJECT names SM 8, and no block of this check ran on it on GPU 0 (8 SM slot(s)) -- nothing was "
       "injected, so a clean result below proves nothing about the detector.\n"
       "XK_SMCHECK_INJECT_FP names SM 9, and no block of this check ran a step of the rounding chain on it on GPU 0 "
       "(8 SM slot(s)) -- nothing was injected, so a clean result below proves nothing about the detector.\n"},
      // SM ids with a gap: the card's id count gives the slots, so the highest id has one.
      {"ids with gaps", R"("sm_count": 4, "sm_ids": [0, 1, 2, 6])", "6", nullptr, Status::Fail, {{6, 16}}, true,
       banner + "the integer result of 16 block(s) on SM 6 was XOR'd with 0x1 before the comparison "
                "(XK_SMCHECK_INJECT)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card(c.card);
    if (c.inject) setenv("XK_SMCHECK_INJECT", c.inject, 1);
    else unsetenv("XK_SMCHECK_INJECT");
    if (c.inject_fp) setenv("XK_SMCHECK_INJECT_FP", c.inject_fp, 1);
    else unsetenv("XK_SMCHECK_INJECT_FP");
    std::string err;
    const ModuleResult r = run(256, &err);
    ASSERT_EQ(r.per_gpu.size(), 1u);
    const GpuModuleResult& g = r.per_gpu[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(g.status, c.status);
    EXPECT_FALSE(g.failure.has_value());
    ASSERT_EQ(g.fault_units.size(), c.units.size());
    for (size_t i = 0; i < c.units.size(); ++i) {
      EXPECT_EQ(g.fault_units[i].unit, c.units[i].first);
      EXPECT_EQ(g.fault_units[i].errors, c.units[i].second);
    }
    EXPECT_EQ(metric(g, "verify_compute_units_failed_count"), static_cast<double>(c.units.size()));
    EXPECT_EQ(metric(g, "verify_threads_failed_count"), c.units.empty() ? 0.0 : static_cast<double>(c.units[0].second));
    EXPECT_EQ(metric(g, "verify_injected_flag"), c.injected ? 1 : -1);
    EXPECT_EQ(metric(g, kReferenceOff), 0);
    EXPECT_EQ(g.evidence, c.evidence);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(SelfTest, BlocksThatMissTwoSmsLeaveTheCardInconclusive) {
  card(R"("sm_count": 62, "unreached_sms": [10, 40])");
  const ModuleResult r = run(8);
  const GpuModuleResult& g = r.per_gpu[0];
  EXPECT_EQ(g.status, Status::Inconclusive);
  ASSERT_TRUE(g.failure.has_value());
  EXPECT_EQ(g.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(g.failure->context,
            "the per-SM check did not cover the die: it reached 60 of 62 SMs, so the SMs it missed were not checked");
  EXPECT_EQ(metric(g, "compute_unit_total_count"), 62);
  EXPECT_EQ(metric(g, "verify_compute_units_covered_count"), 60);
  EXPECT_EQ(metric(g, "verify_compute_units_failed_count"), 0);
}

TEST_F(SelfTest, AHostWhoseFmafRoundsTwiceRunsTheExactChecksAlone) {
  ScopedHostFma seam([](float a, float b, float c) {
    volatile float p = a * b;
    return p + c;
  }, [](double a, double b, double c) { return a * b + c; });
  card(R"("sm_count": 2)");
  setenv("XK_SMCHECK_INJECT_FP", "1", 1);
  std::string err;
  const ModuleResult r = run(64, &err);
  const GpuModuleResult& g = r.per_gpu[0];
  EXPECT_EQ(g.status, Status::Pass);
  EXPECT_EQ(metric(g, kSkipped), 1);
  EXPECT_EQ(metric(g, kReferenceOff), -1);
  EXPECT_EQ(g.evidence,
            "the rounding FP chain was not run: this computer's fmaf rounds twice on a known triple, so it cannot "
            "compute the chain's reference; the exact checks ran");
  EXPECT_NE(err.find("XK_SMCHECK_INJECT_FP names SM 1, and no block of this check ran a step"), std::string::npos);
}

TEST_F(SelfTest, ACardThatAgreesWithItselfAgainstTheHostIsNotBlamed) {
  // Every SM ends the rounding chain on the same word, one bit off the host's.
  card(R"("sm_count": 2, "faults": [{"kind": "sm_miscompute", "sm": 0, "site": "rounding chain"},
                                    {"kind": "sm_miscompute", "sm": 1, "site": "rounding chain"}])");
  const ModuleResult r = run(64);
  const GpuModuleResult& g = r.per_gpu[0];
  EXPECT_EQ(g.status, Status::Pass);
  EXPECT_TRUE(g.fault_units.empty());
  EXPECT_EQ(metric(g, kReferenceOff), 1);
  char want[512];
  std::snprintf(want, sizeof want,
                "the rounding FP chain gave one answer, 0x%08x, on every thread that passed the exact checks, on every "
                "SM, and this host's reference is 0x%08x: the card agrees with itself and disagrees with this host, "
                "which of the two is right is not known, and the difference is not counted against the card",
                roundChainWord(64, -1, 0) ^ 1u, roundChainWord(64, -1, 0));
  EXPECT_EQ(g.evidence, std::string(want).substr(0, 399));
}

TEST_F(SelfTest, WithNoIterationsTheRoundingInjectorIsNeverArmed) {
  card(R"("sm_count": 2)");
  setenv("XK_SMCHECK_INJECT_FP", "1", 1);
  std::string err;
  const ModuleResult r = run(0, &err);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_EQ(metric(r.per_gpu[0], "verify_injected_flag"), -1);
  EXPECT_NE(err.find("XK_SMCHECK_INJECT_FP names SM 1"), std::string::npos) << err;
}

TEST_F(SelfTest, AFailedCallLeavesTheCardInconclusiveWithTheCallsTextAndNoMetrics) {
  // The SM-id probe's word is the first allocation and `exec` the second.
  card(R"("sm_count": 2, "faults": [{"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 3}])");
  const ModuleResult r = run(8);
  const GpuModuleResult& g = r.per_gpu[0];
  EXPECT_EQ(g.status, Status::Inconclusive);
  ASSERT_TRUE(g.failure.has_value());
  EXPECT_EQ(g.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(g.failure->context.rfind("fail.allocate(static_cast<size_t>(sm_slots)): ", 0), 0u) << g.failure->context;
  EXPECT_TRUE(g.metrics.empty());
}

TEST_F(SelfTest, NoCardsNoVerdict) {
  const ModuleResult r = SmCheckModule().run(TestConfig{}, {});
  EXPECT_TRUE(r.per_gpu.empty());
  EXPECT_EQ(r.status, Status::Inconclusive);
}

TEST(SelfTestRegistry, BothStepsOfNvidiaCardsGetTheModule) {
  for (const char* step : {"sm-check", "sm-check-cold"}) {
    std::unique_ptr<ITestModule> m = lookupModule(step, Vendor::NVIDIA);
    ASSERT_NE(dynamic_cast<SmCheckModule*>(m.get()), nullptr) << step;
    EXPECT_EQ(m->name(), "sm-check");
    EXPECT_EQ(lookupModule(step, Vendor::AMD), nullptr);
  }
}

}  // namespace
}  // namespace xk::sm_check_module_test
