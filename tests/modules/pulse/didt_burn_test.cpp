// The di/dt burn: its rung plan, calibration choice, readings, trace lines and whole sweeps on a
// simulated card whose time runs a thousand times faster than real time.
#include "modules/pulse/didt_burn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::didt_burn_test {
namespace {

TEST(DidtBurn, TheDefaultPlanIsFlatThenTwelveGeometricRungs) {
  const std::vector<DidtRung> plan = planDidtRungs(DidtOptions{});
  ASSERT_EQ(plan.size(), 13u);
  EXPECT_TRUE(plan[0].flat);
  EXPECT_EQ(plan[0].period_ns, 5000000u);
  EXPECT_EQ(plan[0].duty_pct, 100);
  EXPECT_EQ(plan[0].freq_hz, 0);
  // Truncated to whole nanoseconds: the first may come out a nanosecond short.
  EXPECT_GE(plan[1].period_ns, 19999u);
  EXPECT_LE(plan[1].period_ns, 20000u);
  EXPECT_EQ(plan[3].period_ns, 54578u);
  EXPECT_NEAR(plan[3].freq_hz, 18322.4, 0.1);
  EXPECT_GE(plan[12].period_ns, 4999999u);
  for (size_t i = 1; i < plan.size(); ++i) {
    EXPECT_FALSE(plan[i].flat);
    EXPECT_EQ(plan[i].duty_pct, 50);
    EXPECT_DOUBLE_EQ(plan[i].freq_hz, 1e9 / static_cast<double>(plan[i].period_ns));
    if (i > 1) {
      EXPECT_GT(plan[i].period_ns, plan[i - 1].period_ns);
    }
  }
}

TEST(DidtBurn, PlanEdges) {
  struct Case {
    const char* what;
    int32_t steps, duty;
    uint64_t start, end;
    bool flat;
    std::vector<uint64_t> periods;  // swept rungs
    int32_t swept_duty;
  } cases[] = {
      // The start period through its logarithm and back, truncated: a nanosecond short.
      {"one step", 1, 50, 20000, 5000000, true, {19999}, 50},
      {"no steps", 0, 50, 20000, 5000000, true, {19999}, 50},
      {"negative steps", -3, 50, 20000, 5000000, true, {19999}, 50},
      {"above 1 MHz", 2, 50, 10, 500, true, {1000, 1000}, 50},
      {"duty 0 runs at 1 %", 2, 0, 1000000, 1000000, true, {999999, 999999}, 1},
      {"duty 150 runs at 99 %", 1, 150, 1000000, 1000000, false, {999999}, 99},
  };
  for (const Case& c : cases) {
    DidtOptions o;
    o.steps = c.steps;
    o.duty_pct = c.duty;
    o.period_start_ns = c.start;
    o.period_end_ns = c.end;
    o.flat = c.flat;
    const std::vector<DidtRung> plan = planDidtRungs(o);
    ASSERT_EQ(plan.size(), c.periods.size() + (c.flat ? 1 : 0)) << c.what;
    if (c.flat) {
      EXPECT_EQ(plan[0].duty_pct, 100) << c.what;
    }
    for (size_t i = 0; i < c.periods.size(); ++i) {
      const DidtRung& r = plan[i + (c.flat ? 1 : 0)];
      EXPECT_EQ(r.period_ns, c.periods[i]) << c.what;
      EXPECT_EQ(r.duty_pct, c.swept_duty) << c.what;
    }
  }
}

TEST(DidtBurn, CalibrationKeepsTheFirstStrictlyHighestMean) {
  const DidtCalibration equal = pickDidtBurst({{4, 210}, {8, 250}, {16, 250}, {24, 240}}, 24);
  EXPECT_EQ(equal.burst, 8);
  EXPECT_EQ(equal.flat_w, 250);
  const DidtCalibration silent = pickDidtBurst({{4, 0}, {8, 0}}, 24);
  EXPECT_EQ(silent.burst, 24);
  EXPECT_EQ(silent.flat_w, 0);
  EXPECT_EQ(pickDidtBurst({}, 0).burst, 1);
}

TEST(DidtBurn, LoadNames) {
  DidtLoad load = DidtLoad::AluMem;
  for (const char* name : {"alu-mem", "alu", "mem", "fp64", "tensor"}) {
    ASSERT_TRUE(parseDidtLoad(name, &load)) << name;
    EXPECT_STREQ(didtLoadName(load), name);
  }
  EXPECT_FALSE(parseDidtLoad("TENSOR", &load));
  EXPECT_FALSE(parseDidtLoad("", &load));
  EXPECT_STREQ(didtLoadName(static_cast<DidtLoad>(9)), "alu-mem");
  EXPECT_STREQ(didtRungStateName(DidtRungState::StoppedAnswering), "STOPPED ANSWERING");
}

TEST(DidtBurn, TheModelledLoadRisesWithBurstAndDuty) {
  EXPECT_LT(didtLoadShare(DidtLoad::AluMem, 4, 100), didtLoadShare(DidtLoad::AluMem, 8, 100));
  EXPECT_LT(didtLoadShare(DidtLoad::AluMem, 16, 100), didtLoadShare(DidtLoad::AluMem, 24, 100));
  EXPECT_LT(didtLoadShare(DidtLoad::Alu, 24, 50), didtLoadShare(DidtLoad::Alu, 24, 100));
  EXPECT_EQ(didtLoadShare(DidtLoad::Mem, 1, 100), didtLoadShare(DidtLoad::Mem, 24, 100));
  EXPECT_EQ(didtLoadShare(DidtLoad::AluMem, 0, 100), didtLoadShare(DidtLoad::AluMem, 1, 100));
}

LiveSample didtReading(float power, uint32_t sm, bool throttle, bool brake, bool cap) {
  LiveSample s;
  s.has_power = true;
  s.power_w = power;
  s.enforced_limit_w = 400;
  s.has_sm = sm != 0;
  s.sm_mhz = sm;
  s.has_throttle = throttle;
  s.hw_power_brake = brake;
  s.sw_power_cap = cap;
  return s;
}

TEST(DidtBurn, ReadingsFoldIntoTheRung) {
  DidtRungReadings readings;
  readings.fold(didtReading(200, 1800, true, true, false));
  readings.fold(didtReading(300, 1500, true, false, true));
  readings.fold(didtReading(100, 0, false, false, false));
  LiveSample silent;
  readings.fold(silent);
  DidtRung r;
  readings.finish(r);
  EXPECT_EQ(r.samples, 4);
  EXPECT_TRUE(r.telemetry_seen);
  EXPECT_DOUBLE_EQ(r.mean_w, 200);
  EXPECT_DOUBLE_EQ(r.peak_w, 300);
  EXPECT_DOUBLE_EQ(r.min_w, 100);
  EXPECT_DOUBLE_EQ(r.cap_pct, 50);
  EXPECT_EQ(r.sm_mhz_min, 1500u);
  EXPECT_EQ(r.sm_mhz_mean, 1650u);
  EXPECT_EQ(r.throttle_samples, 2);
  EXPECT_EQ(r.brake_samples, 1);
  EXPECT_DOUBLE_EQ(r.brake_frac, 0.5);
  EXPECT_DOUBLE_EQ(r.cap_frac, 0.5);

  DidtRungReadings zero;
  zero.fold(didtReading(0, 0, false, false, false));
  DidtRung z;
  zero.finish(z);
  EXPECT_TRUE(z.telemetry_seen);
  EXPECT_EQ(z.mean_w, 0);  // 0 W readings leave the power cells empty
  EXPECT_EQ(z.min_w, 0);
}

TEST(DidtBurn, TraceLinesKeepTheirKeysInOrder) {
  DidtRung rung;
  rung.period_ns = 19999;
  rung.duty_pct = 50;
  LiveSample s = didtReading(312.25f, 2520, true, true, false);
  s.has_core_mv = true;
  s.core_mv = 880;
  s.has_edge = true;
  s.edge_c = 61.5f;
  EXPECT_EQ(didtTraceLine(1, rung, s, 1765000000123),
            "{\"step\":1,\"period_ns\":19999,\"duty\":50,\"t_ms\":1765000000123,\"power_w\":312.25,\"limit_w\":400,"
            "\"sm_mhz\":2520,\"mv\":880,\"temp_c\":61.5,\"brake\":1,\"cap\":0,\"thermal\":0}\n");
  EXPECT_EQ(didtTraceLine(0, rung, LiveSample{}, 5), "{\"step\":0,\"period_ns\":19999,\"duty\":50,\"t_ms\":5}\n");
  s.power_w = 123.456789f;
  const nlohmann::json parsed = nlohmann::json::parse(didtTraceLine(2, rung, s, 7));
  EXPECT_EQ(parsed["power_w"].dump(), "123.457");  // six significant digits
}

// One NVIDIA card a thousand times faster than real time; the process clock is its machine's.
struct BurnBench {
  explicit BurnBench(const std::string& card, const std::string& machine_extra = "", int clock_scale = 1000)
      : machine(std::make_unique<SimMachine>(parseSimMachineJson(R"({"clock_scale": )" + std::to_string(clock_scale) +
                                                                 machine_extra + R"(, "cards": [)" + card + "]}")
                                                 .value())),
        process_clock(machine->clock()),
        scoped(process_clock),
        devices(simulatedTelemetry(*machine, Vendor::NVIDIA)) {
    gpu.telemetry = devices.empty() ? nullptr : devices[0].get();
  }
  Result<DidtSweep> run(const DidtOptions& o) { return runDidtBurn(machine->runtime(Vendor::NVIDIA), gpu, o); }

  std::unique_ptr<SimMachine> machine;
  SimProcessClock process_clock;
  test::ScopedClock scoped;
  TelemetryDevices devices;
  GpuContext gpu;
};

DidtOptions quickDidt() {
  DidtOptions o;
  o.buffer_mib = 4;
  o.steps = 3;
  o.step_seconds = 1.0;
  return o;
}

TEST(DidtBurn, ASweepDrivesEveryRungAndReadsTheCard) {
  // Ten times real time: a reading every 100 ms of a rung is ten real milliseconds, and a rung a
  // tenth of a second, which a loaded host still keeps (at a hundred times, a reader late by a few
  // real milliseconds missed a rung's third reading).
  BurnBench b(R"({"vendor": "nvidia", "sm_count": 4, "telemetry": {"power_w": 40, "power_limit_w": 450}})", "", 10);
  std::vector<std::pair<int, size_t>> told;
  DidtOptions o = quickDidt();
  o.on_rung = [&](int rung, size_t planned, double, int) { told.emplace_back(rung, planned); };
  Result<DidtSweep> sweep = b.run(o);
  ASSERT_TRUE(sweep.ok()) << sweep.error().context;
  ASSERT_EQ(sweep->rungs.size(), 4u);
  EXPECT_FALSE(sweep->stopped_answering);
  EXPECT_EQ(sweep->stopped_at, -1);
  EXPECT_TRUE(sweep->idle_throttle_read);
  EXPECT_FALSE(sweep->idle_brake);
  // The modelled load draws more the longer the burst, so the calibration keeps the longest.
  EXPECT_EQ(sweep->fma_burst, 24);
  EXPECT_GT(sweep->flat_w, 40);
  for (const DidtRung& r : sweep->rungs) {
    EXPECT_EQ(r.state, DidtRungState::Ok);
    EXPECT_TRUE(r.telemetry_seen);
    EXPECT_GT(r.mean_w, 40);
    EXPECT_GT(r.throttle_samples, 0);
    EXPECT_GE(r.samples, 3);  // at least one reading during each launch
  }
  // The modulated rungs draw about half the flat rung's power above idle.
  EXPECT_LT(sweep->rungs[1].mean_w, sweep->rungs[0].mean_w);
  EXPECT_EQ(told, (std::vector<std::pair<int, size_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
}

// A simulated machine's work scale shortens the warm-up and the calibration to one launch each (a
// launch lasts its 0.35 s), the rungs keep their length, and the calibration still keeps the burst
// that draws most.
TEST(DidtBurn, AScaledSweepWarmsUpAndWeighsEachBurstWithOneLaunch) {
  constexpr double kLaunchS = 0.35, kRungsS = 4 * 1.0;
  const struct {
    double scale;
    double at_least_s, below_s;
  } cases[] = {
      {1.0, kRungsS + 1.5 + 4 * 0.8, 1e9},
      {1e-4, kRungsS + 5 * kLaunchS, kRungsS + 1.5 + 4 * 0.8},
  };
  for (const auto& c : cases) {
    BurnBench b(R"({"vendor": "nvidia", "sm_count": 4, "telemetry": {"power_w": 40, "power_limit_w": 450}})", "", 10);
    DidtOptions o = quickDidt();
    o.work_scale = c.scale;
    const uint64_t t0 = b.machine->clock().nowNs();
    Result<DidtSweep> sweep = b.run(o);
    const uint64_t t1 = b.machine->clock().nowNs();
    const double took_s = static_cast<double>(t1 - t0) / 1e9;
    // What the card ran: the host's gaps between the launches and readings pass in the machine's
    // clock ten times faster, and are no part of the sweep's plan.
    const double ran_s = static_cast<double>(b.machine->card(0).busyNs(t0, t1)) / 1e9;
    ASSERT_TRUE(sweep.ok()) << sweep.error().context;
    EXPECT_EQ(sweep->fma_burst, 24) << c.scale;
    EXPECT_GT(sweep->flat_w, 40) << c.scale;
    EXPECT_GE(took_s, c.at_least_s) << c.scale;
    EXPECT_LT(ran_s, c.below_s) << c.scale;
    // The length the sweep is planned to take is what its windows take in the card's clock: never
    // more than it took (the readings between launches add to that), within the same bounds.
    EXPECT_LE(plannedDidtSeconds(o), took_s + 1e-3) << c.scale;
    EXPECT_GE(plannedDidtSeconds(o), c.at_least_s) << c.scale;
    EXPECT_LT(plannedDidtSeconds(o), c.below_s) << c.scale;
    for (const DidtRung& r : sweep->rungs) EXPECT_EQ(r.state, DidtRungState::Ok) << c.scale;
  }
}

TEST(DidtBurn, WithoutTelemetryEveryRungRunsUnread) {
  BurnBench b(R"({"vendor": "nvidia", "sm_count": 4})");
  b.gpu.telemetry = nullptr;
  DidtOptions o = quickDidt();
  o.fma_burst = 0;
  Result<DidtSweep> sweep = b.run(o);
  ASSERT_TRUE(sweep.ok());
  EXPECT_EQ(sweep->fma_burst, 1);  // nothing measured: the given burst, at least 1
  EXPECT_EQ(sweep->flat_w, 0);
  for (const DidtRung& r : sweep->rungs) {
    EXPECT_EQ(r.state, DidtRungState::Ok);
    EXPECT_FALSE(r.telemetry_seen);
    EXPECT_EQ(r.mean_w, 0);
  }
}

TEST(DidtBurn, TheBudgetCutsARungAndAStopLeavesTheRestUnrun) {
  // At twenty times real time: the budget ends 2 s into the third rung, and at a thousand a loaded
  // host's late wake-ups in the first two rungs could use those 2 s up.
  BurnBench b(R"({"vendor": "nvidia", "sm_count": 4})", "", 20);
  DidtOptions o;
  o.buffer_mib = 4;
  o.budget_s = 10;
  o.calibrate = false;
  Result<DidtSweep> sweep = b.run(o);
  ASSERT_TRUE(sweep.ok());
  std::vector<DidtRungState> states;
  for (const DidtRung& r : sweep->rungs) states.push_back(r.state);
  std::vector<DidtRungState> expected(13, DidtRungState::NotRun);
  expected[0] = expected[1] = expected[2] = DidtRungState::Ok;
  EXPECT_EQ(states, expected);

  DidtOptions stop = quickDidt();
  stop.calibrate = false;
  int reached = -1;
  stop.on_rung = [&](int rung, size_t, double, int) { reached = rung; };
  stop.stop_query = [&] { return reached >= 1; };
  Result<DidtSweep> stopped = b.run(stop);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->rungs[0].state, DidtRungState::Ok);
  EXPECT_EQ(stopped->rungs[1].state, DidtRungState::Ok);  // stopped after its first launch
  EXPECT_EQ(stopped->rungs[2].state, DidtRungState::NotRun);
  EXPECT_EQ(stopped->rungs[3].state, DidtRungState::NotRun);
}

TEST(DidtBurn, TheBufferHalvesUntilItFitsAndFailsBelowFourMiB) {
  // 20 MiB free: 64 and 32 MiB do not fit, 16 does.
  BurnBench fits(R"({"vendor": "nvidia", "sm_count": 2, "free_bytes": 20971520})");
  DidtOptions o = quickDidt();
  o.buffer_mib = 64;
  o.steps = 1;
  o.flat = false;
  o.calibrate = false;
  EXPECT_TRUE(fits.run(o).ok());

  BurnBench refused(R"({"vendor": "nvidia", "sm_count": 2,
                        "faults": [{"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 1, "sticky": true}]})");
  Result<DidtSweep> none = refused.run(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(none.error().context, "di/dt burn could not allocate its streaming buffer");
}

TEST(DidtBurn, ACardBelowComputeCapabilitySevenIsRefused) {
  BurnBench b(R"({"vendor": "nvidia", "sm_count": 2, "compute_capability": "6.1"})");
  EXPECT_FALSE(supportsNanosleep(b.machine->runtime(Vendor::NVIDIA), b.gpu));
  Result<DidtSweep> sweep = b.run(quickDidt());
  ASSERT_FALSE(sweep.ok());
  EXPECT_EQ(sweep.error().kind, FailureKind::unsupported);
  EXPECT_EQ(sweep.error().context.rfind("di/dt burn needs compute capability 7.0+ (__nanosleep)", 0), 0u);
}

}  // namespace
}  // namespace xk::didt_burn_test
