// The hot memory region's check on a simulated card, and a window's status from its hot verify.
#include "modules/soak/hot_window_status.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "modules/soak/kernels/vram_hot_kernels.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::hot_window_status_test {
namespace {

TEST(RunHotVramCheck, CountsTheWrongWordsOfTheWholeRegion) {
  test::SimNvidiaCard card;
  void* region = nullptr;
  ASSERT_EQ(card.rt->malloc(&region, kVramHotWords * 8), 0);
  uint64_t* counters = card.space<uint64_t>(2);
  auto* words = static_cast<uint64_t*>(region);

  GpuModuleResult clean;
  EXPECT_EQ(runHotVramCheck(*card.rt, true, words, counters, clean, "any"), "");
  EXPECT_EQ(findMetricValue(clean, "soak_vram_mismatches_count"), 0);
  EXPECT_EQ(findMetricValue(clean, "soak_vram_coverage_bytes"), 268435456);

  setenv("XK_SOAK_VRAM_INJECT", "1000", 1);
  GpuModuleResult injected;
  const std::string text = runHotVramCheck(*card.rt, true, words, counters, injected, "any");
  unsetenv("XK_SOAK_VRAM_INJECT");
  EXPECT_NE(text.find("word 1000 of the soak's hot memory region was XOR'd with 0x1"), std::string::npos) << text;
  EXPECT_NE(text.find("in the only window (XK_SOAK_VRAM_INJECT)"), std::string::npos);
  EXPECT_EQ(findMetricValue(injected, "soak_vram_mismatches_count"), 1);

  GpuModuleResult off;
  EXPECT_EQ(runHotVramCheck(*card.rt, false, words, counters, off, "any"), "");
  EXPECT_TRUE(off.metrics.empty());
  EXPECT_EQ(card.rt->free(region), 0);
}

TEST(JudgeHotVerifyCoverage, StatusFromFailuresCoverageAndTheWindowVerdict) {
  const struct {
    const char* name;
    HotVerifySummary s;
    Status status;
    const char* error;  // null: none
  } cases[] = {
      {"clean", {true, 4, 4, 0, false, false, 0, "any"}, Status::Pass, nullptr},
      {"throttled", {true, 4, 4, 0, true, false, 0, "any"}, Status::Warning, nullptr},
      {"xids", {true, 4, 4, 0, false, false, 1, "any"}, Status::Warning, nullptr},
      {"not run", {false, 4, 0, 0, false, true, 0, "any"}, Status::Warning, nullptr},
      {"failed thread beats missed SMs", {true, 4, 2, 1, false, false, 0, "power"}, Status::Fail, nullptr},
      {"missed SMs in the power window",
       {true, 132, 130, 0, false, false, 0, "power"},
       Status::Inconclusive,
       "hot correctness verify did not cover the die: it reached 130 of 132 SMs in the power window, so the SMs it "
       "missed were not checked"},
      {"missed SMs in the only window",
       {true, 132, 130, 0, false, false, 0, "any"},
       Status::Inconclusive,
       "hot correctness verify did not cover the die: it reached 130 of 132 SMs, so the SMs it missed were not "
       "checked"},
      {"no SMs", {true, 0, 0, 0, false, false, 0, ""}, Status::Inconclusive,
       "hot correctness verify did not cover the die: it reached 0 of 0 SMs, so the SMs it missed were not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowStatus w = judgeHotVerifyCoverage(c.s);
    EXPECT_EQ(w.status, c.status);
    ASSERT_EQ(w.error.has_value(), c.error != nullptr);
    if (c.error) {
      EXPECT_EQ(w.error->kind, FailureKind::cuda_error);
      EXPECT_EQ(w.error->context, c.error);
    }
  }
}

// A window the operator's stop ended: SMs it missed are put down to the stop, not to the card or
// the runtime; a verify that reached every SM before the stop is judged as any other.
TEST(JudgeHotVerifyCoverage, AStoppedWindowPutsTheSmsItMissedDownToTheStop) {
  HotVerifySummary s{true, 128, 0, 0, false, false, 0, "power + hotspot temp"};
  s.stopped = true;
  WindowStatus w = judgeHotVerifyCoverage(s);
  EXPECT_EQ(w.status, Status::Inconclusive);
  ASSERT_TRUE(w.error.has_value());
  EXPECT_EQ(w.error->kind, FailureKind::inconclusive);
  EXPECT_EQ(w.error->context,
            "hot correctness verify reached 0 of 128 SMs in the power + hotspot temp window before the operator "
            "stopped the run, so the SMs it missed were not checked");
  s.covered_units = 128;
  w = judgeHotVerifyCoverage(s);
  EXPECT_EQ(w.status, Status::Pass);
  EXPECT_FALSE(w.error.has_value());
}

}  // namespace
}  // namespace xk::hot_window_status_test
