#include "judge/catalogs/fault_class_table.h"

#include <functional>

#include <gtest/gtest.h>

#include "judge/run/fault_explanation.h"

namespace xk::fault_class_table_test {
namespace {
using nlohmann::json;
using Names = std::vector<std::string>;

TEST(FaultClassTable, NothingSetIsAnInventoryRead) {
  const AssessmentSummary s = explainFacts(JudgeFacts{});
  EXPECT_EQ(s.rationale_key, "inventory_only");
  EXPECT_EQ(s.disposition, static_cast<int32_t>(Disposition::inconclusive));
  EXPECT_TRUE(s.outranked.empty());
  EXPECT_EQ(s.confidence, "low");
}

TEST(FaultClassTable, FirstApplyingClassWinsAndLaterOnesAreOutranked) {
  struct Case {
    const char* what;
    std::function<void(JudgeFacts&)> set;
    std::string winner;
    Names outranked;
  };
  const Case cases[] = {
      {"firmware trigger over a memory fault",
       [](JudgeFacts& f) {
         f.rma_eligible = true;
         f.vram_fault = f.fault_seen = true;
         f.verdict = "Fail";
         f.entry_count = 2;
       },
       "rma_firmware", {"vram"}},
      {"a run still measuring outranks its crash",
       [](JudgeFacts& f) {
         f.signals = {"crash", "in_progress"};
         f.stopped_by = "timeout";
         f.entry_count = 1;
       },
       "in_progress", {"crash"}},
      {"a clean warning run",
       [](JudgeFacts& f) {
         f.verdict = "Warning";
         f.entry_count = 2;
         f.entries.measured = f.entries.stage_ran = 2;
       },
       "no_fault", {}},
      {"a clean run with a raised marker",
       [](JudgeFacts& f) {
         f.verdict = "Pass";
         f.entry_count = 2;
         f.entries.measured = f.entries.stage_ran = 2;
         f.not_certifiable = "the power reading could not be trusted";
       },
       "not_certifiable", {}},
      {"a failed run nothing explains",
       [](JudgeFacts& f) {
         f.verdict = "Fail";
         f.fault_seen = true;
         f.entry_count = 3;
       },
       "unclear", {}},
      {"a failed run with no entries is an inventory read",
       [](JudgeFacts& f) {
         f.verdict = "Fail";
         f.fault_seen = true;
       },
       "inventory_only", {}},
      {"throttling alone is no thermal fault",
       [](JudgeFacts& f) {
         f.throttled_gpus = {0};
         f.entry_count = 1;
         f.verdict = "Pass";
         f.entries.measured = f.entries.stage_ran = 1;
       },
       "no_fault", {}},
      {"throttling beside a wrong answer",
       [](JudgeFacts& f) {
         f.throttled_failing_gpus = {0};
         f.fault_seen = true;
         f.entry_count = 1;
         f.xid_critical_peak = 2;
       },
       "thermal_throttle", {"xid_under_load"}},
      {"measured by steps that check nothing, and one that could not run",
       [](JudgeFacts& f) {
         f.verdict = "Inconclusive";
         f.entry_count = 3;
         f.entries.measured = 2;
         f.unmeasured.push_back({"gemm", 0, "no kernel image", false, "cuda_error"});
       },
       "could_not_run", {"capability_only"}},
      {"only a lifetime record of retrains",
       [](JudgeFacts& f) {
         f.lifetime_only_gpus = {2};
         f.retrain_peak = 0;
       },
       "fabric_history", {"inventory_only"}},
  };
  for (const Case& c : cases) {
    JudgeFacts f;
    c.set(f);
    const AssessmentSummary s = explainFacts(f);
    EXPECT_EQ(s.rationale_key, c.winner) << c.what;
    EXPECT_EQ(s.outranked, c.outranked) << c.what;
  }
}

TEST(FaultClassTable, CardAndStepLists) {
  EXPECT_EQ(cardListText({}), "");
  EXPECT_EQ(cardListText({2}), "GPU 2");
  EXPECT_EQ(cardListText({0, 3}), "GPU 0 and GPU 3");
  EXPECT_EQ(cardListText({0, 1, 5}), "GPU 0, GPU 1 and GPU 5");
  EXPECT_EQ(cardListText({-1}), "a card the artifact does not number");
  EXPECT_EQ(cardListText({4, -1}), "GPU 4 and a card the artifact does not number");
  EXPECT_EQ(stepListText({"perf", "bandwidth", "interconnect"}), "perf, bandwidth and interconnect");
  EXPECT_EQ(stepListText({}), "");
}

TEST(FaultClassTable, FieldDiagnosticOfTheVendor) {
  struct Case {
    json document;
    const char* tool;
  };
  const Case cases[] = {
      {{{"host", {{"vendor", "AMD"}}}, {"gpus", {{{"model", "NVIDIA GeForce RTX 4090"}}}}}, "AMD's field diagnostics"},
      {{{"host", {{"vendor", "NVIDIA"}}}, {"gpus", {{{"model", "NVIDIA GeForce RTX 4090"}}}}},
       "the NVIDIA Field Diagnostic"},
      {{{"host", {{"vendor", "UNKNOWN"}}}, {"gpus", {{{"model", "Card"}, {"arch", "RDNA3"}}}}}, "AMD's field diagnostics"},
      {{{"host", {{"vendor", "UNKNOWN"}}}, {"gpus", {{{"model", 7}, {"sm", "Tesla T4"}}}}}, "the NVIDIA Field Diagnostic"},
      {{{"host", {{"vendor", "APPLE"}}}, {"gpus", json::array()}}, "the manufacturer's field diagnostic"},
      {json::object(), "the manufacturer's field diagnostic"},
  };
  for (const Case& c : cases) EXPECT_EQ(fieldDiagnosticTool(readRunView(c.document)), c.tool) << c.document.dump();
}

}  // namespace
}  // namespace xk::fault_class_table_test
