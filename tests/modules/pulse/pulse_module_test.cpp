// The pulse step: its sweep fitted into the step's length, a card's sweep turned into metrics and a
// verdict, and the step over several simulated cards.
#include "modules/pulse/pulse_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::pulse_module_test {
namespace {

// Zero and negative lengths fall back to a 20 s budget. The rung count is bounded at both ends: 2
// s still gets three swept rungs, and 60 s gets no more than the twelve of 30 s.
TEST(PulseModule, TheSweepFitsTheStepsLength) {
  struct Case {
    int32_t pulse_seconds;
    double budget;
    int32_t steps;
  } cases[] = {{0, 20, 7}, {-4, 20, 7}, {10, 10, 3}, {2, 2, 3}, {30, 30, 12}, {60, 60, 12}};
  for (const Case& c : cases) {
    TestConfig config;
    config.pulse_seconds = c.pulse_seconds;
    const DidtOptions o = pulseDidtOptions(config);
    EXPECT_EQ(o.budget_s, c.budget) << c.pulse_seconds;
    EXPECT_EQ(o.steps, c.steps) << c.pulse_seconds;
    EXPECT_EQ(o.step_seconds, 2.0);
    EXPECT_TRUE(o.flat);
    EXPECT_TRUE(o.trace_path.empty());
  }
  TestConfig thirty;
  thirty.pulse_seconds = 30;
  // Twelve swept rungs plus the flat reference rung.
  EXPECT_EQ(planDidtRungs(pulseDidtOptions(thirty)).size(), 13u);
}

// A simulated machine's work scale shortens each rung to one launch of its wave; the band keeps its
// rungs and the sweep its budget.
TEST(PulseModule, AScaledSweepDrivesEveryRungForOneLaunch) {
  TestConfig config;
  config.pulse_seconds = 9;
  config.work_scale = 1e-4;
  const DidtOptions o = pulseDidtOptions(config);
  // Scaling 2.0 s by 1e-4 would give 0.2 ms, less than a launch, so the length stops at one
  // launch; the milder 0.5 further down gives a plain 1.0 s.
  EXPECT_EQ(o.step_seconds, kDidtLaunchSeconds);
  EXPECT_EQ(o.budget_s, 9);
  EXPECT_EQ(planDidtRungs(o).size(), 4u);
  config.work_scale = 0.5;
  EXPECT_EQ(pulseDidtOptions(config).step_seconds, 1.0);
}

// Builds a rung as a finished sweep would leave it. A frequency of 0 marks the flat rung, with
// duty 100 instead of 50. The brake and cap arguments are counts out of the throttle samples: 1
// out of 10 is stored as a fraction of 0.1.
DidtRung drivenRung(double freq_hz, int32_t brake, int32_t cap, int32_t throttle, bool telemetry = true) {
  DidtRung r;
  r.freq_hz = freq_hz;
  r.flat = freq_hz == 0;
  r.duty_pct = r.flat ? 100 : 50;
  r.state = DidtRungState::Ok;
  r.telemetry_seen = telemetry;
  if (telemetry) {
    r.mean_w = 300;
    r.peak_w = 340;
    r.min_w = 120;
    r.sm_mhz_min = 2100;
  }
  r.throttle_samples = throttle;
  r.brake_samples = brake;
  // With no throttle samples the fractions keep their defaults, which also avoids dividing by
  // zero.
  if (throttle > 0) {
    r.brake_frac = static_cast<double>(brake) / throttle;
    r.cap_frac = static_cast<double>(cap) / throttle;
  }
  return r;
}

TEST(PulseModule, ASweepBecomesTheCardsVerdict) {
  const std::string kNoThrottle =
      "the card's throttle reasons did not answer during the di/dt sweep, so the power-stage brake it watches for "
      "was not read";
  struct Case {
    const char* what;
    std::vector<DidtRung> rungs;
    bool stopped;
    Status status;
    // Compared only when a failure text is expected; in the passing rows it merely fills the
    // field.
    FailureKind kind;
    std::string failure;  // empty: none
    bool marginal;
  };
  DidtRung lost = drivenRung(1500, 0, 0, 4);
  // Set after the helper, which marks each rung it builds as Ok.
  lost.state = DidtRungState::StoppedAnswering;
  lost.error = "unspecified launch failure";
  DidtRung unrun = drivenRung(200, 0, 0, 0, false);
  unrun.state = DidtRungState::NotRun;
  // A brake seen without a power cap flags the card as marginal but still passes it, while a cap
  // on the same rung removes the flag. Missing evidence, whether unrun rungs, silent throttle
  // reasons or no telemetry, gives Inconclusive; only a card that stopped answering fails.
  const Case cases[] = {
      {"clean", {drivenRung(0, 0, 0, 10), drivenRung(5000, 0, 0, 10)}, false, Status::Pass, FailureKind::unsupported, "", false},
      {"a brake alone on one rung", {drivenRung(0, 0, 0, 10), drivenRung(5000, 1, 0, 10)}, false, Status::Pass,
       FailureKind::unsupported, "", true},
      {"a brake beside a cap", {drivenRung(0, 0, 0, 10), drivenRung(5000, 1, 1, 10)}, false, Status::Pass,
       FailureKind::unsupported, "", false},
      {"stopped answering", {drivenRung(0, 0, 0, 10), lost, unrun}, true, Status::Fail, FailureKind::crashed,
       "the card stopped answering on the 1.5 kHz rung (duty 50%) of the di/dt sweep: unspecified launch failure",
       false},
      {"ran out of time", {drivenRung(0, 0, 0, 10), unrun}, false, Status::Inconclusive, FailureKind::timeout,
       "the di/dt sweep ran out of time before the whole band was driven", false},
      {"no throttle reasons", {drivenRung(0, 0, 0, 0), drivenRung(5000, 0, 0, 0)}, false, Status::Inconclusive,
       FailureKind::unsupported, kNoThrottle, false},
      {"no telemetry", {drivenRung(0, 0, 0, 0, false)}, false, Status::Inconclusive, FailureKind::unsupported,
       "no power/clock telemetry answered during the di/dt sweep", false},
  };
  for (const Case& c : cases) {
    DidtSweep sweep;
    sweep.rungs = c.rungs;
    sweep.stopped_answering = c.stopped;
    GpuModuleResult result;
    recordPulseRungs(sweep, result);
    EXPECT_EQ(result.status, c.status) << c.what;
    if (c.failure.empty()) {
      EXPECT_FALSE(result.failure.has_value()) << c.what;
    } else {
      // Stops this test before the optional is dereferenced below.
      ASSERT_TRUE(result.failure.has_value()) << c.what;
      EXPECT_EQ(result.failure->kind, c.kind) << c.what;
      EXPECT_EQ(result.failure->context, c.failure) << c.what;
    }
    EXPECT_EQ(hasMetric(result, "vrm_marginal_flag"), c.marginal) << c.what;
    // Rungs that never ran count as planned too, so the "ran out of time" case expects 2.
    EXPECT_EQ(metricValueOrZero(result, "pulse_rungs_planned_count"), static_cast<double>(c.rungs.size())) << c.what;
  }
}

TEST(PulseModule, MetricsComeFromTheDrivenRungsWithTelemetry) {
  DidtSweep sweep;
  // The second rung is given the extreme values below. The third ran without telemetry, so it
  // counts as run but must not pull the floors down with its empty cells.
  sweep.rungs = {drivenRung(0, 0, 0, 10), drivenRung(5000, 2, 0, 10), drivenRung(200, 0, 0, 0, false)};
  sweep.rungs[1].peak_w = 380;
  sweep.rungs[1].min_w = 90;
  sweep.rungs[1].sm_mhz_min = 1900;
  sweep.rungs[1].mv_min = 850;
  DidtRung unrun;
  // A default rung adds to the planned count but not to the run count, hence 4 planned and 3 run.
  sweep.rungs.push_back(unrun);
  sweep.idle_throttle_read = true;
  sweep.idle_brake = true;
  GpuModuleResult result;
  recordPulseRungs(sweep, result);
  EXPECT_EQ(metricValueOrZero(result, "pulse_rungs_planned_count"), 4);
  EXPECT_EQ(metricValueOrZero(result, "pulse_rungs_run_count"), 3);
  // The peak is the larger of 340 and 380, and the floor beneath it the smaller of 120 and 90.
  EXPECT_EQ(metricValueOrZero(result, "pulse_load_power_w_peak"), 380);
  EXPECT_EQ(metricValueOrZero(result, "pulse_idle_power_w_floor"), 90);
  EXPECT_EQ(metricValueOrZero(result, "pulse_core_clock_mhz_floor"), 1900);
  EXPECT_EQ(metricValueOrZero(result, "pulse_core_voltage_mv_floor"), 850);
  EXPECT_EQ(metricValueOrZero(result, "pulse_power_brake_events_count"), 2);
  EXPECT_EQ(metricValueOrZero(result, "pulse_idle_power_brake_flag"), 1);

  // Without telemetry on any drivenRung rung: only the counts.
  DidtSweep silent;
  silent.rungs = {drivenRung(0, 0, 0, 0, false)};
  GpuModuleResult bare;
  recordPulseRungs(silent, bare);
  EXPECT_EQ(bare.metrics.size(), 2u);
  EXPECT_FALSE(hasMetric(bare, "pulse_idle_power_brake_flag"));
}

TEST(PulseModule, StoppedAnsweringNamesTheRung) {
  // The three names cover the flat rung, a frequency shown in kHz (1500 becomes 1.5) and one below
  // 1000 that stays in Hz.
  struct Case {
    double freq_hz;
    const char* name;
  } cases[] = {{0, "the flat reference rung"}, {1500, "the 1.5 kHz rung (duty 50%)"}, {200, "the 200 Hz rung (duty 50%)"}};
  for (const Case& c : cases) {
    DidtSweep sweep;
    DidtRung r = drivenRung(c.freq_hz, 0, 0, 1);
    r.state = DidtRungState::StoppedAnswering;
    r.error = "an error";
    sweep.rungs = {r};
    EXPECT_EQ(stoppedAnsweringText(sweep),
              std::string("the card stopped answering on ") + c.name + " of the di/dt sweep: an error");
  }
  // With no rung to name, the sweep's own text is returned unchanged.
  DidtSweep none;
  none.text = "device stopped answering during the di/dt sweep: x";
  EXPECT_EQ(stoppedAnsweringText(none), none.text);
}

TEST(PulseModule, AnOldCardAmongNewOnesIsTheOnlyOneNotSwept) {
  // 48 MiB free: each burn's 256 MiB streaming buffer halves to 32 MiB.
  const std::string card = R"({"vendor": "nvidia", "sm_count": 2, "free_bytes": 50331648})";
  // Placed between two capable cards, so the test also shows that results keep their card's
  // position when one is not swept.
  const std::string old = R"({"vendor": "nvidia", "sm_count": 2, "compute_capability": "6.1"})";
  // Fifty times real time: the four rungs leave 2 s of the sweep's 10 s, which at a thousand times
  // were 2 ms of a loaded host's time.
  SimMachine machine(
      parseSimMachineJson(R"({"clock_scale": 50, "cards": [)" + card + "," + old + "," + card + "]}").value());
  // Both clock objects are declared after the machine whose clock they use, so they are destroyed
  // before it.
  SimProcessClock process_clock(machine.clock());
  test::ScopedClock scoped(process_clock);
  // Registers a pointer to a local machine, so it has to be cleared before the test returns. No
  // ASSERT stands between here and the reset, since a failing one would return early and leave the
  // pointer dangling.
  overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
  TelemetryDevices devices = simulatedTelemetry(machine, Vendor::NVIDIA);
  // The contexts hold raw pointers into the machine and the telemetry devices, which must both
  // outlive the run.
  std::vector<GpuContext> cards(3);
  for (int i = 0; i < 3; ++i) {
    cards[i].index = i;
    cards[i].runtime = &machine.runtime(Vendor::NVIDIA);
    cards[i].telemetry = devices[i].get();
  }
  TestConfig config;
  config.pulse_seconds = 10;
  // Guards the journal so that rungs may be reported from several threads, and the set makes their
  // arrival order irrelevant.
  std::mutex mu;
  std::set<std::pair<int, int>> journal;
  config.on_didt_rung = [&](int gpu, int rung, int planned, double, int) {
    std::lock_guard<std::mutex> lock(mu);
    journal.emplace(gpu, rung);
    // A 10 s step plans three swept rungs and the flat one.
    EXPECT_EQ(planned, 4);
  };
  PulseModule module;
  const ModuleResult result = module.run(config, cards);
  overrideGpuRuntime(Vendor::NVIDIA, nullptr);
  EXPECT_EQ(result.module, "pulse");
  ASSERT_EQ(result.per_gpu.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_EQ(result.per_gpu[i].gpu_index, i);
    EXPECT_EQ(result.per_gpu[i].status, Status::Pass) << (result.per_gpu[i].failure ? result.per_gpu[i].failure->context : "");
    EXPECT_EQ(metricValueOrZero(result.per_gpu[i], "pulse_rungs_run_count"), 4);
  }
  EXPECT_EQ(result.per_gpu[1].status, Status::Inconclusive);
  ASSERT_TRUE(result.per_gpu[1].failure.has_value());
  EXPECT_EQ(result.per_gpu[1].failure->context,
            "di/dt needs compute capability 7.0+ (the idle half is __nanosleep); without it there is no current step to "
            "speak of");
  // Card 1 has no entry at all: it was turned down before any rung was reported.
  EXPECT_EQ(journal, (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}}));
}

}  // namespace
}  // namespace xk::pulse_module_test
