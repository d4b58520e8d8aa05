#include "judge/card/finding.h"

#include <limits>

#include <gtest/gtest.h>

namespace xk::finding_test {
namespace {

using nlohmann::json;

TEST(Finding, TheFirstFindingOfAnIdentityStaysWhole) {
  const json entry_a = {{"gpu_index", 0}};
  const json entry_b = {{"gpu_index", 0}};  // equal content, another entry
  CardFindings card;
  Finding first = makeFinding("noexec", "incomplete", "tool", "route:noexec");
  first.args = {{"n", 1}};
  Finding second = makeFinding("noexec", "fault", "bench", "route:other");
  second.args = {{"n", 2}};
  addFinding(card, first);
  addFinding(card, second);
  ASSERT_EQ(card.findings.size(), 1u);
  EXPECT_EQ(card.findings[0].reason_class, "tool");
  EXPECT_EQ(card.findings[0].args, (json{{"n", 1}}));
  addFinding(card, withModuleAndStage(second, &entry_a, "vram", "stress"));
  addFinding(card, withModuleAndStage(second, &entry_b, "vram", "stress"));
  addFinding(card, withModuleAndStage(first, &entry_a, "gemm", ""));
  EXPECT_EQ(card.findings.size(), 3u);
  addObservation(card, first);
  addObservation(card, first);
  EXPECT_EQ(card.observations.size(), 1u);
}

TEST(Finding, JsonFormWritesOnlyWhatIsSet) {
  EXPECT_EQ(findingToJson(makeFinding("unclear", "incomplete", "", "")),
            (json{{"code", "unclear"}, {"effect", "incomplete"}, {"source", ""}}));
  Finding anomaly = withModuleAndStage(makeFinding("x", "anomaly", "bench", "rule:r"), nullptr, "gemm", "stress");
  anomaly.args = 0;
  anomaly.components = {"gpu_core"};
  EXPECT_EQ(findingToJson(anomaly), (json{{"code", "x"},
                                          {"effect", "anomaly"},
                                          {"source", "rule:r"},
                                          {"reason_class", "bench"},
                                          {"capped", "f1"},
                                          {"module", "gemm"},
                                          {"stage", "stress"},
                                          {"args", 0}}));
  for (const json& empty : {json(nullptr), json::object(), json::array()}) {
    Finding f = makeFinding("c", "incomplete", "", "s");
    f.args = empty;
    EXPECT_FALSE(findingToJson(f).contains("args")) << empty.dump();
  }
}

TEST(Finding, TheTextArgsAreWrittenWithTheirWords) {
  struct Case {
    void (*set)(Finding&);
    json args;
    FindingWords words;
  };
  const Case cases[] = {
      {[](Finding& f) { setStepArg(f, "gemm"); }, {{"n", 2}, {"step", "gemm"}}, {"gemm", "", "", false}},
      {[](Finding& f) { setWhyArg(f, "timeout"); }, {{"n", 2}, {"why", "timeout"}}, {"", "timeout", "", false}},
      {[](Finding& f) { setFlagArg(f, "sram_threshold"); }, {{"flag", "sram_threshold"}, {"n", 2}},
       {"", "", "sram_threshold", false}},
      {[](Finding& f) { setTableFormArg(f); }, {{"form", "table"}, {"n", 2}}, {"", "", "", true}},
  };
  for (const Case& c : cases) {
    Finding f = makeFinding("c", "incomplete", "", "s");
    f.args = {{"n", 2}};
    c.set(f);
    EXPECT_EQ(f.args, c.args);
    EXPECT_EQ(f.words.step, c.words.step) << c.args.dump();
    EXPECT_EQ(f.words.why, c.words.why) << c.args.dump();
    EXPECT_EQ(f.words.flag, c.words.flag) << c.args.dump();
    EXPECT_EQ(f.words.table_form, c.words.table_form) << c.args.dump();
  }
  // A later value replaces both.
  Finding f = makeFinding("step", "not_tested", "", "route:could_not_run");
  setStepArg(f, "gemm");
  setStepArg(f, "vram");
  EXPECT_EQ(f.args, (json{{"step", "vram"}}));
  EXPECT_EQ(f.words.step, "vram");
}

TEST(Finding, EachNumberOfTheArgsHasItsOwnKey) {
  json args = json::object();
  const int32_t last = static_cast<int32_t>(ArgNumber::cap_share);
  for (int32_t i = 0; i <= last; ++i) {
    const auto number = static_cast<ArgNumber>(i);
    const std::string key = argKey(number);
    EXPECT_FALSE(key.empty()) << i;
    EXPECT_FALSE(args.contains(key)) << key;
    setFiniteArg(args, number, i + 0.5);
    EXPECT_EQ(finiteNumberAt(args, key), i + 0.5) << key;
  }
  EXPECT_EQ(args.size(), static_cast<size_t>(last + 1));
  EXPECT_EQ(std::string(argKey(ArgNumber::n)), "n");
  EXPECT_EQ(std::string(argKey(ArgNumber::x15_w)), "x15_w");
}

TEST(Finding, FiniteArgsAndNumbers) {
  json args = {{"soak_s", 1}};
  setFiniteArg(args, "soak_s", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(args, (json{{"soak_s", 1}}));
  setFiniteArg(args, "soak_s", 600);
  EXPECT_TRUE(args["soak_s"].is_number_float());
  EXPECT_EQ(args["soak_s"], 600.0);
  EXPECT_FALSE(finiteNumberAt({{"n", "3"}}, "n"));
  EXPECT_EQ(finiteNumberAt({{"n", 3}}, "n"), 3.0);
  EXPECT_FALSE(finiteNumberAt(json::array({1}), "n"));
  EXPECT_FALSE(finiteNumberAt({{"n", std::numeric_limits<double>::infinity()}}, "n"));
}

TEST(Finding, RoutesAndRanks) {
  struct Case {
    const char* source;
    const char* route;
  };
  for (Case c : {Case{"route:", ""}, Case{"route:vram", "vram"}, Case{"marker:gemm_injected_flag", "not_certifiable"},
                 Case{"ras", ""}, Case{"ras:status", "rma_firmware"}, Case{"worker:timeout", "crash"},
                 Case{"rule:power.p1_power_over_limit", ""}}) {
    EXPECT_EQ(routeOfSource(c.source), c.route) << c.source;
  }
  EXPECT_EQ(outcomeRank("certified"), 0);
  EXPECT_EQ(outcomeRank("whatever"), 0);
  EXPECT_GT(outcomeRank("fault"), outcomeRank("anomaly"));
  EXPECT_GT(outcomeRank("not_tested"), outcomeRank("incomplete"));
}

TEST(Finding, CandidateRanksCountPerSource) {
  const json list = candidatesToJson({{"vram", "", "a"}, {"", "gpu 0", "b"}, {"fan", "", "a"}});
  EXPECT_EQ(list, json::parse(R"([{"rank":1,"source":"a","class":"vram"},{"rank":1,"source":"b","subject":"gpu 0"},
                                  {"rank":2,"source":"a","class":"fan"}])"));
}

}  // namespace
}  // namespace xk::finding_test
