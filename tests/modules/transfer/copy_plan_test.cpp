#include "modules/transfer/copy_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::copy_plan_test {
namespace {

TEST(CopyPlan, WindowHoldsWhatFitsInOnePointTwoSeconds) {
  struct Case {
    double copy_s;
    int32_t warmups, inner;
    WindowPlan plan;
  } cases[] = {
      {0.5, 4, 16, {1, 1}},      // two copies fit: warm-ups are cut first
      {2.0, 4, 16, {0, 1}},      // not even one fits: one timed copy all the same
      {0.001, 4, 16, {4, 16}},   // 1200 fit
      {0.09, 4, 16, {4, 9}},     // 13 fit
      {0.0, 4, 16, {4, 16}},     // no calibration: the configured counts
      {0.001, 4, 0, {4, 1}},     // at least one timed copy
      {0.001, 4, -3, {4, 1}},
      {0.001, 0, 16, {0, 16}},
      {0.001, -2, 16, {0, 16}},
      {1e-300, 4, 16, {4, 16}},  // a vanishing copy time does not overflow the count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy_s);
    EXPECT_EQ(planWindow(c.copy_s, c.warmups, c.inner), c.plan);
  }
}

// The warm-ups follow a simulated machine's work scale, one at least; none stays none.
TEST(CopyPlan, WarmUpsAtAWorkScale) {
  struct Case {
    int32_t warmup_iters;
    double work_scale;
    int32_t warm_ups;
  } cases[] = {
      {4, 1.0, 4}, {4, 0.5, 2}, {4, 1e-4, 1}, {0, 1e-4, 0}, {9, 0.0, 9},  // a scale of 0 is no scale
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.warmup_iters) + " at " + std::to_string(c.work_scale));
    TestConfig config;
    config.warmup_iters = c.warmup_iters;
    config.work_scale = c.work_scale;
    EXPECT_EQ(warmUpIterations(config), c.warm_ups);
  }
}

// At a simulated machine's work scale a window times one copy, whatever the counts asked for.
TEST(CopyPlan, AScaledWindowTimesOneCopy) {
  EXPECT_DOUBLE_EQ(bandwidthWindowSeconds(1.0), 1.2);
  const double scaled = bandwidthWindowSeconds(1e-4);
  EXPECT_DOUBLE_EQ(scaled, 1.2e-4);
  EXPECT_EQ(planWindow(0.0107, 1, 4, scaled), (WindowPlan{0, 1}));   // a 256 MiB copy at 25 GB/s
  EXPECT_EQ(planWindow(0.00005, 1, 4, scaled), (WindowPlan{1, 1}));  // two fit: one warm-up, one timed
  EXPECT_EQ(planWindow(0.0107, 1, 4, bandwidthWindowSeconds(1.0)), (WindowPlan{1, 4}));
}

TEST(CopyPlan, ImplausibleEventTimeIsRetimedOnTheHost) {
  const uint64_t total = 268435456ull * 16;
  int retimes = 0;
  auto host = [&](float ms) {
    return [&retimes, ms]() -> Result<float> {
      ++retimes;
      return ms;
    };
  };

  Result<float> plain = acceptWindowTime(200.0f, total, host(999.0f));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, 200.0f);
  EXPECT_EQ(retimes, 0);

  // 0 ms on the events, 2 ms on the host: about 2147 GB/s, a reading.
  Result<float> retimed = acceptWindowTime(0.0f, total, host(2.0f));
  ASSERT_TRUE(retimed.ok());
  EXPECT_EQ(*retimed, 2.0f);
  EXPECT_NEAR(sampleGbps(268435456ull, 16, *retimed), 2147.48, 0.01);

  // Faster than 30000 GB/s on the events counts as no time at all.
  Result<float> too_fast = acceptWindowTime(0.1f, total, host(3.0f));
  ASSERT_TRUE(too_fast.ok());
  EXPECT_EQ(*too_fast, 3.0f);

  for (float host_ms : {0.0f, 0.1f}) {
    Result<float> none = acceptWindowTime(0.0f, total, host(host_ms));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, FailureKind::cuda_error);
    EXPECT_EQ(none.error().context,
              "copy did not execute: near-zero elapsed for the timed window even on the wall-clock re-time (device "
              "reset / dead context?) -- no bandwidth reading");
  }

  Result<float> failed = acceptWindowTime(0.0f, total, [] { return Result<float>(Error{FailureKind::cuda_error, "x"}); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().context, "x");
}

TEST(CopyPlan, SampleRate) {
  EXPECT_DOUBLE_EQ(sampleGbps(1000000, 16, 1.0f), 16.0);
  EXPECT_EQ(sampleGbps(1000000, 16, 0.0f), 0.0);
}

PcieLinkReading link(uint32_t gen, uint32_t max_gen, uint32_t width, uint32_t max_width, bool gen_read = true,
                     bool width_read = true) {
  PcieLinkReading r;
  r.current_gen = gen;
  r.max_gen = max_gen;
  r.current_width = width;
  r.max_width = max_width;
  r.current_gen_state = gen_read ? ReadingState::collected : ReadingState::not_supported;
  r.current_width_state = width_read ? ReadingState::collected : ReadingState::not_supported;
  r.state = ReadingState::collected;
  return r;
}

TEST(CopyPlan, PcieCeilingFromTheLinksMaximum) {
  struct Case {
    const char* what;
    PcieLinkReading reading;
    double ceiling;
  } cases[] = {
      {"gen 4 x16", link(4, 4, 16, 16), 31.504},
      {"running below its maximum", link(1, 4, 8, 16), 31.504},
      {"gen 1 x1", link(1, 1, 1, 1), 0.25},
      {"gen 6 x4", link(6, 6, 4, 4), 31.508},
      {"maximum generation unread", link(4, 0, 16, 16), 0},
      {"maximum width unread", link(4, 4, 16, 0), 0},
      {"current above the maximum", link(5, 4, 16, 16), 0},
      {"unread current values are not compared", link(0, 3, 0, 8, false, false), 7.88},
      {"unknown generation", link(7, 7, 16, 16), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(pcieLinkCeilingGbps(c.reading), c.ceiling, 1e-9);
  }
}

TEST(CopyPlan, RateAboveCeilingAllowsFivePercent) {
  const double ceiling = pcieLinkCeilingGbps(link(4, 4, 16, 16));
  EXPECT_TRUE(aboveLinkCeiling(33.1, ceiling));
  EXPECT_FALSE(aboveLinkCeiling(33.0, ceiling));
  EXPECT_FALSE(aboveLinkCeiling(1e9, 0));
  EXPECT_EQ(linkCeilingText("host-to-GPU", 33.1, ceiling),
            "host-to-GPU copy rate 33.10 GB/s is above the 31.50 GB/s its PCIe link can carry -- the timing, not "
            "the link");
}

}  // namespace
}  // namespace xk::copy_plan_test
