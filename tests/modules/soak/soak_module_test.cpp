// The NVIDIA `burnin` step on simulated JSON cards of one or two SMs at a fast clock: the windows it
// plans and merges, the verdicts only the step gives, and a machine without cards.
#include "modules/soak/soak_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metric_ids.h"
#include "hal/telemetry/sim_telemetry.h"
#include "modules/soak/soak_window_merge.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_child.h"
#include "tests/support/sim_nvidia_rig.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace soak_module_test {
namespace {

using test::ScopedEnv;

// The trace's window marks and Xid marks, in order.
std::vector<std::string> marksOf(const std::string& path) {
  std::vector<std::string> marks;
  for (const auto& item : test::decodeCborSequence(path)) {
    const nlohmann::json& rec = item["rec"];
    if (rec.value("rec", "") != "mark") continue;
    const std::string kind = rec["kind"].get<std::string>();
    if (kind == "window_open" || kind == "window_close" || kind == "xid") marks.push_back(rec["kind"].get<std::string>() + " " + rec["name"].get<std::string>());
  }
  return marks;
}

TestConfig soakOf(int32_t seconds, const std::string& trace) {
  TestConfig c;
  c.soak_seconds = seconds;
  c.selftest_iters = 64;
  c.telemetry_path = trace;
  return c;
}

bool has(const GpuModuleResult& r, uint16_t id) { return metricOr(r, id, -1) != -1; }

// A 7.5 HBM2 card asked to split: a memory window of half the soak, a power window of 60 s and the
// hot window of the rest, each merged under its own names. A window ends at the first pass of its
// loop at or past its planned end in the machine's clock, so each lasts at least its plan; how far
// past it the pass comes is the host's lateness times the fast clock, which the window does not
// decide, so no figure of it is held. The card holds its memory as pattern ranges, as the short
// form's cards do: the windows are the subject, not the words of its buffers.
TEST(SoakModule, SplitsAnHbmCardsSoakIntoMemoryPowerAndHotspotWindows) {
  ScopedEnv split("XK_MMA_SPLIT", "1"), power("XK_MMA_SPLIT_POWER", "1");
  test::SimNvidiaRig rig(
      R"({"clock_scale": 50, "cards": [{"vendor": "nvidia", "compute_capability": "7.5", "sm_count": 2,
          "vram_type": "HBM2", "memory": "ranges"}]})");
  test::TempDir dir;
  TestConfig config = soakOf(300, dir.path() + "/t.cbor");
  config.memory_window_s = 120;
  const ModuleResult r = cuda::SoakModule().run(config, rig.gpus);
  EXPECT_EQ(r.module, "burnin");
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& card = r.per_gpu[0];
  const double memory_s = metricOr(card, metric::memory_window_s, 0);
  const double power_s = metricOr(card, metric::power_window_s, 0);
  const double hotspot_s = metricOr(card, metric::hotspot_window_s, 0);
  EXPECT_GE(memory_s, 150);
  EXPECT_GE(power_s, 60);
  EXPECT_GE(hotspot_s, 150);
  EXPECT_NEAR(metricOr(card, metric::soak_s_sum, 0), memory_s + power_s + hotspot_s, 1e-6);
  for (uint16_t id : {metric::memory_window_power_w_mean, metric::power_window_power_w_mean,
                      metric::hotspot_window_power_w_mean})
    EXPECT_TRUE(has(card, id)) << id;
  EXPECT_EQ(marksOf(config.telemetry_path),
            (std::vector<std::string>{"window_open memory", "window_close memory", "window_open power",
                                      "window_close power", "window_open hotspot temp", "window_close hotspot temp"}));
}

// A power limit set to 80 % of the card's default, and an Xid 79 during the window: Warning, with
// the cap's share and flag, the critical Xid counted and marked in the trace, and the share of the
// step the clocks were held at the cap. The card raises the Xid 10 s into the window in the
// machine's clock, however long the heater's setup before it took on the host.
void expectACappedCardWithAnXid79() {
  test::SimNvidiaRig rig(
      R"({"clock_scale": 25, "cards": [{"vendor": "nvidia", "compute_capability": "7.5", "sm_count": 1,
          "vram_type": "GDDR6", "telemetry": {"power_limit_w": 240, "default_limit_w": 300, "load_power_w": 400}}]})");
  test::TempDir dir;
  TestConfig config = soakOf(60, dir.path() + "/t.cbor");
  config.load_probe = 2;  // no graphics load beside the card
  auto& card_telemetry = dynamic_cast<SimTelemetry&>(*rig.telemetry.at(0));
  bool raised = false;
  config.on_soak_clock = [&](double elapsed_s, double) {
    if (raised || elapsed_s < 10) return;
    raised = true;
    card_telemetry.raiseXid(79);
  };
  const ModuleResult r = cuda::SoakModule().run(config, rig.gpus);
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& card = r.per_gpu[0];
  EXPECT_EQ(card.status, Status::Warning) << card.evidence;
  EXPECT_EQ(r.status, Status::Warning);
  EXPECT_NEAR(metricOr(card, metric::power_cap_of_default_frac, 0), 0.8, 1e-6);
  EXPECT_EQ(metricOr(card, metric::power_cap_below_verdict_flag, 0), 1);
  EXPECT_EQ(metricOr(card, metric::xid_critical_count_peak, 0), 1);
  // The heater asks for more than the limit: the card's counters say the clocks were held at the
  // cap for a share of the step. How large a share is how busy the host kept the card between its
  // launches and probes, which the step does not decide, so no figure of it is held.
  EXPECT_GE(metricOr(card, metric::violation_window_s, 0), 60);
  EXPECT_GT(metricOr(card, metric::violation_power_frac, 0), 0);
  EXPECT_LE(metricOr(card, metric::violation_power_frac, 2), 1);
  // Without graphics the die probe weighed recipes 37 and 42 first.
  EXPECT_GT(metricOr(card, metric::heater_die_probe_recipe37_w_mean, 0), 0);
  EXPECT_GT(metricOr(card, metric::heater_die_probe_recipe42_w_mean, 0), 0);
  EXPECT_EQ(marksOf(config.telemetry_path),
            (std::vector<std::string>{"window_open power + hotspot temp", "xid 79", "window_close power + hotspot temp"}));
}

// In a child process: the soak's encode co-load opens the real Vulkan loader, whose CPU renderer
// keeps allocations past its unload that the leak checker would count against this test.
TEST(SoakModule, ACardCappedBelowItsDefaultWithAnXid79IsAWarning) {
  EXPECT_TRUE(test::inSimChild("", [] {
    expectACappedCardWithAnXid79();
    return !testing::Test::HasFailure();
  }));
}

TEST(SoakModule, WithoutACardTheHeaderIsWrittenAndTheStepIsInconclusive) {
  test::TempDir dir;
  const TestConfig config = soakOf(100, dir.path() + "/t.cbor");
  const ModuleResult r = cuda::SoakModule().run(config, {});
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_TRUE(r.per_gpu.empty());
  const nlohmann::json items = test::decodeCborSequence(config.telemetry_path);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["rec"]["vendor"], "nvidia");
  EXPECT_EQ(items[0]["rec"]["module"], "burnin");
  EXPECT_EQ(marksOf(config.telemetry_path),
            (std::vector<std::string>{"window_open power + hotspot temp", "window_close power + hotspot temp"}));
}

}  // namespace
}  // namespace soak_module_test
}  // namespace xk
