#include "judge/run/run_state_headlines.h"

#include <gtest/gtest.h>

#include "judge/run/fault_class_builders.h"

namespace xk::run_state_headlines_test {
namespace {
using nlohmann::json;

ExecutionFailure failure(const char* step, int32_t gpu, const char* reason) {
  return ExecutionFailure{step, gpu, reason, false, "cuda_error"};
}

TEST(RunStateHeadlines, UnmeasuredStepsGroupedByCardAndReason) {
  struct Case {
    std::vector<ExecutionFailure> unmeasured;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{failure("gemm", 0, "R"), failure("perf", 0, "R")}, "gemm and perf on GPU 0 (R)"},
      {{failure("gemm", 0, "R"), failure("vram", 1, "R"), failure("perf", 0, "R"), failure("burnin", -1, "")},
       "gemm and perf on GPU 0 (R); vram on GPU 1 (R); burnin"},
      {{failure("a", 0, "x"), failure("b", 1, "x"), failure("c", 2, "x"), failure("d", 3, "x"), failure("e", 4, "x"),
        failure("f", 4, "x")},
       "a on GPU 0 (x); b on GPU 1 (x); c on GPU 2 (x); and 3 more step(s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(unmeasuredStepsText(c.unmeasured), c.text);
}

TEST(RunStateHeadlines, CapabilityRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    int32_t checked, verify_skipped;
    std::vector<int32_t> unchecked;
    std::string piece;
  };
  const Case cases[] = {
      {"one step", {"perf"}, 0, 0, {}, "it ran perf, which measures speed, throughput, power or links. That"},
      {"two steps with the collective", {"perf", "nccl"}, 0, 0, {},
       "it ran perf and nccl, which measure speed, throughput, power or links -- the collective does compare"},
      {"no steps", {}, 0, 0, {}, "it ran , which measure speed"},
      {"check switched off", {"nccl"}, 0, 1, {}, "this was a CAPABILITY run"},
      {"some cards unchecked", {"gemm", "perf"}, 2, 0, {1, 3},
       "no correctness check measured GPU 1 and GPU 3: what this run measured on those cards was"},
      {"one card unchecked", {"gemm", "perf"}, 1, 0, {1}, "That is not a health check of that card and"},
  };
  for (const Case& c : cases) {
    JudgeFacts f;
    f.entries.modules = c.steps;
    f.entries.measured = 2;
    f.entries.stage_ran = c.checked;
    f.entries.verify_skipped = c.verify_skipped;
    f.entries.unstaged_gpus = c.unchecked;
    AssessmentSummary s;
    explainCapabilityOnly(f, s);
    EXPECT_NE(s.rationale.find(c.piece), std::string::npos) << c.what << ": " << s.rationale;
    EXPECT_EQ(s.confidence, "low");
  }
}

TEST(RunStateHeadlines, RunStateTexts) {
  const json amd = {{"host", {{"vendor", "AMD"}}}, {"gpus", {1, 2}}};
  const RunView amd_read = readRunView(amd);
  JudgeFacts f;
  f.run = &amd_read;
  AssessmentSummary s;
  explainUnclear(f, s);
  EXPECT_EQ(s.rationale, "fault evidence is unclear or conflicting -- escalate to AMD's field diagnostics.");

  explainInventoryOnly(f, s);
  EXPECT_NE(s.rationale.find("this document is an INVENTORY READ, not a test: 2 GPU(s) enumerated"), std::string::npos);
  f.run = nullptr;
  f.entry_count = 3;
  explainInventoryOnly(f, s);
  EXPECT_NE(s.rationale.find("INVENTORY READ -- 0 GPU(s) enumerated"), std::string::npos);

  AssessmentSummary clean;
  explainNoFault(f, clean);
  EXPECT_EQ(clean.disposition, static_cast<int32_t>(Disposition::no_fault));
  EXPECT_EQ(clean.confidence, "");

  f.not_certifiable = "the power reading could not be trusted";
  AssessmentSummary marker;
  explainNotCertifiable(f, marker);
  EXPECT_EQ(marker.rationale,
            "no fault was found, but this run could not certify the card: the power reading could not be trusted. "
            "Treat it as untested on that axis, not as a clean bill of health.");
  EXPECT_EQ(marker.not_certifiable, f.not_certifiable);
  EXPECT_EQ(marker.not_certifiable_code, "");
}

TEST(RunStateHeadlines, CrashKeepsTheCandidatesOfAnSoc) {
  const json stopped = {{"run", {{"partial", {{"workers", {{{"detail", "vram-cold ran past its allowance"}}}}}}}}};
  const RunView stopped_read = readRunView(stopped);
  JudgeFacts f;
  f.run = &stopped_read;
  f.signals = {"crash"};
  AssessmentSummary s;
  s.stopped_by = "timeout";
  s.candidates.push_back({"fan", "operator"});
  explainCrash(f, s);
  EXPECT_EQ(s.rationale.rfind("a test process did not finish within its time budget", 0), 0u);
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0].fault_class, "vram_channel");
  f.soc_only = true;
  AssessmentSummary soc;
  soc.candidates.push_back({"fan", "operator"});
  explainCrash(f, soc);
  ASSERT_EQ(soc.candidates.size(), 1u);
  EXPECT_EQ(soc.candidates[0].fault_class, "fan");
  EXPECT_EQ(soc.rationale, "the run did not finish -- re-run; escalate to vendor diagnostics if it recurs.");
}

TEST(RunStateHeadlines, NotCertifiableCodeIsTheFirstRaisedRowInTableOrder) {
  const json d = {{"modules",
                   {{{"module", "burnin"},
                     {"per_gpu", {{{"gpu_index", 0}, {"metrics", {{"power_collapse_flag", 1}}}},
                                  {{"gpu_index", 1}, {"metrics", {{"vram_undertested_flag", 1}}}}}}}}}};
  EXPECT_EQ(notCertifiableCode(d), "vram_undertested_flag");
  EXPECT_EQ(notCertifiableCode(json::object()), "");
}

}  // namespace
}  // namespace xk::run_state_headlines_test
