/*
 * Runs the perf step on one simulated NVIDIA card and checks the status, failure, metric keys and
 * evidence sentence it returns. Rig builds the machine, puts its time in place of the process
 * clock and hands runPerf a context for the card; a test may alter the rig's config or cards
 * between construction and run(). The card's peaks are set by simCard, so the expected rates are
 * known numbers. The healthy runs check rates, repeats and power, and the rest take away
 * telemetry, the device or a kernel and check which keys survive.
 */
#include "modules/silicon/perf_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/silicon/perf_plan.h"
#include "tests/support/manual_clock.h"
#include "tests/support/host_rate_share.h"

namespace xk::perf_module_test {
namespace {

// One simulated NVIDIA card with round peaks, its load-following telemetry, in the machine's time.
SimCardSpec simCard(int major, int minor, std::vector<SimFault> faults = {}) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.cc_major = major;
  card.cc_minor = minor;
  card.sm_count = 4;
  card.fp32_tflops = 40;
  card.fp64_tflops = 0.625;
  card.fp16_tflops = 40;
  // The matrix rates the tests expect on 8.6 follow from this figure: fp16 and bf16 at 100, tf32
  // at half of it (50), int8 at twice (200) and int4 at four times (400). Changing it means
  // changing those tables too.
  card.tensor_tflops = 100;
  card.memory_gbps = 800;
  card.faults = std::move(faults);
  return card;
}

// Owns what runPerf only points at. Members are destroyed in reverse order of declaration, so the
// scoped clock goes before the process clock it refers to, and both go before the machine whose
// clock they read.
struct Rig {
  Rig(int major, int minor, std::vector<SimFault> faults = {}, bool with_telemetry = true)
      : Rig(simCard(major, minor, std::move(faults)), with_telemetry) {}
  explicit Rig(const SimCardSpec& card, bool with_telemetry = true) {
    SimMachineSpec spec;
    spec.cards.push_back(card);
    machine = std::make_unique<SimMachine>(spec);
    // The process clock needs the machine's clock, and the scoped clock needs the process clock,
    // so the three are made in this order.
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<test::ScopedClock>(*process_clock);
    rt = &machine->runtime(Vendor::NVIDIA);
    telemetry = simulatedTelemetry(*machine, Vendor::NVIDIA);
    GpuContext gpu;
    gpu.index = 0;
    gpu.runtime_index = 0;
    gpu.props.vendor = Vendor::NVIDIA;
    gpu.props.integrated = false;
    gpu.memory.total_bytes = card.vram_bytes;
    gpu.props.max_mem_mhz = static_cast<uint32_t>(card.mem_clock_mhz);
    // The simulated devices exist either way; without this assignment the context simply has no
    // telemetry to offer the step. The pointer is borrowed from the telemetry member.
    if (with_telemetry) gpu.telemetry = telemetry[0].get();
    cards.push_back(gpu);
  }
  GpuModuleResult run() {
    ModuleResult r = runPerf(*rt, config, cards);
    EXPECT_EQ(r.module, "perf");
    EXPECT_EQ(r.per_gpu.size(), 1u);
    // The size check above does not stop the test, so at() is used: an empty result throws here
    // instead of being read out of bounds.
    return r.per_gpu.at(0);
  }
  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<test::ScopedClock> scoped_clock;
  GpuRuntime* rt = nullptr;
  TelemetryDevices telemetry;
  std::vector<GpuContext> cards;
  TestConfig config;
};

// Answers -1 for a key that was not published. That makes a check such as "at least 0" also a
// check that the key exists, and a comparison with -1 a check that it does not.
double valueOf(const GpuModuleResult& r, const std::string& key) {
  auto it = r.metrics.find(key);
  return it == r.metrics.end() ? -1 : it->second.v;
}
bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }

TEST(PerfModule, AWorkingCardPublishesRatesAtItsPeaksWithPowerAndMemoryRead) {
  Rig rig(8, 6);
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass) << r.evidence;
  EXPECT_FALSE(r.failure.has_value());
  const struct {
    const char* name;
    double rate;
  } expected[] = {{"tf32", 50}, {"fp32", 40}, {"fp16", 100}, {"bf16", 100}, {"fp64", 0.625}, {"int8", 200}, {"int4", 400}};
  // With the sizes equal, a precision added to the plan stops the test here until the table has a
  // rate for it.
  ASSERT_EQ(perfPlan(8, 6).size(), std::size(expected));
  for (const PerfPlanEntry& e : perfPlan(8, 6)) {
    const std::string name = e.name;
    double rate = 0;
    // Keeps the rate of the row with this name; a plan name without a row leaves the rate at 0.
    for (const auto& x : expected) rate = name == x.name ? x.rate : rate;
    test::expectMeasuredRate(valueOf(r, metricName(e.metric)), rate, name);
    EXPECT_GE(r.metrics.at(metricName(e.metric)).w.size(), 5u) << name;
    // A spread of exactly 0 is allowed, since simulated windows may agree; only a missing key,
    // read as -1, fails.
    EXPECT_GE(valueOf(r, "gemm_ratio_cv_" + name), 0) << name;
    EXPECT_GE(valueOf(r, "gemm_repeats_count_" + name), 5) << name;
    EXPECT_GT(valueOf(r, "gemm_power_w_mean_" + name), 0) << name;
  }
  test::expectMeasuredRate(valueOf(r, metricName(metric::vram_read_gbps_best_of)), 800, "memory read");
  EXPECT_GE(valueOf(r, metricName(metric::vram_read_repeats_count)), 5);
  EXPECT_EQ(valueOf(r, metricName(metric::performance_clean_flag)), 1);
  EXPECT_GT(valueOf(r, metricName(metric::power_w_mean)), 0);
  EXPECT_EQ(r.metrics.at(metricName(metric::power_w_mean)).window, "perf");
  EXPECT_EQ(valueOf(r, metricName(metric::performance_telemetry_sane_flag)), 1);
  EXPECT_FALSE(has(r, metric::performance_noexec_flag));
  // The sparse forms named here do not lower the status: the same run is a Pass above.
  EXPECT_EQ(r.evidence,
            "perf: not measured by this version (no kernel yet), though this card's silicon has them: tf32 2:4, fp16 "
            "2:4, bf16 2:4, int4 2:4, int8 2:4.");
}

// A simulated machine's work scale shortens the clock ramps and the timed windows to a launch (a
// group of reads) each: every rate is still its peak, measured over five windows at least, in a
// fraction of the card's time a real card's step takes (7 precisions, twice, five windows of
// 0.12 s each at least).
TEST(PerfModule, AScaledStepMeasuresEveryRateAsOftenInLessOfTheCardsTime) {
  const struct {
    double work_scale;
    double at_least_s, below_s;
  } cases[] = {{1.0, 7 * 2 * 5 * 0.12, 1e9}, {1e-4, 0, 3.0}};
  // The full step must last at least 7 * 2 * 5 * 0.12 = 8.4 s and has in effect no upper limit
  // (1e9). The scaled one has no lower limit and must keep the card busy for less than 3 s.
  for (const auto& c : cases) {
    Rig rig(8, 6);
    rig.config.work_scale = c.work_scale;
    const uint64_t t0 = rig.machine->clock().nowNs();
    const GpuModuleResult r = rig.run();
    const uint64_t t1 = rig.machine->clock().nowNs();
    const double took_s = static_cast<double>(t1 - t0) / 1e9;
    // What the card ran: the host's gaps between the launches pass in the machine's clock too, and
    // are no part of the step's plan.
    const double ran_s = static_cast<double>(rig.machine->card(0).busyNs(t0, t1)) / 1e9;
    EXPECT_EQ(r.status, Status::Pass) << r.evidence;
    // The lower limit is held against elapsed machine time and the upper one against busy time
    // only, so a slow host cannot push the scaled run over its limit.
    EXPECT_GE(took_s, c.at_least_s) << c.work_scale;
    EXPECT_LT(ran_s, c.below_s) << c.work_scale;
    const double window_s = perfWindowSeconds(c.work_scale);
    test::expectMeasuredRate(valueOf(r, "gemm_tflops_best_of_fp32"), 40, "fp32", window_s);
    test::expectMeasuredRate(valueOf(r, "gemm_tops_best_of_int4"), 400, "int4", window_s);
    for (const PerfPlanEntry& e : perfPlan(8, 6)) {
      EXPECT_GE(valueOf(r, "gemm_repeats_count_" + std::string(e.name)), 5) << e.name << " " << c.work_scale;
      EXPECT_GT(valueOf(r, "gemm_power_w_mean_" + std::string(e.name)), 0) << e.name << " " << c.work_scale;
    }
    test::expectMeasuredRate(valueOf(r, metricName(metric::vram_read_gbps_best_of)), 800, "memory read", window_s);
    EXPECT_GE(valueOf(r, metricName(metric::vram_read_repeats_count)), 5) << c.work_scale;
  }
}

// The 7.5 plan gives fp16 a second kernel. With the FMA at 500 and the matrix form at 100, the
// published rate must be 500 and the evidence must say which instruction it came from.
TEST(PerfModule, AFasterFmaStandsInForTheMatrixInstructionWithoutTensorCores) {
  struct Case {
    double fp16_fma_tflops;
    double fp16_rate;
    bool fma_note;
  } cases[] = {{500, 500, true}};
  for (const Case& c : cases) {
    SimCardSpec card = simCard(7, 5);
    card.fp16_tflops = c.fp16_fma_tflops;  // the packed half FMA; the k8 matrix form runs at 100
    Rig rig(card);
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Pass) << r.evidence;
    test::expectMeasuredRate(valueOf(r, "gemm_tflops_best_of_fp16"), c.fp16_rate, "fp16");
    // Compares the presence of the note with the case's flag, so a row with fma_note false would
    // require its absence.
    EXPECT_EQ(r.evidence.find("perf: fp16 measured on the FMA instruction, faster on this card than its mma.sync (a "
                              "part without tensor cores), so those rates are the FMA's.") != std::string::npos,
              c.fma_note)
        << r.evidence;
    EXPECT_GT(valueOf(r, "gemm_power_w_mean_fp16"), 0);
  }
}

TEST(PerfModule, WithoutTelemetryRatesStandWithoutPowerKeys) {
  Rig rig(8, 6, {}, false);
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass) << r.evidence;
  test::expectMeasuredRate(valueOf(r, "gemm_tflops_best_of_fp32"), 40, "fp32");
  EXPECT_EQ(valueOf(r, metricName(metric::performance_clean_flag)), 1);
  for (uint16_t id : {metric::power_w_peak, metric::power_w_mean, metric::performance_telemetry_sane_flag}) {
    EXPECT_FALSE(has(r, id)) << metricName(id);
  }
  EXPECT_EQ(valueOf(r, "gemm_power_w_mean_fp32"), -1);
}

TEST(PerfModule, ACardThatCannotBeMadeCurrentHasNoKeys) {
  Rig rig(8, 6);
  // The machine has one card, at index 0, so selecting device 7 fails before anything is measured.
  rig.cards[0].runtime_index = 7;
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(r.failure->context, "cudaSetDevice failed for the perf measurement");
  EXPECT_TRUE(r.metrics.empty());
}

// The launches are accepted but leave no output, which the warm-up notices. The flag for it is
// published while the rates are not.
TEST(PerfModule, ACardThatRunsNothingIsNoCredibleResult) {
  SimFault no_exec;
  no_exec.kind = SimFaultKind::no_exec;
  Rig rig(8, 6, {no_exec});
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind, FailureKind::driver_error);
  EXPECT_EQ(r.failure->context, "the perf sweep produced no credible result on this card");
  EXPECT_EQ(valueOf(r, metricName(metric::performance_noexec_flag)), 1);
  EXPECT_EQ(valueOf(r, "gemm_tflops_best_of_fp32"), -1);
  // rfind with position 0 can match only at the start, so this is a prefix test. tf32 comes first
  // because it heads the 8.6 plan.
  EXPECT_EQ(r.evidence.rfind("perf measured no GEMM rate: every precision it attempted failed -- tf32 the warm-up left "
                             "no output (the kernel did not execute)",
                             0),
            0u)
      << r.evidence;
}

// The fault hits the bf16 kernel alone, yet the fp32 rate must be withheld too.
TEST(PerfModule, OnePrecisionRefusedWithdrawsEveryRate) {
  SimFault refused;
  refused.kind = SimFaultKind::refuse_launch;
  refused.kernel = "peakMmaBf16";
  refused.status = 209;
  Rig rig(8, 6, {refused});
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_EQ(valueOf(r, "gemm_tflops_best_of_fp32"), -1);
  // The expected text stops at the bracket, leaving the runtime's own wording of the refusal
  // unchecked.
  EXPECT_EQ(r.evidence.rfind("gemm rates suppressed: an attempted precision failed -- bf16 the warm-up launch was "
                             "refused (",
                             0),
            0u)
      << r.evidence;
  // The clean flag is independent of the withdrawn rates and stays 1.
  EXPECT_EQ(valueOf(r, metricName(metric::performance_clean_flag)), 1);
}

}  // namespace
}  // namespace xk::perf_module_test
