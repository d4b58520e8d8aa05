#include "modules/soak/amd/amd_soak_heater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "modules/soak/amd/own_kernel_heater.h"
#include "tests/support/sim_amd_rig.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace amd_soak_heater_test {
namespace {

// One simulated AMD card of 4 compute units and 2 GiB with its load-following telemetry, on a
// machine whose clock runs 100 times faster; a low tensor rate keeps the heater's launches few.
SimCardSpec soakCard(const std::string& gfx, std::vector<SimFault> faults) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = gfx;
  card.sm_count = 4;
  card.vram_bytes = uint64_t{2} << 30;
  card.memory_gbps = 100;
  card.tensor_tflops = 20;
  card.faults = std::move(faults);
  return card;
}

struct SoakCard : test::SimAmdRig {
  explicit SoakCard(const std::string& gfx, std::vector<SimFault> faults = {}, const std::string& targets = "")
      : SimAmdRig(soakCard(gfx, std::move(faults)), 100, targets) {
    config.soak_seconds = 6;
    leg.hot_leg = true;
    leg.cap_source = 2;
    config.cap_source = "hotspot";
    leg.read_blocks = 0;
  }
  GpuModuleResult run() { return rocm::amdSoakHeater(*rt, gpu, config, leg); }

  TestConfig config;
  rocm::AmdSoakLeg leg;
};

double valueOf(const GpuModuleResult& r, uint16_t id) {
  auto it = r.metrics.find(metricName(id));
  return it == r.metrics.end() ? -1 : it->second.v;
}
bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }
std::string failureOf(const GpuModuleResult& r) { return r.failure ? r.failure->context : ""; }

SimFault kernelFault(SimFaultKind kind, const char* kernel) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  return f;
}

TEST(AmdSoakHeater, AHotLegOnOwnHeatPassesWithItsFiguresAndMark) {
  SoakCard card("gfx1100");
  test::TempDir dir;
  const std::filesystem::path path = std::filesystem::path(dir.path()) / "telemetry.cbor";
  {
    TelemetryWriter writer(path, "run");
    card.leg.writer = &writer;
    const GpuModuleResult r = card.run();
    EXPECT_EQ(r.status, Status::Pass) << failureOf(r) << " | " << r.evidence;
    for (uint16_t id : {metric::soak_s_sum, metric::power_w_mean, metric::edge_c_peak, metric::soak_duty_cycle_frac,
                        metric::vram_read_gbps_best_of})
      EXPECT_TRUE(has(r, id)) << metricName(id);
    EXPECT_EQ(valueOf(r, metric::verify_threads_failed_count), 0);
    EXPECT_EQ(valueOf(r, metric::verify_device_wide_flag), 1);
    EXPECT_EQ(valueOf(r, metric::heater_own_kernels_flag), 1);
    EXPECT_FALSE(has(r, metric::heater_aborted_flag));
    EXPECT_EQ(r.evidence, "");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  const size_t at = text.find("GPU 0: own FP16 GEMM n=4096 alone at ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find(" TFLOP/s", at), std::string::npos);
}

TEST(AmdSoakHeater, WhatEndsOrVoidsTheLeg) {
  SimFault dropped;
  dropped.kind = SimFaultKind::drop_copy;
  dropped.copy_kind = static_cast<int>(CopyKind::DeviceToHost);
  dropped.nth = 0;
  SimFault miscompute = kernelFault(SimFaultKind::sm_miscompute, "hotVerifyKernel");
  miscompute.sm = 0;
  const struct {
    const char* gfx;
    std::vector<SimFault> faults;
    std::string targets;
    std::optional<Status> status;  // none: whatever the window's readings give
    std::string evidence;  // its beginning
    std::string failure;   // its beginning
    bool aborted;
  } cases[] = {
      // No code for the card: no heater, and the verify cannot launch.
      {"gfx1030", {}, "gfx1100", Status::Inconclusive, "no heater ran: this build carries no own kernel for gfx1030",
       "hot correctness verify did not prove it ran: the runtime refused its launch, so the kernel never ran (", false},
      {"gfx1030", {kernelFault(SimFaultKind::no_exec, "pkFma16")}, "", std::nullopt,
       "the own-kernel heater stopped: the own raw-peak kernel left no output: it did not run on this card", "", true},
      {"gfx1100", {kernelFault(SimFaultKind::no_exec, "gemmWmmaF16")}, "", std::nullopt,
       "the own-kernel heater stopped: the own kernel's result check failed before the window: 16777216 of the "
       "16777216 outputs were never written",
       "", true},
      {"gfx1100", {miscompute}, "", Status::Fail, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence + c.failure);
    SoakCard card(c.gfx, c.faults, c.targets);
    const GpuModuleResult r = card.run();
    if (c.status) {
      EXPECT_EQ(r.status, *c.status) << failureOf(r) << " | " << r.evidence;
    }
    EXPECT_EQ(r.evidence.rfind(c.evidence, 0), 0u) << r.evidence;
    EXPECT_EQ(failureOf(r).rfind(c.failure, 0), 0u) << failureOf(r);
    EXPECT_EQ(has(r, metric::heater_aborted_flag), c.aborted);
    if (c.status == Status::Fail) {
      EXPECT_GT(valueOf(r, metric::verify_threads_failed_count), 0);
    }
  }
}

TEST(AmdSoakHeater, ADroppedCounterCopyLeavesTheHotLegUnproved) {
  SimFault dropped;
  dropped.kind = SimFaultKind::drop_copy;
  dropped.copy_kind = static_cast<int>(CopyKind::DeviceToHost);
  SoakCard card("gfx1030", {dropped});
  card.leg.graphics_heats = true;  // no own heater: its output checks would read the dropped copies too
  const GpuModuleResult r = card.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_EQ(failureOf(r),
            "hot correctness verify did not prove it ran: its counters never reached host memory: the copy failed, or "
            "a dead context wrote nothing");
  EXPECT_EQ(valueOf(r, metric::verify_threads_failed_count), 0);
  EXPECT_FALSE(has(r, metric::verify_device_wide_flag));
}

TEST(AmdSoakHeater, TheLegsOtherForms) {
  // Max power: no verify, the memory read still runs.
  SoakCard max_power("gfx1100");
  max_power.config.max_power = true;
  const GpuModuleResult m = max_power.run();
  EXPECT_EQ(valueOf(m, metric::verify_skipped_flag), 1);
  EXPECT_EQ(valueOf(m, metric::verify_threads_failed_count), 0);
  EXPECT_FALSE(has(m, metric::verify_device_wide_flag));
  EXPECT_FALSE(has(m, metric::verify_start_die_c));
  EXPECT_TRUE(has(m, metric::vram_read_gbps_best_of));

  // The memory read heating an edge leg alone: the "memory" label, no plateau looked for.
  SoakCard alone("gfx1100");
  std::vector<std::string> labels;
  alone.config.on_stress_label = [&](const std::string& l) { labels.push_back(l); };
  alone.config.adaptive_plateau = true;
  alone.config.soak_seconds = 4;
  setenv(rocm::kAmdEdgeCapVariable, "4", 1);
  alone.leg.hot_leg = false;
  alone.leg.cap_source = 1;
  alone.leg.read_blocks = 16;
  alone.leg.read_alone = true;
  const GpuModuleResult a = alone.run();
  unsetenv(rocm::kAmdEdgeCapVariable);
  EXPECT_EQ(labels, std::vector<std::string>{"memory"});
  EXPECT_EQ(valueOf(a, metric::soak_plateau_fired_flag), 0);
  EXPECT_EQ(valueOf(a, metric::heater_own_kernels_flag), 1);
  EXPECT_FALSE(has(a, metric::heater_aborted_flag)) << a.evidence;

  // No own kernel and no graphics: a 15 s idle leg of `soak_seconds` 0, the sampler's figures kept.
  SoakCard idle("gfx1030", {}, "gfx1100");
  idle.config.soak_seconds = 0;
  idle.leg.hot_leg = false;
  const GpuModuleResult i = idle.run();
  EXPECT_EQ(i.evidence, "no heater ran: this build carries no own kernel for gfx1030");
  EXPECT_FALSE(has(i, metric::heater_own_kernels_flag));
  EXPECT_GE(valueOf(i, metric::soak_s_sum), 15);
  EXPECT_TRUE(has(i, metric::sample_period_ms));
  EXPECT_TRUE(has(i, metric::verify_threads_failed_count));
}

TEST(AmdSoakHeater, TheWindowsCapAndLeastLength) {
  const struct {
    const char* edge_cap;
    const char* hot_cap;
    const char* edge_min;
    int32_t source;
    double leg_s;
    bool adaptive;
    double cap, least;
  } cases[] = {
      {nullptr, nullptr, nullptr, 2, 120, true, 300, 0}, {nullptr, nullptr, nullptr, 2, 120, false, 120, 0},
      {nullptr, nullptr, nullptr, 1, 400, true, 400, 0}, {nullptr, "0", nullptr, 2, 120, true, 300, 0},
      {nullptr, "30", nullptr, 2, 120, true, 30, 0},     {"45", "30", "200", 1, 120, true, 45, 200},
      {nullptr, nullptr, "200", 2, 120, true, 300, 0},   {nullptr, nullptr, "0", 1, 120, true, 300, 0},
  };
  for (const auto& c : cases) {
    auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    put(rocm::kAmdEdgeCapVariable, c.edge_cap);
    put(rocm::kAmdHotCapVariable, c.hot_cap);
    put(rocm::kAmdEdgeMinVariable, c.edge_min);
    EXPECT_EQ(rocm::soakWindowCapSeconds(c.source, c.leg_s, c.adaptive), c.cap);
    EXPECT_EQ(rocm::soakWindowMinSeconds(c.source), c.least);
  }
  // A simulated machine's adaptive window: its share of 300 s, at least 8 s, never below the leg.
  unsetenv(rocm::kAmdEdgeCapVariable);
  unsetenv(rocm::kAmdHotCapVariable);
  EXPECT_EQ(rocm::soakWindowCapSeconds(2, 8, true, 1e-4), 8);
  EXPECT_EQ(rocm::soakWindowCapSeconds(2, 8, true, 0.1), 30);
  EXPECT_EQ(rocm::soakWindowCapSeconds(2, 40, true, 0.1), 40);
  unsetenv(rocm::kAmdEdgeCapVariable);
  unsetenv(rocm::kAmdHotCapVariable);
  unsetenv(rocm::kAmdEdgeMinVariable);
}

TEST(AmdSoakHeater, TheHeatersRateLine) {
  SoakCard card("gfx1100");
  rocm::OwnKernelHeater h(*card.rt);
  h.choice = OwnHeaterKernel{1, 2};
  h.n = 4096;
  h.window_s = 1;
  h.window_work_flop = 1.234e14;
  EXPECT_EQ(h.rateLine(), "own FP16 GEMM n=4096 alone at 123.4 TFLOP/s");
  h.read_blocks = 96;
  h.read_count = 0x6000000;
  h.window_read_launches = 10;
  EXPECT_EQ(h.rateLine(), "own FP16 GEMM n=4096 at 123.4 TFLOP/s beside a memory read at 16 GB/s on 96 blocks");
  h.read_alone = true;
  EXPECT_EQ(h.rateLine(), "a memory read alone at 16 GB/s on 96 blocks");
  h.choice = OwnHeaterKernel{2, 7};
  h.read_alone = false;
  h.read_blocks = 0;
  EXPECT_EQ(h.rateLine(), "own FP16 raw-peak kernel alone at 123.4 TFLOP/s");
}

}  // namespace
}  // namespace amd_soak_heater_test
}  // namespace xk
