#include "modules/module_queries.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace xk::module_queries_test {
namespace {
using nlohmann::json;

GpuModuleResult card(int gpu, Status status, std::optional<FailureKind> kind = std::nullopt,
                     const std::string& text = "", std::map<std::string, Measurement> metrics = {}) {
  GpuModuleResult r;
  r.gpu_index = gpu;
  r.status = status;
  r.metrics = std::move(metrics);
  if (kind) r.failure = Error{*kind, text};
  return r;
}

ModuleResult module(const std::string& name, Status status, std::vector<GpuModuleResult> cards = {}) {
  ModuleResult m;
  m.module = name;
  m.status = status;
  m.per_gpu = std::move(cards);
  return m;
}

TEST(RunQueries, WorstModuleStatusByRunOrder) {
  const ModuleResult pass = module("a", Status::Pass);
  const ModuleResult plain = module("b", Status::Inconclusive, {card(0, Status::Inconclusive)});
  const ModuleResult crashed = module("c", Status::Inconclusive, {card(0, Status::Inconclusive, FailureKind::crashed)});
  const ModuleResult timed_out = module("d", Status::Inconclusive, {card(0, Status::Inconclusive, FailureKind::timeout)});
  const ModuleResult warning = module("e", Status::Warning);
  const ModuleResult warning_reset =
      module("f", Status::Warning, {card(0, Status::Warning, FailureKind::driver_error)});
  const ModuleResult fail = module("g", Status::Fail);
  const ModuleResult odd = module("h", static_cast<Status>(5));
  const struct {
    std::vector<ModuleResult> modules;
    Status worst;
  } cases[] = {
      {{}, Status::Inconclusive},
      {{pass, plain}, Status::Pass},
      {{pass, crashed}, Status::Inconclusive},
      {{warning, timed_out}, Status::Inconclusive},
      {{warning, fail}, Status::Fail},
      {{warning, pass}, Status::Warning},
      {{pass, warning_reset}, Status::Inconclusive},
      {{odd}, Status::Inconclusive},
      {{pass, odd}, Status::Pass},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(worstModuleStatus(cases[i].modules), cases[i].worst) << i;
  EXPECT_EQ(runOrderRank(warning_reset), 3);
  EXPECT_EQ(runOrderRank(odd), 0);
}

TEST(RunQueries, FailOrInconclusive) {
  EXPECT_EQ(failOrInconclusive(Status::Fail), Status::Fail);
  EXPECT_EQ(failOrInconclusive(Status::Warning), Status::Inconclusive);
  EXPECT_EQ(failOrInconclusive(Status::Pass), Status::Inconclusive);
}

TEST(RunQueries, HasMeasurement) {
  EXPECT_TRUE(hasMeasurement(card(0, Status::Inconclusive, FailureKind::crashed, "", {{"x", Measurement(1)}})));
  EXPECT_FALSE(hasMeasurement(card(0, Status::Fail, FailureKind::crashed)));
  EXPECT_TRUE(hasMeasurement(card(0, Status::Warning)));
  EXPECT_FALSE(hasMeasurement(card(0, Status::Inconclusive)));
  EXPECT_TRUE(hasMeasurement(card(0, Status::Fail, FailureKind::unsupported)));
}

TEST(RunQueries, Summaries) {
  const std::vector<ModuleResult> modules = {
      module("gemm", Status::Pass, {card(1, Status::Pass, std::nullopt, "", {{"verify_skipped_flag", Measurement(1)}}),
                                    card(0, Status::Inconclusive)}),
      module("vram", Status::Pass, {card(1, Status::Pass)}),
      module("perf", Status::Pass, {card(3, Status::Pass), card(1, Status::Pass)}),  // cannot tell whether it ran
  };
  const GpuEntrySummary s = summarizeGpuResults(modules);
  EXPECT_EQ(s.measured, 4);
  EXPECT_EQ(s.verify_skipped, 1);
  EXPECT_EQ(s.stage_ran, 2);
  EXPECT_EQ(s.modules, (std::vector<std::string>{"gemm", "vram", "perf"}));
  EXPECT_EQ(s.unstaged_gpus, std::vector<int32_t>{3});

  const json only_inconclusive = {{{"module", "gemm"}, {"per_gpu", {{{"gpu_index", 0}, {"status", "Inconclusive"}}}}}};
  const GpuEntrySummary empty = summarizeGpuEntries(only_inconclusive);
  EXPECT_EQ(empty.measured, 0);
  EXPECT_EQ(empty.stage_ran, 0);
  EXPECT_TRUE(empty.modules.empty());
  EXPECT_TRUE(empty.unstaged_gpus.empty());
}

TEST(RunQueries, ExecutionFailures) {
  const std::vector<ModuleResult> modules = {
      module("gemm", Status::Fail, {card(0, Status::Fail, FailureKind::timeout, "t")}),
      module("vram", Status::Inconclusive,
             {card(0, Status::Pass), card(1, Status::Inconclusive, FailureKind::crashed, "boom",
                                          {{"vram_undertested_flag", Measurement(1)}}),
              card(2, Status::Inconclusive, FailureKind::unsupported, "no")}),
  };
  const auto failures = listExecutionFailures(modules);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].module, "vram");
  EXPECT_EQ(failures[0].gpu, 1);
  EXPECT_EQ(failures[0].context, "boom");
  EXPECT_TRUE(failures[0].vram_undertested);
  EXPECT_EQ(failures[0].kind, "crashed");

  // Stored: a failed card without a measurement reads Inconclusive, so its module is listed.
  const json stored = {{{"module", "gemm"},
                        {"per_gpu", {{{"gpu_index", 0}, {"status", "Fail"},
                                      {"failure", {{"kind", "timeout"}, {"context", "slow"}}}}}}}};
  ASSERT_EQ(executionFailures(stored).size(), 1u);
  EXPECT_EQ(executionFailures(stored)[0].kind, "timeout");
}

TEST(RunQueries, DeviceLostAndDriverReset) {
  const std::string text = "cudaMemcpy failed: an illegal memory access was encountered";
  const std::vector<ModuleResult> lost = {module("gemm", Status::Pass, {card(0, Status::Pass)}),
                                          module("vram", Status::Fail, {card(2, Status::Fail, FailureKind::cuda_error, text)})};
  const DeviceLostFailure found = findDeviceLostFailure(lost);
  EXPECT_EQ(found.gpu, 2);
  EXPECT_EQ(found.text, "vram: " + text);
  const DeviceLostFailure none =
      findDeviceLostFailure({module("vram", Status::Fail, {card(2, Status::Fail, FailureKind::driver_error, text)})});
  EXPECT_EQ(none.gpu, -1);
  EXPECT_EQ(none.text, "");

  const std::vector<ModuleResult> reset = {
      module("gemm", Status::Pass, {card(0, Status::Pass)}),
      module("sm-check", Status::Inconclusive,
             {card(0, Status::Inconclusive, FailureKind::driver_error, "note: driver reset mid-run")}),
      module("vram", Status::Inconclusive,
             {card(1, Status::Inconclusive, FailureKind::driver_error, "driver reset mid-run: dead context")}),
  };
  const DriverResetFailure r = findDriverResetFailure(reset);
  EXPECT_EQ(r.gpu, 1);
  EXPECT_EQ(r.previous_module, "sm-check");
  EXPECT_EQ(r.module, "vram");
  EXPECT_EQ(r.text, "driver reset mid-run: dead context");
  EXPECT_EQ(findDriverResetFailure({}).gpu, -1);
}

TEST(RunQueries, MetricFlagRaised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* flag;
    const char* companion;
    bool present;
    double value;
    bool companion_present;
    bool raised;
  } cases[] = {
      {"vram_undertested_flag", "", true, 0.5, false, true},
      {"vram_undertested_flag", "", true, -3, false, false},
      {"vram_undertested_flag", "", true, nan, false, false},
      {"telemetry_sane_flag", "", true, 0, false, true},
      {"telemetry_sane_flag", "", true, 1, false, false},
      {"telemetry_sane_flag", "", false, 0, false, false},
      {"soak_exact_incomplete_flag", "soak_exact_class_sm_code", false, 0, true, true},
      {"soak_exact_incomplete_flag", "soak_exact_class_sm_code", false, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metricFlagRaised(c.flag, c.companion, c.present, c.value, c.companion_present), c.raised)
        << c.flag << " " << c.value;
  }
}

}  // namespace
}  // namespace xk::module_queries_test
