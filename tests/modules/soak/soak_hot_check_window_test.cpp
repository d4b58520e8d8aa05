// The exact FP16 check beside the heater inside a real soak window on a simulated 8.9 card of four
// SMs: the check starts at the hot tail, the window waits for it, and the card's report holds its
// header, the gates and the counts; an armed injector fails it as a self-test. Each run computes the
// plan set's n = 1024 products on the host: minutes, hence Slow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/soak/soak_hot_checks.h"
#include "modules/soak/soak_loop.h"
#include "tests/support/manual_clock.h"

namespace xk::soak_hot_check_window_test {
namespace {

struct ScopedHotCheckEnv {
  ScopedHotCheckEnv(const char* name, const char* value) : m_name(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedHotCheckEnv() { unsetenv(m_name); }
  const char* m_name;
};

TEST(SlowSoakHotCheck, TheCheckRunsInTheHotTailAndAnInjectorFailsItAsASelfTest) {
  const struct {
    const char* fp16_inject;
    const char* gemm_inject;
  } cases[] = {{nullptr, nullptr}, {"element:0", nullptr}, {nullptr, "0"}};
  for (const auto& c : cases) {
    ScopedHotCheckEnv fp16("XK_FP16_INJECT", c.fp16_inject);
    ScopedHotCheckEnv gemm("XK_GEMM_INJECT", c.gemm_inject);
    const bool armed = c.fp16_inject || c.gemm_inject;
    SimMachine machine(*parseSimMachineJson(
        R"({"clock_scale": 20, "cards": [{"vendor": "nv", "compute_capability": "8.9", "sm_count": 4}]})"));
    SimProcessClock process_clock(machine.clock());
    test::ScopedClock scoped(process_clock);
    TelemetryDevices telemetry = simulatedTelemetry(machine, Vendor::NVIDIA);
    overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
    std::vector<GpuContext> cards(1);
    cards[0].index = 0;
    cards[0].runtime = &machine.runtime(Vendor::NVIDIA);
    cards[0].props.compute_capability = "8.9";
    cards[0].telemetry = telemetry.empty() ? nullptr : telemetry[0].get();

    TestConfig config;
    config.soak_exact_seed = 0x5eed;
    SoakHotChecks checks = prepareSoakHotChecks(config, cards, cudaHotCheckMakers(machine.runtime(Vendor::NVIDIA)));
    ASSERT_TRUE(checks.checks[0]) << checks.prep_errors[0];
    TestConfig window;
    window.soak_seconds = 60;
    window.selftest_iters = 64;
    window.cap_source = "hotspot";
    wireHotCheckHooks(checks, cards, window, [] { return 420.0; });
    Result<GpuModuleResult> r = runSoakLoop(cards[0], window, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    std::vector<GpuModuleResult> results{*r};
    reportSoakHotChecks(checks, config, cards, results);
    checks.checks.clear();
    overrideGpuRuntime(Vendor::NVIDIA, nullptr);

    const GpuModuleResult& card = results[0];
    const std::string label = armed ? (c.fp16_inject ? "XK_FP16_INJECT" : "XK_GEMM_INJECT") : "unarmed";
    EXPECT_NE(card.evidence.find("exact FP16 check beside the heater: class ampere_ada, seed 0x0000000000005eed, "
                                 "n=1024, "),
              std::string::npos)
        << label << ": " << card.evidence;
    EXPECT_NE(card.evidence.find(" before the window ended, opened "), std::string::npos) << label;
    EXPECT_TRUE(card.evidence.find("hot gates open: ") != std::string::npos ||
                card.evidence.find("cold -- the hot gates did not open (") != std::string::npos)
        << label;
    EXPECT_GT(findMetricValue(card, "soak_exact_elements_count").value_or(0), 0) << label;
    if (armed) {
      EXPECT_EQ(card.status, Status::Fail) << label << ": " << card.evidence;
      EXPECT_EQ(card.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u) << label;
      EXPECT_NE(card.evidence.find(", beside the heater; "), std::string::npos) << label;
      EXPECT_EQ(findMetricValue(card, "gemm_injected_flag"), 1.0) << label;
    } else {
      EXPECT_EQ(card.status, Status::Pass) << card.evidence;
      EXPECT_EQ(findMetricValue(card, "soak_exact_mismatches_count"), 0.0);
    }
  }
}

}  // namespace
}  // namespace xk::soak_hot_check_window_test
