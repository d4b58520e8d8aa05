/*
 * Feeds small run documents through explainRun and explainEachClass and checks the judgement that
 * comes out. explainRun gives one summary for the whole run, while explainEachClass takes the view
 * made by readRunView and returns class names paired with their own summaries. The two document
 * builders supply a decided case and an undecided one, because operator labels may change just the
 * latter.
 */
#include "judge/run/fault_explanation.h"

#include <gtest/gtest.h>

namespace xk::fault_explanation_test {
namespace {
using nlohmann::json;

constexpr int32_t kInconclusive = static_cast<int32_t>(Disposition::inconclusive);

// A run whose only fact is a cold memory fault: the vram class, repairable.
json memoryFault(json labels) {
  // The entry both fails and reports tested bytes, so it is a measured memory fault and the
  // judgement is decided.
  return {{"run", {{"verdict", "Fail"}, {"fault_label", {{"fault_classes", std::move(labels)}}}}},
          {"modules",
           {{{"module", "vram-cold"}, {"stage", "performance"},
             {"per_gpu", {{{"gpu_index", 0}, {"status", "Fail"}, {"metrics", {{"vram_tested_bytes_sum", 1e9}}}}}}}}}};
}

// A run whose worst step hit a critical Xid with a memory stall: undecided, with a vram_cell candidate.
json xidRun(json labels) {
  return {{"run", {{"verdict", "Warning"}, {"fault_label", {{"fault_classes", std::move(labels)}}}}},
          {"modules",
           {{{"module", "burnin"}, {"stage", "stress"},
             {"per_gpu", {{{"gpu_index", 0}, {"status", "Warning"},
                           {"metrics", {{"xid_critical_count_peak", 1}, {"soak_stall_fault_xid_code", 48}}}}}}}}}};
}

TEST(FaultExplanation, NotARun) {
  // A top level that is an array must still give a filled-in summary with low confidence, and no
  // per-class explanation.
  const AssessmentSummary s = explainRun(json::array());
  EXPECT_EQ(s.disposition, kInconclusive);
  EXPECT_EQ(s.rationale_key, "not_a_run");
  EXPECT_EQ(s.rationale, "run.json is not a valid object");
  EXPECT_EQ(s.confidence, "low");
  EXPECT_TRUE(s.candidates.empty());
  EXPECT_TRUE(explainEachClass(readRunView(json::array())).empty());
}

TEST(FaultExplanation, OperatorLabelsJoinOnlyAnUndecidedJudgement) {
  struct Case {
    const char* what;
    json document;
    std::vector<std::pair<std::string, std::string>> candidates;
    std::string rationale_tail;
  };
  const std::string stall = "Xid 48 (a memory ECC fault) was reported in the same stress window as a load stall";
  // In the undecided run a label either adds "operator tag" to the basis of a candidate that
  // exists or becomes a new candidate. Giving fan twice makes one candidate whose basis holds the
  // tag twice, while the rationale lists both labels. The number 7 is no text, so it leaves
  // neither a candidate nor a suffix.
  const Case cases[] = {
      {"a matching label marks its candidate, a new one joins", xidRun({"vram_cell", "fan"}),
       {{"vram_cell", stall + "; operator tag"}, {"fan", "operator tag"}}, " (operator-tagged: vram_cell, fan)"},
      {"the same label twice", xidRun({"fan", "fan"}),
       {{"vram_cell", stall}, {"fan", "operator tag; operator tag"}}, " (operator-tagged: fan, fan)"},
      {"labels that are no texts are skipped", xidRun({7}), {{"vram_cell", stall}}, "with this report."},
      {"a decided judgement ignores the labels", memoryFault({"fan"}), {}, "before desoldering."},
  };
  for (const Case& c : cases) {
    const AssessmentSummary s = explainRun(c.document);
    std::vector<std::pair<std::string, std::string>> got;
    for (const FaultCandidate& k : s.candidates) got.emplace_back(k.fault_class, k.basis);
    EXPECT_EQ(got, c.candidates) << c.what;
    // Guards the next line: with a shorter rationale the unsigned subtraction would wrap around
    // and substr would throw.
    ASSERT_GE(s.rationale.size(), c.rationale_tail.size()) << c.what;
    EXPECT_EQ(s.rationale.substr(s.rationale.size() - c.rationale_tail.size()), c.rationale_tail) << c.what;
  }
}

TEST(FaultExplanation, EveryApplyingClassWithItsOwnExplanation) {
  json run = memoryFault(json::array());
  // The RMA status adds a second class to the memory fault. rma_firmware comes first and wins in
  // explainRun, which then lists vram as outranked; in the per-class list vram is explained on its
  // own, so its outranked stays empty.
  run["gpus"] = {{{"index", 0}, {"rma", {{"status", "rma_eligible"}}}}};
  const auto classes = explainEachClass(readRunView(run));
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].first, "rma_firmware");
  EXPECT_EQ(classes[1].first, "vram");
  EXPECT_EQ(classes[1].second.rationale_key, "vram");
  EXPECT_EQ(classes[1].second.components, (std::vector<std::string>{"vram_channel", "vram_cell"}));
  EXPECT_TRUE(classes[1].second.outranked.empty());
  EXPECT_EQ(explainRun(run).outranked, std::vector<std::string>{"vram"});

  // A Fail verdict whose one per-card entry is a bare number fits no specific class, so the list
  // holds "unclear" instead of being empty.
  const auto unclear = explainEachClass(readRunView(json{{"run", {{"verdict", "Fail"}}}, {"modules", {{{"per_gpu", {1}}}}}}));
  ASSERT_EQ(unclear.size(), 1u);
  EXPECT_EQ(unclear[0].first, "unclear");
  EXPECT_EQ(unclear[0].second.confidence, "low");
}

}  // namespace
}  // namespace xk::fault_explanation_test
