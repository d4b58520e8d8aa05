#include "report/analyze_report.h"

#include <gtest/gtest.h>

namespace xk::analyze_report_test {
namespace {

using nlohmann::json;

// A one-card run of a card of the model with an FP16 peak rate; `gpu` members go to its gpus entry.
json oneCardRun(const json& gpu, double tflops, const std::string& version = "1.0", const json& run = json::object()) {
  json card = {{"index", 0}, {"model", "RTX 4090"}};
  if (gpu.is_object()) card.update(gpu);
  json r = {{"profile", "diagnostic"}};
  r.update(run);
  return {{"host", {{"os", "linux"}}},
          {"tool", {{"version", version}}},
          {"run", r},
          {"gpus", json::array({card})},
          {"modules", json::array({{{"module", "perf"},
                                    {"per_gpu", json::array({{{"gpu_index", 0},
                                                              {"metrics", {{"gemm_tflops_best_of_fp16", tflops},
                                                                           {"power_w_mean", 300}}}}})}}})}};
}

std::vector<std::string> texts(const std::vector<json>& documents) {
  std::vector<std::string> out;
  for (const json& d : documents) out.push_back(d.dump());
  return out;
}

std::string reportOf(const AnalyzeResult& result, int* printed) { return formatAnalyzeReport(result, printed); }

TEST(Analyze, AUnitFarFromItsPeersIsPrinted) {
  const AnalyzeResult r = analyzeRuns(texts({oneCardRun({{"uuid", "GPU-a"}}, 100), oneCardRun({{"uuid", "GPU-b"}}, 100),
                                             oneCardRun({{"uuid", "GPU-c"}}, 100), oneCardRun({{"uuid", "GPU-d"}}, 120)}));
  EXPECT_EQ(r.runs, 4);
  EXPECT_EQ(r.gpu_rows, 4);
  ASSERT_EQ(r.groups.size(), 1u);  // power_w_mean is no fleet metric
  int printed = 0;
  EXPECT_EQ(reportOf(r, &printed),
            "\n== analyze (cross-fleet outliers over 4 run.json, 4 GPU rows)\n\n"
            "[linux/RTX 4090] perf.gemm_tflops_best_of_fp16 (version 1.0, profile diagnostic) : median 100, "
            "robust_sigma 0, 4 unit(s)\n"
            "    OUTLIER  unit GPU-d  value 120  (+20.0% vs median, most units share one value)\n"
            "\nSummary: 1 outlier(s) across 1 comparable group(s) -- the cards disagree there; this is not a card "
            "verdict\n");
  EXPECT_EQ(printed, 1);
}

TEST(Analyze, UnderFifteenPercentTheFlagIsCleared) {
  const AnalyzeResult r = analyzeRuns(texts({oneCardRun({{"uuid", "GPU-a"}}, 100), oneCardRun({{"uuid", "GPU-b"}}, 100),
                                             oneCardRun({{"uuid", "GPU-c"}}, 100), oneCardRun({{"uuid", "GPU-d"}}, 112)}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].stats.outliers, 0);
  int printed = -1;
  EXPECT_EQ(reportOf(r, &printed),
            "\n== analyze (cross-fleet outliers over 4 run.json, 4 GPU rows)\n\n"
            "No outliers across 1 comparable (model, version, profile, metric) group(s).\n"
            "\nSummary: no disagreement between the cards found across 1 comparable group(s) -- this is not a card "
            "verdict\n");
  EXPECT_EQ(printed, 0);
}

TEST(Analyze, UnitsGroupsAndWhatIsLeftOut) {
  json injected = oneCardRun({{"uuid", "GPU-x"}}, 500);
  injected["modules"][0]["per_gpu"][0]["metrics"]["bandwidth_copy_injected_flag"] = 1;
  json two_cards = oneCardRun({}, 100, "1.0", {{"run_id", "run-7"}});
  two_cards["gpus"].push_back({{"index", 1}, {"model", "RTX 4090"}});
  two_cards["modules"][0]["per_gpu"].push_back({{"gpu_index", 1}, {"metrics", {{"gemm_tflops_best_of_fp16", 102}}}});
  const AnalyzeResult r = analyzeRuns(texts({
      oneCardRun({{"uuid", "GPU-a"}}, 100), oneCardRun({{"uuid", "GPU-a"}}, 110),  // one unit, median 105
      oneCardRun({{"serial", "S-1"}}, 104), oneCardRun({}, 90, "1.0", {{"run_label", "bench-3"}}), two_cards,
      injected, oneCardRun({{"uuid", "GPU-b"}}, 100, "2.0"),  // another version: a group of its own
      oneCardRun({{"uuid", "GPU-c"}}, 100, "1.0", {{"profile", "stress"}, {"soak_override_s", {{"v", 599.6}}}}),
      json::array(), json{{"gpus", json::array()}}}));
  EXPECT_EQ(r.runs, 8);
  EXPECT_EQ(r.gpu_rows, 9);
  EXPECT_EQ(r.left_out, 1);
  ASSERT_EQ(r.groups.size(), 1u);  // the other versions and profiles have fewer than 3 units
  std::vector<std::pair<std::string, double>> units;
  for (const OutlierRow& row : r.groups[0].stats.rows) units.emplace_back(row.id, row.value);
  EXPECT_EQ(units, (std::vector<std::pair<std::string, double>>{
                       {"GPU-a", 105}, {"S-1", 104}, {"bench-3", 90}, {"run-7/GPU 0", 100}, {"run-7/GPU 1", 102}}));
  EXPECT_EQ(reportOf(r, nullptr)
                .rfind("\n== analyze (cross-fleet outliers over 8 run.json, 9 GPU rows)\n\nLeft out: 1 row(s) that ran "
                       "with a test error switched on -- they say nothing about the card.\n\nNo outliers across 1 comp",
                       0),
            0u);
}

TEST(Analyze, TheProfileOfASoakOverrideAndNothingComparable) {
  const AnalyzeResult r = analyzeRuns(texts({oneCardRun({{"uuid", "a"}}, 100, "", {{"profile", "stress"}, {"soak_override_s", 600}}),
                                             oneCardRun({{"uuid", "b"}}, 100, "", {{"profile", "stress"}, {"soak_override_s", 600}}),
                                             oneCardRun({{"uuid", "c"}}, 1000, "", {{"profile", "stress"}, {"soak_override_s", 600}}),
                                             oneCardRun({{"uuid", "d"}}, 100, "", {{"profile", "stress"}, {"soak_override_s", 600}})}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].profile, "stress --soak 600");
  EXPECT_NE(reportOf(r, nullptr).find("(version unknown, profile stress --soak 600)"), std::string::npos);
  EXPECT_EQ(reportOf(analyzeRuns(texts({oneCardRun({{"uuid", "a"}}, 1)})), nullptr),
            "\n== analyze (cross-fleet outliers over 1 run.json, 1 GPU rows)\n\nSummary: nothing here could be compared "
            "-- no (model, version, profile, metric) group has three distinct units (a card with no id of its own "
            "counts by its run label on a run of one card, by its run and its place in it on a run of several). This is "
            "not a card verdict.\n");
}

}  // namespace
}  // namespace xk::analyze_report_test
