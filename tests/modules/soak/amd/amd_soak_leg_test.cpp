#include "modules/soak/amd/amd_soak_leg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/sim_amd_rig.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace amd_soak_leg_test {
namespace {

using test::StubGfxChild;

TEST(AmdSoakLeg, WhatEachLegHandsItsWorkers) {
  rocm::OwnHeatPlan off;
  rocm::OwnHeatPlan rdna{true, 96, 2048, false};
  rocm::OwnHeatPlan cdna{true, 7296, 4096, true};
  const struct {
    const char* what;
    rocm::OwnHeatPlan plan;
    bool edge;
    int32_t cap_source, read_blocks, gemm_n;
    bool read_alone;
  } cases[] = {
      {"edge leg, no own heat", off, true, 1, -1, 4096, false},
      {"hotspot leg, no own heat", off, false, 2, -1, 4096, false},
      {"edge leg, own heat", rdna, true, 1, 96, 2048, false},
      {"hotspot leg, own heat", rdna, false, 2, 0, 4096, false},
      {"edge leg, data-centre box", cdna, true, 1, 7296, 4096, true},
      {"hotspot leg, data-centre box", cdna, false, 2, 0, 4096, false},
  };
  for (const auto& c : cases) {
    const rocm::AmdSoakLeg leg = rocm::workerLegFor(c.plan, c.edge, !c.edge);
    EXPECT_EQ(leg.cap_source, c.cap_source) << c.what;
    EXPECT_EQ(leg.read_blocks, c.read_blocks) << c.what;
    EXPECT_EQ(leg.gemm_n, c.gemm_n) << c.what;
    EXPECT_EQ(leg.read_alone, c.read_alone) << c.what;
    EXPECT_EQ(leg.hot_leg, !c.edge) << c.what;
  }
  TestConfig run;
  run.soak_seconds = 900;
  EXPECT_EQ(rocm::legConfig(run, 180, true, true).cap_source, "edge_power");
  EXPECT_EQ(rocm::legConfig(run, 180, true, true).soak_seconds, 180);
  EXPECT_EQ(rocm::legConfig(run, 720, false, true).cap_source, "hotspot");
  EXPECT_EQ(rocm::legConfig(run, 60, false, false).cap_source, "any");
}

// Simulated AMD cards of 4 compute units on a clock 100 times faster, with the leg's context; the
// graphics child is the stub.
SimCardSpec legCard() {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = "gfx1100";
  card.sm_count = 4;
  card.vram_bytes = uint64_t{1} << 30;
  card.tensor_tflops = 20;
  return card;
}

struct Leg : test::SimAmdRig {
  Leg(size_t cards, const StubGfxChild& stub)
      : SimAmdRig(std::vector<SimCardSpec>(cards, legCard()), 100),
        writer(std::filesystem::path(dir.path()) / "t.cbor", "run") {
    run.rt = rt;
    run.writer = &writer;
    run.cards = &gpus;
    run.graphics_leg = true;
    run.config = &config;
    run.vendor_id = 0x1002;
    run.split = true;
    run.gfx_program = stub.program();
  }
  std::vector<GpuModuleResult> runLeg(bool edge, int32_t seconds) {
    std::vector<GpuModuleResult> results;
    rocm::runSoakLeg(run, results, edge, seconds, false);
    return results;
  }
  std::vector<nlohmann::json> marks() {
    std::vector<nlohmann::json> out;
    for (const auto& item : test::decodeCborSequence((std::filesystem::path(dir.path()) / "t.cbor").string())) {
      if (item["rec"].value("rec", "") == "mark") out.push_back(item["rec"]);
    }
    return out;
  }

  test::TempDir dir;
  TelemetryWriter writer;
  TestConfig config;
  rocm::SoakRunContext run;
};

bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }

// The edge leg's child fails at once: the card's window ends on the failed load, and a box of one
// card records the failed child; a child that runs until the leg stops it leaves neither.
TEST(AmdSoakLeg, AFailedChildEndsTheWindowAndIsRecordedOnOneCard) {
  const struct {
    const char* action;
    bool failed;
  } cases[] = {{"exit 2", true}, {"exec sleep 600", false}};
  for (const auto& c : cases) {
    StubGfxChild stub(c.action, "exit 9");
    Leg leg(1, stub);
    const std::vector<GpuModuleResult> r = leg.runLeg(true, 20);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(has(r[0], metric::graphics_burn_child_failed_flag), c.failed) << c.action;
    EXPECT_EQ(has(r[0], metric::heater_aborted_flag), c.failed) << c.action;
    EXPECT_FALSE(has(r[0], metric::graphics_burn_frames_count)) << c.action;
    EXPECT_EQ(stub.calls().size(), 1u) << c.action;
    const std::vector<nlohmann::json> marks = leg.marks();
    ASSERT_EQ(marks.size(), 2u) << c.action;
    EXPECT_EQ(marks[0]["kind"], "window_open");
    EXPECT_EQ(marks[1]["kind"], "window_close");
    for (const auto& m : marks) {
      EXPECT_EQ(m["name"], "edge temp/power");
      EXPECT_FALSE(m.contains("gpu_index"));
    }
  }
}

TEST(AmdSoakLeg, TwoCardsRecordNeitherFramesNorTheChildFlag) {
  StubGfxChild stub("exit 2", "exit 2");
  Leg leg(2, stub);
  const std::vector<GpuModuleResult> r = leg.runLeg(true, 20);
  ASSERT_EQ(r.size(), 2u);
  for (const GpuModuleResult& card : r) {
    EXPECT_TRUE(has(card, metric::heater_aborted_flag));
    EXPECT_FALSE(has(card, metric::graphics_burn_child_failed_flag));
    EXPECT_FALSE(has(card, metric::graphics_burn_frames_count));
  }
  EXPECT_EQ(r[1].gpu_index, 1);
}

TEST(AmdSoakLeg, ALegOfNoSecondsStartsNoGraphicsLoad) {
  StubGfxChild stub("exit 2", "exit 2");
  Leg leg(1, stub);
  const std::vector<GpuModuleResult> r = leg.runLeg(false, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(stub.calls().empty());
  EXPECT_FALSE(has(r[0], metric::graphics_burn_child_failed_flag));
  EXPECT_EQ(leg.marks().size(), 2u);
}

TEST(AmdSoakLeg, NoCardStartsNothingAndStillMarksTheWindow) {
  StubGfxChild stub("exit 2", "exit 2");
  Leg leg(0, stub);
  EXPECT_TRUE(leg.runLeg(false, 20).empty());
  EXPECT_TRUE(stub.calls().empty());
  const std::vector<nlohmann::json> marks = leg.marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0]["name"], "hotspot temp");
}

}  // namespace
}  // namespace amd_soak_leg_test
}  // namespace xk
