#include "records/score_readers.h"

#include <gtest/gtest.h>

namespace xk::score_readers_test {
namespace {

using nlohmann::json;

// A run document with one module whose cards hold these metrics objects.
json documentOf(const std::vector<json>& metrics) {
  json per_gpu = json::array();
  for (const json& m : metrics) per_gpu.push_back({{"gpu", per_gpu.size()}, {"metrics", m}});
  return {{"modules", json::array({{{"module", "m"}, {"per_gpu", per_gpu}}})}};
}

ScoreTotals scoreOf(const std::vector<json>& metrics) {
  ScoreTotals totals;
  collectScoreMetrics(documentOf(metrics), totals);
  return totals;
}

SoakHealthFlags soakOf(const json& metrics) {
  SoakHealthFlags flags;
  readSoakHealthFlags(documentOf({metrics}), flags);
  return flags;
}

TEST(ScoreReaders, DocumentsOfAnotherShapeChangeNothing) {
  const json loaded = {{"soak_s_sum", 60}, {"gemm_tflops_best_of_fp16", 80}, {"verify_skipped_flag", 1}};
  for (const json& document :
       {json::array(), json{{"modules", "x"}}, json{{"modules", json::array({1, "x"})}},
        json{{"modules", json::array({{{"per_gpu", json::object()}}})}},
        json{{"modules", json::array({{{"per_gpu", json::array({{{"metrics", json::array({loaded})}}})}}})}}}) {
    ScoreTotals totals;
    collectScoreMetrics(document, totals);
    EXPECT_EQ(totals, ScoreTotals{}) << document;
    SoakHealthFlags flags;
    readSoakHealthFlags(document, flags);
    EXPECT_EQ(flags, SoakHealthFlags{}) << document;
    bool found = false;
    anyPerformanceMetrics(document, found);
    EXPECT_FALSE(found) << document;
  }
}

TEST(ScoreReaders, OnlyObjectsWithLoadEvidenceCount) {
  const json idle = {{"gemm_tflops_best_of_fp16", 120}, {"performance_clean_flag", 0}, {"edge_c_peak", 80}};
  EXPECT_EQ(scoreOf({idle}), ScoreTotals{});
  bool found = false;
  anyPerformanceMetrics(documentOf({idle}), found);
  EXPECT_FALSE(found);

  const json clean = {{"gemm_tflops_best_of_fp16", {{"v", 95}}}, {"performance_clean_flag", 1}};
  anyPerformanceMetrics(documentOf({idle, clean}), found);
  EXPECT_TRUE(found);
  anyPerformanceMetrics(documentOf({idle}), found);
  EXPECT_TRUE(found) << "the flag is never cleared";
  EXPECT_EQ(scoreOf({idle, clean}).gemm_fp16, 95);
}

TEST(ScoreReaders, RunningMaximaInEitherOrder) {
  const json a = {{"performance_clean_flag", 1}, {"gemm_tflops_best_of_fp16", 80}, {"gemm_tops_best_of_int8", 600},
                  {"host_to_device_gbps_median", 25}, {"edge_c_peak", 70}};
  const json b = {{"performance_clean_flag", 1}, {"gemm_tflops_best_of_fp16", 95}, {"gemm_tflops_best_of_fp8", -3},
                  {"vram_read_gbps_best_of", 900}, {"edge_c_peak", 65}};
  for (const auto& order : {std::vector<json>{a, b}, std::vector<json>{b, a}}) {
    ScoreTotals t = scoreOf(order);
    EXPECT_EQ(t.gemm_fp16, 95);
    EXPECT_EQ(t.gemm_int8, 600);
    EXPECT_EQ(t.gemm_fp8, 0);
    EXPECT_EQ(t.bandwidth_gbps, 900);
    EXPECT_EQ(t.edge_c_peak, 70);
  }
}

TEST(ScoreReaders, PowerAsAShareOfTheLimit) {
  const json over = {{"performance_clean_flag", 1}, {"power_w_peak", 300}, {"power_limit_w", 250},
                     {"power_limit_default_w", 230}};
  const json lower = {{"performance_clean_flag", 1}, {"power_w_peak", 100}, {"power_limit_w", 400}};
  const json no_limit = {{"performance_clean_flag", 1}, {"power_w_peak", 900}};
  ScoreTotals t = scoreOf({lower, over, no_limit});
  EXPECT_EQ(t.power_pct, 120);
  EXPECT_EQ(t.power_limit_w, 250);
  EXPECT_EQ(t.power_limit_default_w, 230);

  t = scoreOf({no_limit});
  EXPECT_EQ(t.power_pct, 0);
  EXPECT_EQ(t.power_limit_w, 0);
}

TEST(ScoreReaders, SlowdownMargin) {
  struct Case {
    json metrics;
    double margin;
  };
  for (const Case& c : {Case{{{"slowdown_c", 90}, {"edge_c_peak", 71}}, 19}, Case{{{"slowdown_c", 90}}, 90},
                        Case{{{"edge_c_peak", 71}}, 1e30}, Case{{{"slowdown_c", 0}, {"edge_c_peak", 71}}, 1e30}}) {
    json metrics = c.metrics;
    metrics["performance_clean_flag"] = 1;
    EXPECT_EQ(scoreOf({metrics}).slowdown_margin_c, c.margin) << c.metrics;
  }
}

TEST(ScoreReaders, SoakRateAndFlagsAreReadAsNumbersByTheScore) {
  const json soak = {{"soak_s_sum", 100}, {"hotspot_window_s", 50}, {"heater_fp32_work_tflop", 2000},
                     {"throttled_thermal_flag", true}, {"hotspot_over_throttle_proxy_flag", 1}};
  ScoreTotals t = scoreOf({soak});
  EXPECT_EQ(t.soak_fp32_tflops, 40);
  EXPECT_FALSE(t.thermal_throttle) << "true is not a readable number";
  EXPECT_TRUE(t.junction_proxy);

  SoakHealthFlags f = soakOf(soak);
  EXPECT_TRUE(f.thermal_throttle) << "a value that is not a number counts as set";
  EXPECT_TRUE(f.junction_proxy);
}

TEST(SoakHealthFlags, Verification) {
  struct Case {
    json metrics;
    SoakHealthFlags flags;
  };
  SoakHealthFlags skipped;
  skipped.verify_skipped = true;
  SoakHealthFlags miscompute;
  miscompute.miscompute = true;
  miscompute.failed_threads = 4;
  SoakHealthFlags full;
  full.verified = true;
  SoakHealthFlags partial = full;
  partial.partial_sm = true;
  for (const Case& c : {
           Case{{{"soak_s_sum", 1}, {"verify_skipped_flag", 1}, {"verify_threads_failed_count", 4}}, skipped},
           Case{{{"soak_s_sum", 1}, {"verify_skipped_flag", 0}, {"verify_threads_failed_count", 4}}, miscompute},
           Case{{{"soak_s_sum", 1}, {"compute_unit_total_count", 80}, {"verify_compute_units_covered_count", 80}}, full},
           Case{{{"soak_s_sum", 1}, {"compute_unit_total_count", 80}, {"verify_compute_units_covered_count", 78}},
                partial},
           Case{{{"soak_s_sum", 1}, {"verify_device_wide_flag", 1}}, full},
           Case{{{"verify_device_wide_flag", 1}, {"verify_threads_failed_count", 4}}, SoakHealthFlags{}},
       }) {
    EXPECT_EQ(soakOf(c.metrics), c.flags) << c.metrics;
  }
  SoakHealthFlags summed;
  readSoakHealthFlags(documentOf({{{"soak_s_sum", 1}, {"verify_threads_failed_count", 4}},
                                  {{"soak_s_sum", 1}, {"verify_threads_failed_count", 3}}}),
                      summed);
  EXPECT_EQ(summed.failed_threads, 7);
}

TEST(ScoreTextHelpers, FormatNoteAndStringField) {
  EXPECT_EQ(formatText("%.1f TFLOP/s", 12.25), "12.2 TFLOP/s");
  EXPECT_EQ(formatText("%.0f%% of %s", 120.0, "the limit"), "120% of the limit");
  EXPECT_EQ(formatText("", 1.0), "");

  std::vector<std::string> lines;
  auto plain = addNoteLine(lines, false, "GPU 0");
  auto prefixed = addNoteLine(lines, true, "GPU 1");
  plain("");
  prefixed("throttled");
  EXPECT_EQ(lines, (std::vector<std::string>{"", "GPU 1: throttled"}));

  json o = {{"s", "text"}, {"n", 5}};
  EXPECT_EQ(stringField(o, "s"), "text");
  EXPECT_EQ(stringField(o, "n"), "");
  EXPECT_EQ(stringField(o, "missing"), "");
  EXPECT_EQ(stringField(json("s"), "s"), "");
}

}  // namespace
}  // namespace xk::score_readers_test
