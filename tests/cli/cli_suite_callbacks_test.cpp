#include "cli/cli_suite_callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/check_options.h"
#include "tests/support/report_fixture.h"

namespace xk::cli_suite_callbacks_test {
namespace {

constexpr const char* kBurninBanner =
    "\n\n== TEST: burnin (sustained per-SM correctness while hot)\n"
    "   re-checks correctness while the GPU is hot under load, can take long time\n\n";

SuiteStep step(const char* name, bool timed, int32_t seconds) {
  SuiteStep s;
  s.name = name;
  s.timed = timed;
  s.seconds = seconds;
  return s;
}

TestConfig onlyComputeAndHbm() {
  TestConfig config;
  parseLoadBlocks(config, "compute,hbm", false);
  return config;
}

TEST(LoadBlockNames, InTheirOrderOrNone) {
  TestConfig none;
  parseLoadBlocks(none, ",", false);
  TestConfig all;
  for (bool* on : {&all.load_compute, &all.load_tensor, &all.load_tensor_fp8, &all.load_fp64, &all.load_hbm,
                   &all.load_copy, &all.load_raytrace, &all.load_gfx, &all.load_gemm, &all.load_mma, &all.load_mma_mem})
    *on = true;
  EXPECT_EQ(loadBlockNames(onlyComputeAndHbm()), "compute+hbm");
  EXPECT_EQ(loadBlockNames(none), "none");
  EXPECT_EQ(loadBlockNames(all), "compute+tensor+tensor_fp8+fp64+hbm+copy+rt+gfx+gemm+mma+mma_mem");
}

// XK_SHOW_LOAD is read once per process: each of the two tests below sets it before the first read.
TEST(ConsoleCallbacks, WithShowLoadTheSoakBannerNamesTheLoadsAsTheyWereWhenMade) {
  setenv("XK_SHOW_LOAD", "1", 1);
  TestConfig config = onlyComputeAndHbm();
  SuiteCallbacks cb = makeCliSuiteCallbacks(config, {});
  config.load_copy = true;  // later changes of the caller's configuration do not count
  testing::internal::CaptureStdout();
  cb.on_start(step("burnin", true, 20));
  cb.on_start(step("pulse", true, 30));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(std::string(kBurninBanner) + "  loads         compute+hbm\n\n\n== TEST: di/dt", 0), 0u) << out;
  EXPECT_EQ(out.find("loads", out.find("di/dt")), std::string::npos) << out;
}

TEST(ConsoleCallbacks, ShowLoadZeroLeavesTheBannerAlone) {
  setenv("XK_SHOW_LOAD", "0", 1);
  SuiteCallbacks cb = makeCliSuiteCallbacks(onlyComputeAndHbm(), {});
  testing::internal::CaptureStdout();
  cb.on_start(step("burnin", true, 20));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kBurninBanner);
}

TEST(ConsoleCallbacks, TimedStepsGetABarAndTheSoakItsOwnReport) {
  std::vector<std::string> hooked;
  SuiteCallbacks cb = makeCliSuiteCallbacks(
      TestConfig{}, [&](const std::string& name, const ModuleResult&, const Inventory&) { hooked.push_back(name); });
  EXPECT_EQ(cb.make_progress(step("gemm", false, 0)), nullptr);
  EXPECT_EQ(cb.make_progress(step("gemm", false, 30)), nullptr);
  EXPECT_EQ(cb.make_progress(step("burnin", true, 0)), nullptr);
  EXPECT_NE(cb.make_progress(step("burnin", true, 5)), nullptr);
  EXPECT_NE(cb.make_progress(step("pulse", true, 5)), nullptr);

  const ModuleResult soak = test::stepResult("burnin", {test::cardResult(0, {{"soak_s_sum", 5}})});
  testing::internal::CaptureStdout();
  cb.on_done(step("burnin", true, 5), soak, test::namedCards({"Sim A"}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  ran           5.0 s, 0 iterations\n", 0), 0u) << out;
  EXPECT_TRUE(hooked.empty());
  cb.on_done(step("pulse", true, 5), ModuleResult{}, Inventory{});
  EXPECT_EQ(hooked, std::vector<std::string>{"pulse"});
}

// The pulse's bar is drawn against the length its sweep runs: a scaled machine's sweep of one launch
// a window ends long before the step's planned seconds, a real card's a little before them.
TEST(ConsoleCallbacks, ThePulseBarIsTheLengthTheSweepRuns) {
  struct Case {
    double work_scale;
    int32_t pulse_seconds;
    int32_t bar_s;
  } cases[] = {
      // warm-up, four candidates and four rungs of one 0.35 s launch each: 3.15 s.
      {1e-4, 9, 4},
      // 1.75 s of warm-up, four candidates of 1.05 s, thirteen 2 s rungs: 31.95 s.
      {1.0, 40, 32},
      // seven swept rungs and the flat one: 21.95 s.
      {1.0, 20, 22},
  };
  for (const Case& c : cases) {
    TestConfig config;
    config.work_scale = c.work_scale;
    EXPECT_EQ(pulseBarSeconds(config, c.pulse_seconds), c.bar_s) << c.work_scale << " " << c.pulse_seconds;
  }
}

}  // namespace
}  // namespace xk::cli_suite_callbacks_test
