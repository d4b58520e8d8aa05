#include "report/soak_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/soak_exact_summary.h"
#include "tests/support/report_fixture.h"

namespace xk::soak_report_test {
namespace {

using test::cardResult;
using test::MetricValues;

const std::string kIndent(16, ' ');

MetricValues with(MetricValues base, const MetricValues& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// A short soak that held: ran, power, temperature, fan, hot verify by SM.
const MetricValues kHeld = {{"soak_s_sum", 20.04},           {"soak_heater_iterations_count", 1234},
                            {"power_w_peak", 301.6},         {"power_limit_w", 350},
                            {"edge_c_peak", 71.2},           {"slowdown_c", 88},
                            {"fan_rpm_peak", 2100},          {"fan_pct_peak", 62},
                            {"utilization_pct_peak", 99},    {"compute_unit_total_count", 8},
                            {"verify_compute_units_covered_count", 8}, {"verify_threads_failed_count", 0}};

constexpr const char* kHeldText =
    "  ran           20.0 s, 1234 iterations\n"
    "  peak power    302 / 350 W\n"
    "  peak temp     71 \xc2\xb0" "C  (slowdown at 88 \xc2\xb0" "C)\n"
    "  fan           2100 RPM (62%)\n"
    "  gpu util      99 %\n"
    "  SMs covered   8 / 8\n"
    "  miscompute    0 failing threads while hot\n";

TEST(SoakReport, CardBlocks) {
  const struct {
    const char* what;
    MetricValues metrics;
    std::string text;
    const char* evidence = "";
  } cases[] = {
      {"held", kHeld, kHeldText},
      {"no metric: the note alone", {}, "  note          the soak did not start: no heater fits\n",
       "the soak did not start: no heater fits"},
      {"no edge sensor, thermal throttle",
       {{"soak_s_sum", 5}, {"throttled_thermal_flag", 1}, {"power_w_peak", 120}},
       "  ran           5.0 s, 0 iterations\n  peak power    120 W\n"
       "  peak temp     n/a (sensor unavailable; board power is the thermal proxy)  (THERMAL throttle)\n"
       "  hot verify    not run on this device (throughput-only soak)\n"},
      {"only the fan percentage",
       {{"soak_s_sum", 5}, {"edge_c_peak", 60}, {"fan_pct_peak", 40}, {"hotspot_c_peak", 75}, {"memory_c_peak", 66}},
       "  ran           5.0 s, 0 iterations\n  peak temp     60 \xc2\xb0" "C\n  hotspot       75 \xc2\xb0" "C\n  VRAM temp     66 \xc2\xb0" "C\n"
       "  fan           40% of max\n  hot verify    not run on this device (throughput-only soak)\n"},
      {"only the fan speed, capability run",
       {{"soak_s_sum", 5}, {"edge_c_peak", 60}, {"fan_rpm_peak", 900}, {"verify_skipped_flag", 1},
        {"compute_unit_total_count", 8}},
       "  ran           5.0 s, 0 iterations\n  peak temp     60 \xc2\xb0" "C\n  fan           900 RPM\n"
       "  verify        SKIPPED (capability run -- peak only, not correctness-gated)\n"},
      {"device-wide verify with the die's start temperature",
       {{"soak_s_sum", 5}, {"edge_c_peak", 60}, {"verify_device_wide_flag", 1}, {"verify_threads_failed_count", 3},
        {"verify_start_die_c", 41.4}},
       "  ran           5.0 s, 0 iterations\n  peak temp     60 \xc2\xb0" "C\n"
       "  hot verify    3 miscompute while hot (device-wide bit-exact)\n" +
           kIndent + "the die read 41 \xc2\xb0" "C when it started\n"},
      {"half degrees round as the card's summary rounds them",
       {{"soak_s_sum", 5}, {"edge_c_peak", 56.5}, {"slowdown_c", 88}, {"hotspot_c_peak", 62.5},
        {"verify_device_wide_flag", 1}, {"verify_threads_failed_count", 0}, {"verify_start_die_c", 40.5}},
       "  ran           5.0 s, 0 iterations\n  peak temp     57 \xc2\xb0" "C  (slowdown at 88 \xc2\xb0" "C)\n"
       "  hotspot       63 \xc2\xb0" "C\n  hot verify    0 miscompute while hot (device-wide bit-exact)\n" +
           kIndent + "the die read 41 \xc2\xb0" "C when it started\n"},
      {"heater lines stay hidden without XK_SHOW_LOAD",
       with(kHeld, {{"soak_heater_code", 3}, {"heater_fp32_work_tflop", 12}, {"graphics_burn_frames_count", 50}}),
       kHeldText},
  };
  for (const auto& c : cases) {
    const ModuleResult r = test::stepResult("burnin", {cardResult(0, c.metrics, c.evidence)});
    EXPECT_EQ(test::printed(printSoakResult, r, test::namedCards({"Sim A"})), c.text) << c.what;
  }
}

TEST(SoakReport, TwoCardsAreHeadedAndTheExactCheckSitsUnderHotFp16) {
  const MetricValues exact = {{"soak_exact_elements_count", 10485760},
                              {"soak_exact_mismatches_count", 0},
                              {"soak_exact_unwritten_count", 0},
                              {"soak_exact_hot_gates_flag", 0}};
  std::map<std::string, Measurement> m;
  for (const auto& [k, v] : exact) m[k] = Measurement(v);
  const SoakExactSummary summary = summarizeSoakExactCheck(m);
  ASSERT_EQ(summary.lines.size(), 2u);
  const ModuleResult r = test::stepResult(
      "burnin", {cardResult(0, kHeld), cardResult(1, with(kHeld, exact), "", std::string("launch failed"))});
  const std::string out = test::printed(printSoakResult, r, test::namedCards({"Sim A", "Sim B"}));
  EXPECT_EQ(out, "GPU 0 - Sim A\n" + std::string(kHeldText) + "GPU 1 - Sim B\n  error: launch failed\n" + kHeldText +
                     "  hot FP16      " + summary.lines[0].text + "\n" + kIndent + summary.lines[1].text + "\n");
}

// The switch is read once per process: this test sets it before anything reads it.
TEST(SoakReport, WithShowLoadTheHeaterLinesFollowTheStallText) {
  setenv("XK_SHOW_LOAD", "1", 1);
  const MetricValues loads = {{"soak_s_sum", 5},
                              {"host_copy_traffic_bytes_sum", 42.4e9},
                              {"heater_fp32_work_tflop", 12.2},
                              {"heat_headroom_autofill_flag", 1},
                              {"heater_mma_recipe_code", 2},
                              {"heater_mma_work_tflop", 30},
                              {"raytrace_burn_dispatches_count", 77},
                              {"graphics_burn_frames_count", 500},
                              {"xid_critical_count_peak", 1},
                              {"edge_c_peak", 60}};
  const std::string rows =
      "  copy load     42 GB moved H2D/D2H (copy engines hot too)\n"
      "  fp32 burn     12 TFLOP (power-virus, max board power)\n" +
      kIndent +
      "(auto-added: the graphics load ran below the power cap -> the FP32 virus co-resides to claim the idle SMs)\n"
      "  tensor burn   30 TFLOP (own kernels, recipe 2)\n"
      "  rt-core load  77 ray-query dispatches (concurrent, RT cores hot)\n"
      "  gfx load      500 frames (headless overdraw; raster/ROP/TMU hot)\n";
  const std::string head = "  ran           5.0 s, 0 iterations\n"
                           "  XID           at least 1 distinct hardware-class Xid code(s) during the load\n" +
                           kIndent + "a fault the driver reported, raised by the card or the host; see the report\n";
  const std::string tail = "  peak temp     60 \xc2\xb0" "C\n  hot verify    not run on this device (throughput-only soak)\n";
  const struct {
    double code;
    const char* heater;
  } heaters[] = {{-1, "FMA chains"},
                 {0, "FMA chains"},
                 {3.7, "FMA chains, the step repeated in one block"},
                 {4, "4-bit matrix-vector product"},
                 {5, "4-bit matrix-vector product, then FMA chains repeated in one block"},
                 {6, "4-bit matrix-vector product, then FMA chains repeated in one block, to the SoC's\n                thermal cap"},
                 {1, "blocked FP32 matrix product"}};
  for (const auto& h : heaters) {
    const ModuleResult r = test::stepResult("burnin", {cardResult(0, with(loads, {{"soak_heater_code", h.code}}))});
    EXPECT_EQ(test::printed(printSoakResult, r, test::namedCards({"Sim A"})),
              head + "  compute load  " + h.heater + "\n" + rows + tail)
        << h.code;
  }
  // The first read decided: switching the variable off now changes nothing.
  setenv("XK_SHOW_LOAD", "0", 1);
  const ModuleResult r = test::stepResult("burnin", {cardResult(0, loads)});
  EXPECT_EQ(test::printed(printSoakResult, r, test::namedCards({"Sim A"})), head + rows + tail);
}

TEST(SoakReport, ThrottleSuffixes) {
  const struct {
    MetricValues metrics;
    std::string suffix;
  } cases[] = {
      {{}, ""},
      {{{"throttle_reliability_frac", 0.003}, {"throttle_board_limit_frac", 0.2}},
       "  (reliability limit in under 1%, board limit in 20% of the program's samples)"},
      {{{"throttle_reliability_frac", 0.006}}, "  (reliability limit in 1% of the program's samples)"},
      {{{"throttled_power_cap_flag", 1}, {"throttle_power_cap_frac", 0.25}, {"throttled_power_brake_flag", 1}},
       "  (driver power-cap flag in 25% of the program's samples; a hardware power brake or slowdown in at least "
       "one)"},
      {{{"throttled_power_cap_flag", 1}, {"throttle_power_cap_frac", 0.25}, {"throttle_hardware_brake_frac", 0.1},
        {"throttle_board_limit_frac", 0.5}},
       "  (driver power-cap flag in 25%, hardware power brake in 10% of the program's samples; board limit in 50% of "
       "the program's samples)"},
      {{{"throttled_power_cap_flag", 1}, {"throttled_power_brake_flag", 1}},
       "  (a driver power-cap reason and a hardware power brake or slowdown, each in at least one sample)"},
      {{{"throttled_power_brake_flag", 1}}, "  (a hardware power brake or hardware slowdown in at least one sample)"},
      {{{"throttled_power_cap_flag", 1}}, "  (a driver power-cap reason in at least one sample)"},
      {{{"thermal_management_cap_frac", 0.0099}},
       "  (the SoC's thermal management capped the GPU in under 1% of the program's samples)"},
      {{{"thermal_management_cap_frac", 0.01}, {"power_window_s", 30}},
       "  (the SoC's thermal management capped the GPU in 1% of the samples of the window that set the mean power)"},
      {{{"hotspot_over_throttle_proxy_flag", 1}, {"throttled_power_cap_flag", 1}},
       "  (junction at the program's AMD high-water line -- observation, AMD reports no throttle reason)"},
      {{{"throttled_thermal_flag", 1}, {"hotspot_over_throttle_proxy_flag", 1}}, "  (THERMAL throttle)"},
  };
  for (const auto& c : cases) EXPECT_EQ(soakThrottleSuffix(cardResult(0, c.metrics)), c.suffix);
}

TEST(SoakReport, StallAndXidTexts) {
  const MetricValues stalled = {{"soak_stall_count", 2}, {"soak_duty_cycle_frac", 0.9},
                                {"soak_longest_stall_s_peak", 3}};
  const std::string head =
      "  STALL         our stall test fired in 10% of the heat window (duty 90%, 2 stall(s) in the soak, longest 3s)\n" +
      kIndent;
  const struct {
    const char* what;
    MetricValues metrics;
    Vendor vendor;
    std::string text;
  } cases[] = {
      {"nothing", {}, Vendor::NVIDIA, ""},
      {"a stall on the duty", stalled, Vendor::NVIDIA,
       head + "mostly a drop in the power reading; cause not identified\n" + kIndent +
           "not counted against the run: the duty was 90% (the rule forgives a stall at a duty of 85% or more)"},
      {"the same on an AMD card", stalled, Vendor::AMD,
       head + "the sampler does not record whether power dropped or the work counter froze; cause not identified\n" +
           kIndent + "not counted against the run: the duty was 90% (the rule forgives a stall at a duty of 85% or more)"},
      {"a low duty forgiven on power", with(stalled, {{"soak_duty_cycle_frac", 0.5}, {"power_pct_of_limit_mean", 93}}),
       Vendor::NVIDIA,
       "  STALL         our stall test fired in 50% of the heat window (duty 50%, 2 stall(s) in the soak, longest "
       "3s)\n" +
           kIndent + "mostly a drop in the power reading; cause not identified\n" + kIndent +
           "not counted against the run: the power reading averaged 93% of the limit (the rule forgives a stall at "
           "90% or more)"},
      {"windows, not starved", with(stalled, {{"power_window_s", 60}}), Vendor::NVIDIA,
       head + "the row does not record whether each window's stalls were a power drop or a frozen work counter; cause "
              "not identified\n" +
           kIndent +
           "not counted against the run: each window with a stall had a duty of 85%+ or a power reading averaging "
           "90%+ of the limit"},
      {"starved in a window, power held", with(stalled, {{"power_window_s", 60}, {"soak_stall_starved_flag", 1},
                                                          {"power_w_mean", 250}, {"stress_incomplete_flag", 1}}),
       Vendor::NVIDIA,
       head + "in the heat window, mostly the work counter frozen while the power reading held; cause not identified\n" +
           kIndent + "stress INCOMPLETE, re-run"},
      {"starved, power rejected", with(stalled, {{"soak_stall_starved_flag", 1}, {"power_w_mean", 250},
                                                  {"power_samples_rejected_count", 4}}),
       Vendor::NVIDIA,
       head + "mostly the work counter frozen while the power reading held or was rejected; cause not identified\n" +
           kIndent + "not counted against the run: the duty was 90% (the rule forgives a stall at a duty of 85% or more)"},
      {"starved without a power mean", with(stalled, {{"soak_stall_starved_flag", 1}, {"verify_skipped_flag", 1}}),
       Vendor::NVIDIA,
       head + "mostly the work counter frozen while the power reading was rejected or missing; cause not identified\n" +
           kIndent + "not counted against the run: a capability run does not judge stalls in its heat window"},
      {"all in the memory window", with(stalled, {{"memory_window_stall_count", 2}}), Vendor::NVIDIA,
       head + "all stalls in the memory window; cause not identified\n" + kIndent +
           "not counted against the run: each window with a stall had a duty of 85%+ or a power reading averaging "
           "90%+ of the limit"},
      {"thermal slowdown held", with(stalled, {{"throttle_thermal_frac", 0.95}, {"edge_c_peak", 87}, {"slowdown_c", 88},
                                                {"fan_pct_peak", 100}, {"fan_rpm_peak", 3000}}),
       Vendor::NVIDIA,
       head + "mostly a drop in the power reading\n" + kIndent +
           "likely cause: the driver's thermal slowdown in 95.0% of the samples at the card's slowdown point, fans at "
           "100%\n" +
           kIndent + "not counted against the run: the duty was 90% (the rule forgives a stall at a duty of 85% or more)"},
      {"a self-test stopped a heater", with(stalled, {{"soak_stall_injected_flag", 1}}), Vendor::NVIDIA,
       head + "mostly a drop in the power reading\n" + kIndent +
           "a self-test stopped a heater in this run (XK_SOAK_STOP_INJECT)\n" + kIndent +
           "says nothing about the card: switch the self-test off and repeat"},
      {"a stall with a fault Xid", with(stalled, {{"soak_stall_fault_xid_code", 79}, {"xid_critical_count_peak", 1}}),
       Vendor::NVIDIA,
       "  STALL+FAULT   our stall test fired in 10% of the heat window (duty 90%, 2 stall(s) in the soak, longest "
       "3s) and Xid 79 in that window\n" +
           kIndent + "mostly a drop in the power reading\n" + kIndent +
           "a fault the driver reported, raised by the card or the host; NOT a pass, re-run to see if it repeats"},
      {"Xid codes without a stall", {{"xid_critical_count_peak", 2}}, Vendor::NVIDIA,
       "  XID           at least 2 distinct hardware-class Xid code(s) during the load\n" + kIndent +
           "a fault the driver reported, raised by the card or the host; see the report"},
  };
  for (const auto& c : cases) EXPECT_EQ(soakStallAndXidText(cardResult(0, c.metrics), c.vendor), c.text) << c.what;
}

}  // namespace
}  // namespace xk::soak_report_test
