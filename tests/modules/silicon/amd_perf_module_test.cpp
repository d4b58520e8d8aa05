#include "modules/silicon/amd_perf_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/telemetry/live_sample.h"
#include "modules/amd_arch_family.h"
#include "tests/support/sim_amd_rig.h"

namespace xk {
namespace amd_perf_module_test {
namespace {

// One simulated AMD card of few compute units, 2 GiB and a slow memory (its read sources are
// written in host memory, and every read launch runs its twin), with its load-following telemetry,
// in the machine's time.
SimCardSpec amdCard(const std::string& gfx, std::vector<SimFault> faults = {}, int compute_units = 4) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = gfx;
  card.sm_count = compute_units;
  card.vram_bytes = uint64_t{2} << 30;
  card.memory_gbps = 40;
  card.fp32_tflops = 20;
  card.fp64_tflops = 1;
  card.fp16_tflops = 40;
  card.tensor_tflops = 80;
  card.faults = std::move(faults);
  return card;
}

struct AmdRig : test::SimAmdRig {
  explicit AmdRig(const SimCardSpec& card, const std::string& targets = "", bool with_telemetry = true,
                  double clock_scale = 100)
      : SimAmdRig(card, clock_scale, targets, with_telemetry) {}
  GpuModuleResult run() { return rocm::amdPerfMeasure(*rt, gpu, config); }

  TestConfig config;
};

double valueOf(const GpuModuleResult& r, const std::string& key) {
  auto it = r.metrics.find(key);
  return it == r.metrics.end() ? -1 : it->second.v;
}
bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }

// The names of the rate keys a result holds, in the family list's order.
std::vector<std::string> ratedPrecisions(const GpuModuleResult& r, const char* arch) {
  std::vector<std::string> names;
  for (const PerfPlanEntry& e : peakPrecisionList(arch))
    if (r.metrics.count(metricName(e.metric))) names.push_back(e.name);
  return names;
}

// At twice real time, as below: at a hundred times one delayed window of the host made a
// precision's rate the host's launch cost, and fp64 read faster than fp16 voided every rate.
TEST(AmdPerfModule, AGfx1100MeasuresEveryPrecisionItsFamilyHas) {
  AmdRig rig(amdCard("gfx1100"), "", true, 2);
  std::mutex lock;
  std::vector<std::string> units;
  rig.config.on_live_telemetry = [&](const LiveTelemetry& live) {
    if (!live.has_rate) return;
    std::lock_guard<std::mutex> hold(lock);
    units.push_back(live.rate_unit);
    EXPECT_STREQ(live.rate_label, "");
    EXPECT_GT(live.rate, 0);
  };
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass) << r.evidence;
  EXPECT_EQ(ratedPrecisions(r, "gfx1100"), (std::vector<std::string>{"bf16", "fp16", "fp32", "fp64", "int8", "int4"}));
  for (const char* p : {"bf16", "fp16", "fp32", "fp64", "int8", "int4"}) {
    EXPECT_GE(valueOf(r, std::string("gemm_ratio_cv_") + p), 0) << p;
    EXPECT_GE(valueOf(r, std::string("gemm_repeats_count_") + p), 5) << p;
  }
  EXPECT_GT(valueOf(r, metricName(metric::vram_read_gbps_best_of)), 0);
  EXPECT_LE(valueOf(r, metricName(metric::vram_read_gbps_best_of)), 40.1);
  for (uint16_t id : {metric::power_w_peak, metric::power_w_mean, metric::edge_c_peak, metric::sample_period_ms})
    EXPECT_TRUE(has(r, id)) << metricName(id);
  EXPECT_EQ(valueOf(r, metricName(metric::performance_clean_flag)), 1);
  EXPECT_FALSE(has(r, metric::performance_noexec_flag));
  EXPECT_EQ(r.evidence, "");
  EXPECT_EQ(units, (std::vector<std::string>{"TFLOP/s", "TFLOP/s", "TFLOP/s", "TFLOP/s", "TOPS", "TOPS"}));
}

TEST(AmdPerfModule, WhatEachCardMeasuresAndWhatItsSiliconHasBeyond) {
  const struct {
    const char* gfx;
    std::string targets;
    std::vector<std::string> rated;
    std::string evidence;
  } cases[] = {
      {"gfx1201", "", {"bf16", "fp16", "fp32", "fp64", "int8", "int4", "fp8"},
       "perf: not measured by this version (no kernel yet), though this card's silicon has them: fp16 2:4, bf16 2:4, "
       "fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, int4 2:4, int8 2:4."},
      {"gfx1030", "", {"fp16", "fp32", "fp64"}, ""},
      {"gfx942", std::string(kSimHipTargets) + " gfx942", {"bf16", "fp16", "fp32", "fp64", "int8", "fp8"},
       "perf: not measured by this version (no kernel yet), though this card's silicon has them: tf32, fp16 2:4, bf16 "
       "2:4, fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, int8 2:4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gfx);
    // A slow clock: the machine's clock multiplies every host delay into card time. At ten times
    // real time one preemption of the test's process in a precision's first probe sized that
    // precision's launches to microseconds, its rate became the host's launch cost, fell below
    // fp64's and voided every rate of the card.
    AmdRig rig(amdCard(c.gfx), c.targets, true, 2);
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Pass) << r.evidence;
    EXPECT_EQ(ratedPrecisions(r, c.gfx), c.rated);
    EXPECT_EQ(r.evidence, c.evidence);
  }
}

TEST(AmdPerfModule, ACardThisProgramHasNoKernelsForIsSkipped) {
  for (const char* gfx : {"gfx90a", "gfx942"}) {
    AmdRig rig(amdCard(gfx));
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Inconclusive);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->kind, FailureKind::unsupported);
    EXPECT_EQ(r.failure->context, std::string("this build carries no kernels for ") + gfx + " -- perf skipped");
    EXPECT_TRUE(r.metrics.empty());
  }
}

TEST(AmdPerfModule, AStopBeforeTheFirstPrecisionIsTheOperatorsNotTheCards) {
  AmdRig rig(amdCard("gfx1100"), "", false);
  rig.config.should_stop = [] { return true; };
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_FALSE(has(r, metric::performance_noexec_flag));
  EXPECT_TRUE(ratedPrecisions(r, "gfx1100").empty());
  EXPECT_FALSE(has(r, metric::vram_read_gbps_best_of));
  EXPECT_FALSE(r.evidence.empty());
  // No telemetry: no power key, but the sampling figures and the clean flag.
  EXPECT_FALSE(has(r, metric::power_w_mean));
  EXPECT_TRUE(has(r, metric::sample_period_ms));
  EXPECT_EQ(valueOf(r, metricName(metric::performance_clean_flag)), 1);
}

TEST(AmdPerfModule, AFailedSynchronisationInATimedWindowVoidsItsPrecision) {
  SimFault sync;
  sync.kind = SimFaultKind::call_fails;
  sync.call = simCallName("hipDeviceSynchronize");
  sync.status = 719;
  sync.nth = 10;  // past the first precision's calibration, inside its first window
  AmdRig rig(amdCard("gfx1100", {sync}));
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_TRUE(ratedPrecisions(r, "gfx1100").empty());
  EXPECT_EQ(r.evidence.rfind("gemm rates suppressed: an attempted precision failed -- bf16 1 of its ", 0), 0u)
      << r.evidence;
  EXPECT_NE(r.evidence.find(" timed windows failed -- the first: a batch sync faulted ("), std::string::npos)
      << r.evidence;
}

}  // namespace
}  // namespace amd_perf_module_test
}  // namespace xk
