// One NVIDIA soak window on simulated JSON cards of one SM at a fast clock: the window's marks, the
// shared graphics load run as a stub child, and a card whose soak loop fails.
#include "modules/soak/soak_window_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "modules/soak/soak_window_merge.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/sim_nvidia_rig.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace soak_window_runner_test {
namespace {

constexpr const char* kOneSmCard =
    R"({"clock_scale": 50, "cards": [{"vendor": "nvidia", "compute_capability": "7.5", "sm_count": 1, %s}]})";

std::string machineWith(const std::string& card_fields) {
  std::string json = kOneSmCard;
  json.replace(json.find("%s"), 2, card_fields);
  return json;
}

std::vector<std::string> marksOf(const std::string& path) {
  std::vector<std::string> marks;
  for (const auto& item : test::decodeCborSequence(path)) {
    const nlohmann::json& rec = item["rec"];
    if (rec.value("rec", "") == "mark") marks.push_back(rec["kind"].get<std::string>() + " " + rec["name"].get<std::string>());
  }
  return marks;
}

TestConfig shortWindow(int32_t seconds) {
  TestConfig w;
  w.soak_seconds = seconds;
  w.selftest_iters = 64;
  w.cap_source = "any";
  return w;
}

SoakWindowContext contextFor(const TestConfig& run, TelemetryWriter& writer, const std::vector<GpuContext>& cards) {
  SoakWindowContext ctx;
  ctx.config = &run;
  ctx.writer = &writer;
  ctx.gpus = &cards;
  return ctx;
}

// The in-process graphics load on a simulated machine: the scale's share of the headless burn's side
// and of the frames its budget paces, never below the least side nor one frame per frame slot.
TEST(SoakWindowRunner, TheGraphicsLoadsSideAndFramesFollowTheScale) {
  const struct {
    double budget_s, scale;
    int32_t side;
    uint64_t frames;
  } cases[] = {
      {8, 1.0, 0, 0},        // a real card: the burn's own side, its budget alone
      {8, 1e-4, 16, 3},      // the floors
      {8, 0.5, 64, 250},     // 8 s of 16 ms frames, halved
      {0, 1e-4, 16, 3},      // no budget: still a frame per slot
  };
  for (const auto& c : cases) {
    const ScaledGraphics g = scaledGraphicsLoad(c.budget_s, c.scale);
    EXPECT_EQ(g.side, c.side) << c.scale;
    EXPECT_EQ(g.max_frames, c.frames) << c.scale;
    EXPECT_DOUBLE_EQ(g.instance_share, c.scale) << c.scale;
  }
}

// Where the graphics burn heats the window alone (automatic loads, graphics on, one card without
// HBM) it is the window's heat: on a scaled machine it keeps the scaled side and instances but
// renders until the window ends. Its three scaled frames had left the card idle once they were
// drawn, and the window's stall test failed a healthy card. Beside the window's heaters the burn
// keeps its scaled frames; with two cards it renders on one device only, so every card keeps its
// own heaters and the burn runs beside them.
TEST(SoakWindowRunner, AGraphicsBurnThatHeatsItsWindowAloneLastsTheWindow) {
  const struct {
    const char* name;
    size_t cards;
    bool load_auto;
    VramType memory;
    double scale;
    bool alone;
    int32_t side;
    uint64_t frames;
  } cases[] = {
      {"alone, scaled", 1, true, VramType::GDDR6, 1e-4, true, 16, 0},
      {"alone, a real card", 1, true, VramType::GDDR6, 1.0, true, 0, 0},
      {"two cards: each heats with its own heaters", 2, true, VramType::GDDR6, 1e-4, false, 16, 3},
      {"HBM: the memory heater runs", 1, true, VramType::HBM3, 1e-4, false, 16, 3},
      {"the profile's own loads", 1, false, VramType::GDDR6, 1e-4, false, 16, 3},
  };
  for (const auto& c : cases) {
    std::vector<GpuContext> cards(c.cards);
    cards[0].memory.vram_type = static_cast<int32_t>(c.memory);
    TestConfig window = shortWindow(8);
    window.load_auto = c.load_auto;
    window.load_gfx = true;
    window.load_compute = !c.load_auto;
    window.work_scale = c.scale;
    const WindowGraphicsLoad load = windowGraphicsLoadOf(window, cards, "quenvale");
    EXPECT_EQ(load.heats_alone, c.alone) << c.name;
    EXPECT_DOUBLE_EQ(load.budget_s, 8) << c.name;
    const GfxBurnOptions options = windowBurnOptions(load);
    EXPECT_EQ(options.res, c.side) << c.name;
    EXPECT_EQ(options.max_frames, c.frames) << c.name;
    EXPECT_DOUBLE_EQ(options.instance_share, c.scale) << c.name;
    EXPECT_DOUBLE_EQ(options.min_frame_gap_ms, c.scale < 1 ? 16.0 : 0.0) << c.name;
  }
}

// A burn that runs its whole budget (the window's heat, an AMD leg's) draws on a scaled machine
// the frames the scaled load allows, spread over its budget, never two closer than the card's frame
// budget; its first frame in each slot follows the one before at the card's cadence. A real card's
// frames follow each other at once.
TEST(SoakWindowRunner, AWholeBurnsFramesAreSpreadOverItsBudget) {
  const struct {
    double budget_s, scale, gap_ms;
  } cases[] = {
      {8, 1.0, 0},            // a real card
      {8, 1e-4, 8000.0 / 3},  // the least frames: one per frame slot
      {8, 0.5, 32},           // 250 frames over 8 s
      {0.01, 1e-4, 16},       // three frames in 10 ms would stand closer than the card draws them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget_s << " s at " << c.scale);
    EXPECT_DOUBLE_EQ(pacedFrameGapMs(c.budget_s, c.scale), c.gap_ms);
    GfxBurnOptions paced;
    paced.budget_s = c.budget_s;
    paceGraphicsBurn(paced, c.scale);
    EXPECT_DOUBLE_EQ(paced.min_frame_gap_ms, c.scale < 1 ? 16.0 : 0.0);
    EXPECT_DOUBLE_EQ(paced.later_frame_gap_ms, c.gap_ms);
    // What the scene draws stays whole, and the budget alone ends it.
    EXPECT_EQ(paced.res, 0);
    EXPECT_DOUBLE_EQ(paced.instance_share, 1.0);
    EXPECT_EQ(paced.max_frames, 0u);
  }
  // The window's heat keeps its scaled side and instances, and its frames are paced.
  std::vector<GpuContext> card(1);
  TestConfig window = shortWindow(8);
  window.load_auto = true;
  window.load_gfx = true;
  window.work_scale = 1e-4;
  const WindowGraphicsLoad heat = windowGraphicsLoadOf(window, card, "quenvale");
  ASSERT_TRUE(heat.heats_alone);
  EXPECT_DOUBLE_EQ(windowBurnOptions(heat).later_frame_gap_ms, 8000.0 / 3);
  window.load_auto = false;
  window.load_compute = true;
  EXPECT_DOUBLE_EQ(windowBurnOptions(windowGraphicsLoadOf(window, card, "quenvale")).later_frame_gap_ms, 0.0);
}

TEST(SoakWindowRunner, WithoutACardTheWindowIsMarkedAndEmpty) {
  test::TempDir dir;
  const std::string path = dir.path() + "/t.cbor";
  std::vector<GpuContext> none;
  TestConfig run;
  std::vector<std::string> labels;
  run.on_stress_label = [&labels](const std::string& label) { labels.push_back(label); };
  std::vector<GpuModuleResult> results;
  {
    TelemetryWriter writer(path, "run");
    SoakWindowContext ctx = contextFor(run, writer, none);
    results = runSoakWindow(ctx, shortWindow(5), false, "power + hotspot temp");
    EXPECT_GE(ctx.heater_seconds, 0);
  }
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(labels, std::vector<std::string>{"power + hotspot temp"});
  EXPECT_EQ(marksOf(path),
            (std::vector<std::string>{"window_open power + hotspot temp", "window_close power + hotspot temp"}));
}

// On one card the window records how its graphics child ended: a child exiting 2 failed; one still
// rendering when the card's loop ended was stopped by the window and did not.
TEST(SoakWindowRunner, AFailedGraphicsChildIsRecordedOnItsOneCard) {
  const struct {
    const char* body;
    bool failed;
  } cases[] = {{"exit 2", true}, {"exec sleep 600", false}};
  for (const auto& c : cases) {
    test::SimNvidiaRig rig(machineWith(R"("vram_type": "GDDR6")"));
    test::TempDir dir;
    TestConfig run;
    TelemetryWriter writer("", "run");
    SoakWindowContext ctx = contextFor(run, writer, rig.gpus);
    ctx.gfx_program = test::stubGraphicsChild(dir, c.body);
    TestConfig window = shortWindow(20);
    window.gfx_subprocess = true;
    const std::vector<GpuModuleResult> results = runSoakWindow(ctx, window, true, "power + hotspot temp");
    ASSERT_EQ(results.size(), 1u) << c.body;
    EXPECT_EQ(metricOr(results[0], metric::graphics_burn_child_failed_flag, 0), c.failed ? 1 : 0) << c.body;
    EXPECT_EQ(results[0].metrics.count(metricName(metric::graphics_burn_frames_count)), 0u)
        << "a child's frames are its own";
    EXPECT_GE(metricOr(results[0], metric::soak_s_sum, 0), 19) << c.body;
  }
}

// A card whose soak loop cannot run is Inconclusive with the loop's error, and the Xids its driver
// reported are judged.
TEST(SoakWindowRunner, ACardWhoseLoopFailsKeepsTheErrorAndItsXids) {
  test::SimNvidiaRig rig(machineWith(
      R"("vram_type": "GDDR6", "faults": [{"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 1,
          "sticky": true}], "telemetry": {"xid": [{"xid": 79, "at_s": 0}]})"));
  TestConfig run;
  TelemetryWriter writer("", "run");
  SoakWindowContext ctx = contextFor(run, writer, rig.gpus);
  const std::vector<GpuModuleResult> results = runSoakWindow(ctx, shortWindow(5), false, "any");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, Status::Inconclusive) << results[0].evidence;
  ASSERT_TRUE(results[0].failure.has_value());
  EXPECT_EQ(metricOr(results[0], metric::xid_critical_count_peak, 0), 1) << results[0].evidence;
}

}  // namespace
}  // namespace soak_window_runner_test
}  // namespace xk
