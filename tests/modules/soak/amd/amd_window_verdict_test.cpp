#include "modules/soak/amd/amd_window_verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xk::rocm {
namespace amd_window_verdict_test {
namespace {

// A leg that raises nothing: the verify ran and found nothing, no stall, a believable 250 W of a
// 300 W cap at its default, a 70 C die.
SoakWindowSummary neutral() {
  SoakWindowSummary s;
  s.watched_s = s.soak_s = 120;
  s.power_peak_w = 280;
  s.power_mean_w = 250;
  s.power_limit_w = s.power_limit_default_w = 300;
  s.die_peak_c = 70;
  s.duty_frac = 1;
  s.hot_leg = true;
  s.verify_ran = true;
  return s;
}

// The flags in order: suspect, collapse, under-powered, incomplete, throttle proxy, cap below,
// cap differs.
std::string flags(const SoakWindowVerdict& v) {
  std::string out;
  for (bool f : {v.power_reading_suspect, v.power_collapse, v.window_under_powered, v.stress_incomplete,
                 v.hot_over_throttle_proxy, v.cap_below_verdict, v.cap_differs})
    out += f ? '1' : '0';
  return out;
}

TEST(AmdSoakWindowVerdict, TheRulesOneChangeAtATime) {
  const struct {
    const char* what;
    std::function<void(SoakWindowSummary&)> change;
    const char* flags;
    Status status;
    double cap;
  } cases[] = {
      {"neutral", [](SoakWindowSummary&) {}, "0000000", Status::Pass, 1.0},
      {"a cap at 75 % of the default", [](SoakWindowSummary& s) { s.power_limit_w = 300, s.power_limit_default_w = 400, s.power_mean_w = 200; },
       "0000011", Status::Warning, 0.75},
      {"a cap at exactly 95 %", [](SoakWindowSummary& s) { s.power_limit_w = 285; s.power_mean_w = 200; }, "0000000",
       Status::Pass, 0.95},
      {"limits unknown, the cap ratio read", [](SoakWindowSummary& s) {
         s.power_limit_w = s.power_limit_default_w = 0;
         s.power_cap_frac = 0.9;
       }, "0000001", Status::Pass, 0.9},
      {"the die at 108 C", [](SoakWindowSummary& s) { s.die_peak_c = 108; }, "0000100", Status::Pass, 1.0},
      {"the die at 107.9 C", [](SoakWindowSummary& s) { s.die_peak_c = 107.9; }, "0000000", Status::Pass, 1.0},
      {"a suspect reading with stalls", [](SoakWindowSummary& s) {
         s.power_mean_w = 280;
         s.die_peak_c = 40;
         s.duty_frac = 0.5;
         s.stall_count = 2;
       }, "1001000", Status::Warning, 1.0},
      {"stalls near the limit", [](SoakWindowSummary& s) {
         s.power_mean_w = 280;
         s.duty_frac = 0.5;
         s.stall_count = 2;
       }, "0000000", Status::Pass, 1.0},
      {"a collapse watched 60 s", [](SoakWindowSummary& s) {
         s.power_peak_w = 300, s.power_mean_w = 150, s.power_limit_w = s.power_limit_default_w = 400, s.watched_s = 60;
         s.soak_s = 40;
       }, "0101000", Status::Warning, 1.0},
      {"the same watched 40 s", [](SoakWindowSummary& s) {
         s.power_peak_w = 300, s.power_mean_w = 150, s.power_limit_w = s.power_limit_default_w = 400, s.watched_s = 40;
         s.soak_s = 40;
       }, "0000000", Status::Pass, 1.0},
      {"under half the limit", [](SoakWindowSummary& s) { s.power_mean_w = 140, s.power_peak_w = 150; }, "0011000",
       Status::Warning, 1.0},
      {"verify failures", [](SoakWindowSummary& s) { s.verify_failures = 3; }, "0000000", Status::Fail, 1.0},
      {"max power, failures and a low cap", [](SoakWindowSummary& s) {
         s.max_power = true;
         s.verify_failures = 3;
         s.power_limit_default_w = 400;
         s.duty_frac = 0.2;
         s.stall_count = 4;
       }, "0000011", Status::Warning, 0.75},
      {"max power and failures", [](SoakWindowSummary& s) {
         s.max_power = true;
         s.verify_failures = 3;
       }, "0000000", Status::Pass, 1.0},
      {"the edge leg's verify need not prove itself", [](SoakWindowSummary& s) {
         s.hot_leg = false;
         s.verify_ran = false;
       }, "0000000", Status::Pass, 1.0},
  };
  for (const auto& c : cases) {
    SoakWindowSummary s = neutral();
    c.change(s);
    const SoakWindowVerdict v = judgeSoakWindow(s);
    EXPECT_EQ(flags(v), c.flags) << c.what;
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_DOUBLE_EQ(v.cap_of_default_frac, c.cap) << c.what;
    EXPECT_FALSE(v.failure.has_value()) << c.what;
  }
}

TEST(AmdSoakWindowVerdict, AHotVerifyThatDidNotProveItselfIsInconclusiveWithItsNote) {
  SoakWindowSummary s = neutral();
  s.verify_ran = false;
  s.verify_failures = 2;
  s.verify_note = "the device faulted while it ran (hipErrorLaunchFailure)";
  const SoakWindowVerdict v = judgeSoakWindow(s);
  EXPECT_EQ(v.status, Status::Inconclusive);
  ASSERT_TRUE(v.failure.has_value());
  EXPECT_EQ(v.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(v.failure->context,
            "hot correctness verify did not prove it ran: the device faulted while it ran (hipErrorLaunchFailure)");
  s.verify_note.clear();
  EXPECT_EQ(judgeSoakWindow(s).failure->context, "hot correctness verify did not prove it ran");
}

// The operator's stop before the hot leg's verify: the verdict says the verify did not run because
// of the stop, not that the card or the runtime failed it; a verify that ran before the stop is
// judged by what it found.
TEST(AmdSoakWindowVerdict, AVerifyTheOperatorsStopCameBeforeIsInconclusiveForTheStop) {
  SoakWindowSummary s = neutral();
  s.verify_ran = false;
  s.stopped = true;
  SoakWindowVerdict v = judgeSoakWindow(s);
  EXPECT_EQ(v.status, Status::Inconclusive);
  ASSERT_TRUE(v.failure.has_value());
  EXPECT_EQ(v.failure->kind, FailureKind::inconclusive);
  EXPECT_EQ(v.failure->context, "hot correctness verify did not run: the operator stopped the run before it");
  s.verify_ran = true;
  s.verify_failures = 1;
  v = judgeSoakWindow(s);
  EXPECT_EQ(v.status, Status::Fail);
  EXPECT_FALSE(v.failure.has_value());
}

}  // namespace
}  // namespace amd_window_verdict_test
}  // namespace xk::rocm
