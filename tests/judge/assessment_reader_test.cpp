#include "judge/assessment_reader.h"

#include <gtest/gtest.h>

#include "judge/tldr_word.h"

namespace xk::assessment_reader_test {
namespace {
using nlohmann::json;

TEST(AssessmentReader, StatedBlock) {
  const json doc = {{"assessment",
                     {{"verdict", "repairable"},
                      {"confidence", "medium"},
                      {"components", {"vram", 3, "fan"}},
                      {"candidates", {{{"fault_class", "vram"}, {"basis", "sweep"}}, "x"}}}}};
  const AssessmentSummary s = readAssessment(doc);
  EXPECT_EQ(s.disposition, 1);
  EXPECT_EQ(s.confidence, "medium");
  EXPECT_EQ(s.components, (std::vector<std::string>{"vram", "fan"}));
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0].basis, "sweep");
}

TEST(AssessmentReader, NoStatedVerdictIsInconclusiveLow) {
  for (const json& doc : {json::object(), json{{"assessment", "x"}}, json{{"assessment", {{"verdict", 2}}}},
                          json::array()}) {
    const AssessmentSummary s = readAssessment(doc);
    EXPECT_EQ(s.disposition, 3);
    EXPECT_EQ(s.confidence, "low");
    EXPECT_EQ(s.rationale_key, "not_stated");
  }
  EXPECT_EQ(readAssessment(json{{"assessment", {{"verdict", "odd"}}}}).disposition, 3);
}

TEST(AssessmentReader, DispositionNames) {
  EXPECT_STREQ(dispositionName(0), "no-fault");
  EXPECT_STREQ(dispositionName(1), "repairable");
  EXPECT_STREQ(dispositionName(2), "non-repairable");
  EXPECT_STREQ(dispositionName(3), "inconclusive");
  EXPECT_STREQ(dispositionName(-1), "inconclusive");
}

TEST(TldrWord, FirstWordClauseOnLineOne) {
  const json card = {{"tldr",
                      {{{"key", "tldr.word.fault"}, {"line", 0}},
                       {{"key", "tldr.head.in_progress"}, {"line", 1}},
                       {{"key", "tldr.word.x"}},
                       {{"key", "tldr.word.certified"}, {"line", 1}},
                       {{"key", "tldr.word.late"}, {"line", 1}}}}};
  EXPECT_EQ(tldrOutcomeWordKey(card), "tldr.word.certified");
  EXPECT_EQ(tldrOutcomeWordKey(json{{"tldr", {{{"key", "tldr.word."}, {"line", 1}}}}}), "tldr.word.");
  EXPECT_EQ(tldrOutcomeWordKey(json::object()), "");
}

TEST(AssessmentBlock, SummaryMembersAndBuildIdentifiers) {
  AssessmentSummary bare;
  bare.disposition = 7;
  EXPECT_EQ(assessmentBlockOf(bare), (json{{"verdict", "inconclusive"},
                                            {"rationale", ""},
                                            {"rationale_key", ""},
                                            {"ruleset_revision", "e27ab7b264d8ca52"},
                                            {"judge_build", "c81260fdb1711c43"}}));
  AssessmentSummary full;
  full.disposition = 1;
  full.rationale = "r";
  full.rationale_key = "k";
  full.confidence = "high";
  full.stopped_by = "operator";
  full.not_certifiable = "n";
  full.not_certifiable_code = "telemetry_sane_flag";
  full.components = {"vram_cell"};
  full.candidates = {{"vram", "sweep"}};
  full.outranked = {"fan"};
  const json block = assessmentBlockOf(full);
  EXPECT_EQ(block["verdict"], "repairable");
  EXPECT_EQ(block["candidates"], json::parse(R"([{"fault_class":"vram","basis":"sweep"}])"));
  EXPECT_EQ(block["outranked"], json::array({"fan"}));
  EXPECT_EQ(block["not_certifiable_code"], "telemetry_sane_flag");
  // What the block states reads back whole.
  const AssessmentSummary back = readAssessment({{"assessment", block}});
  EXPECT_EQ(back.stopped_by, "operator");
  EXPECT_EQ(back.candidates.size(), 1u);
  EXPECT_EQ(back.components, full.components);
  EXPECT_EQ(std::string(judgeBuild()).size(), 16u);
}

TEST(FiredRuleNames, FiredRoutesThatProducedAFindingThenRuleIds) {
  struct Case {
    const char* name;
    json card;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"route and rule",
       json::parse(R"({"fired":["vram","pcie"],"findings":[{"source":"route:pcie"},
                      {"source":"rule:power.p2_clock_under_cap"},{"source":"rule:"}]})"),
       {"pcie", "power.p2_clock_under_cap"}},
      {"crash through a worker source", json::parse(R"({"fired":["crash"],"findings":[{"source":"worker:crashed"}]})"),
       {"crash"}},
      {"crash without one", json::parse(R"({"fired":["crash"],"findings":[{"source":"route:crash2"}]})"), {}},
      {"markers and RAS", json::parse(R"({"fired":["rma_firmware","not_certifiable","rma_firmware",7],
                      "findings":[{"source":"marker:x"},{"source":"ras:row_remap_failure"},{"source":5},"x"]})"),
       {"rma_firmware", "not_certifiable"}},
      {"not a card", json("x"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firedRuleNames(c.card), c.names);
  }
}

TEST(FaultTouchesStep, FaultCodesTouchTheirSteps) {
  const json compute = json::parse(R"({"findings":[{"code":"compute_wrong_hot","effect":"fault"}]})");
  const json media = json::parse(R"({"components":["media_engine"],"findings":[{"code":"block","effect":"fault"}]})");
  const json no_component = json::parse(R"({"components":[],"findings":[{"code":"block","effect":"fault"}]})");
  const json vram_incomplete = json::parse(R"({"findings":["x",{"code":"vram","effect":"incomplete"}]})");
  const json vram = json::parse(R"({"findings":[{"code":"vram","effect":"fault"}]})");
  struct Case {
    const json* card;
    const char* step;
    bool touches;
  };
  const Case cases[] = {
      {&compute, "burnin", true},        {&compute, "gemm", true},      {&compute, "vram", false},
      {&media, "codec", true},           {&media, "raytrace", false},   {&no_component, "codec", false},
      {&vram_incomplete, "vram", false}, {&vram, "vram-cold", true},    {&vram, "gemm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(faultTouchesStep(*c.card, c.step), c.touches) << c.card->dump() << " " << c.step;
}

TEST(CarriesInjectionClaim, AnInjectionMarkerRaisedInTheEntry) {
  EXPECT_TRUE(carriesInjectionClaim({{"metrics", {{"vram_verify_injected_flag", 1}}}}));
  EXPECT_FALSE(carriesInjectionClaim({{"metrics", {{"vram_verify_injected_flag", 0}}}}));
  EXPECT_FALSE(carriesInjectionClaim(json("x")));
}

TEST(WhyKeys, AClassWithoutItsOwnRuleSpeaksOfNoCard) {
  const json run = json::parse(R"({"run":{"verdict":"Fail"},"gpus":[{"index":0}],"modules":[]})");
  const std::vector<WhyKey> keys = whyKeys("pcie", run);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, "pdf.why.pcie");
  EXPECT_TRUE(keys[0].cards.empty());
  EXPECT_EQ(firstWhyKey("could_not_run", run), "pdf.why.could_not_run.nothing_measured");
}

}  // namespace
}  // namespace xk::assessment_reader_test
