#include "judge/run/run_signals.h"

#include <gtest/gtest.h>

namespace xk::run_signals_test {
namespace {
using nlohmann::json;
using Signals = std::set<std::string>;

json entry(const std::string& status, json metrics = json::object(), json failure = nullptr) {
  return {{"status", status}, {"metrics", std::move(metrics)}, {"failure", std::move(failure)}};
}
json module(const std::string& name, const std::string& stage, std::vector<json> entries) {
  return {{"module", name}, {"stage", stage}, {"per_gpu", entries}};
}
json doc(std::vector<json> modules, json run = json::object()) { return {{"run", run}, {"modules", modules}}; }

TEST(RunSignals, HotAndColdComputeFailures) {
  const json hot = module("gemm", "stress", {entry("Fail", {{"gemm_exact_mismatches_count", 3}})});
  const json cold_pass = module("sm-check", "performance", {entry("Pass")});
  const json cold_fail = module("sm-check", "performance", {entry("Fail", {{"verify_threads_failed_count", 1}})});
  EXPECT_EQ(collectSignals(doc({hot, cold_pass})), (Signals{"miscompute", "thermal_dependent"}));
  EXPECT_EQ(collectSignals(doc({hot})), (Signals{"hot_fail_untested_cold", "miscompute"}));
  EXPECT_EQ(collectSignals(doc({hot, cold_pass, cold_fail})), (Signals{"miscompute"}));
  // A burn-in without a stage counts as loaded.
  EXPECT_EQ(collectSignals(doc({module("burnin", "", {entry("Pass", {{"verify_threads_failed_count", 1}})})})),
            (Signals{"hot_fail_untested_cold", "miscompute"}));
}

TEST(RunSignals, VramMarginal) {
  const json hot = module("vram", "stress", {entry("Pass", {{"soak_vram_mismatches_count", 2}})});
  EXPECT_EQ(collectSignals(doc({hot})), Signals{});
  EXPECT_EQ(collectSignals(doc({hot, module("vram", "performance", {entry("Pass")})})), Signals{"vram_marginal"});
}

TEST(RunSignals, FailureKindsDecideMiscompute) {
  const json timeout = {{"kind", "timeout"}, {"context", "x"}};
  const json other = {{"kind", "inconclusive"}, {"context", "x"}};
  EXPECT_FALSE(showsMiscompute(entry("Fail", json::object(), timeout), "gemm"));
  EXPECT_TRUE(showsMiscompute(entry("Fail", json::object(), other), "gemm"));
  EXPECT_FALSE(showsMiscompute(entry("Fail", json::object(), other), "codec"));
  EXPECT_TRUE(failedOnResults(entry("Fail", json::object(), other), "codec"));
  EXPECT_FALSE(showsMiscompute(json("Fail"), "gemm"));
}

TEST(RunSignals, DriverResetStatedOrInferred) {
  const json dead = module("gemm", "stress", {entry("Inconclusive", json::object(),
                                                    {{"kind", "driver_error"}, {"context", "Kernel DID NOT EXECUTE"}})});
  const json failed = module("vram", "stress", {entry("Fail")});
  EXPECT_TRUE(collectSignals(doc({dead, failed}, {{"driver_reset_detected", false}})).count("driver_reset"));
  EXPECT_FALSE(collectSignals(doc({dead})).count("driver_reset"));
  const json dead_and_failed = module("gemm", "stress", {entry("Fail", json::object(),
                                                               {{"kind", "driver_error"}, {"context", "dead context"}})});
  EXPECT_FALSE(collectSignals(doc({dead_and_failed})).count("driver_reset"));
  EXPECT_TRUE(collectSignals(doc({}, {{"driver_reset_detected", true}})).count("driver_reset"));
  EXPECT_FALSE(collectSignals(doc({}, {{"driver_reset_detected", 1}})).count("driver_reset"));
}

TEST(RunSignals, RunStateAndOtherWords) {
  EXPECT_EQ(collectSignals(doc({}, {{"partial", {{"in_progress", true}, {"incomplete", true}}}})),
            Signals{"in_progress"});
  EXPECT_EQ(collectSignals(doc({}, {{"partial", {{"incomplete", true}}}})), Signals{"crash"});
  EXPECT_EQ(collectSignals(doc({module("burnin", "stress",
                                       {entry("Pass", {{"xid_critical_count_peak", 1},
                                                       {"throttled_thermal_flag", {{"v", 1}}},
                                                       {"vrm_marginal_flag", 1}})})})),
            (Signals{"thermal_throttle", "vrm_marginal_flag", "xid_critical"}));
  EXPECT_EQ(collectSignals(json::array()), Signals{});
  EXPECT_EQ(collectSignals(json{{"modules", "x"}, {"run", 3}}), Signals{});
}

TEST(RunSignals, MetricsWrittenAsTextReadAsTheirNumber) {
  const json cold_pass = module("sm-check", "performance", {entry("Pass")});
  const json as_number = module("gemm", "stress", {entry("Pass", {{"gemm_exact_mismatches_count", 3}})});
  const json as_text = module("gemm", "stress", {entry("Pass", {{"gemm_exact_mismatches_count", "3"}})});
  EXPECT_EQ(collectSignals(doc({as_text, cold_pass})), collectSignals(doc({as_number, cold_pass})));
  EXPECT_EQ(collectSignals(doc({as_text, cold_pass})), (Signals{"miscompute", "thermal_dependent"}));
}

}  // namespace
}  // namespace xk::run_signals_test
