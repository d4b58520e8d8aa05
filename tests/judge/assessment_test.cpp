#include "judge/assessment.h"

#include <gtest/gtest.h>

namespace xk::assessment_test {
namespace {

using nlohmann::json;

json emptyRun(const char* verdict) {
  return {{"schema_version", "1.0"}, {"tool", json::object()}, {"run", {{"verdict", verdict}}},
          {"host", {{"os", "linux"}}}, {"gpus", json::array()}, {"modules", json::array()}};
}

TEST(BuildAssessment, ADocumentThatIsNotAnObjectStillGetsACompleteBlock) {
  for (const json& doc : {json(), json::array(), json("run")}) {
    SCOPED_TRACE(doc.dump());
    const json block = buildAssessment(doc);
    EXPECT_EQ(block["verdict"], "inconclusive");
    EXPECT_EQ(block["rationale_key"], "not_a_run");
    EXPECT_EQ(block["confidence"], "low");
    EXPECT_EQ(block["cards"], json::array());
    EXPECT_EQ(block["box"], json({{"kind", "check"}, {"exit_class", 3}, {"load_mode", "unknown"},
                                  {"culprits", json::array()}, {"host_findings", json::array()}}));
    EXPECT_TRUE(block.contains("authenticity"));
    EXPECT_EQ(block["ruleset_revision"], "e27ab7b264d8ca52");
    EXPECT_EQ(block["judge_build"], "c81260fdb1711c43");
  }
}

TEST(BuildAssessment, ARunWithoutCardsHasAnEmptyCardListAndABoxFromItsVerdict) {
  const json block = buildAssessment(emptyRun("Pass"));
  EXPECT_EQ(block["cards"], json::array());
  EXPECT_EQ(block["box"]["kind"], "inventory");
  EXPECT_FALSE(block["box"].contains("outcome"));
  EXPECT_FALSE(block["box"].contains("tldr"));
  EXPECT_EQ(block["box"]["culprits"], json::array());
  EXPECT_EQ(block["box"]["exit_class"], 0);
  ASSERT_TRUE(block.contains("not_evaluated"));
  EXPECT_EQ(block["not_evaluated"][0]["code"], "no_soak");
  EXPECT_FALSE(block.contains("siblings"));
}

TEST(BuildAssessment, AnEarlierBlockAndSealAreNotPartOfTheJudgement) {
  json doc = emptyRun("Pass");
  doc["gpus"] = {{{"index", 0}, {"vendor", "nvidia"}}};
  doc["modules"] = {{{"module", "gemm"}, {"status", "Fail"},
                     {"per_gpu", {{{"gpu_index", 0}, {"status", "Fail"}, {"metrics", {{"gemm_mismatch_count", 3}}}}}}}};
  const json fresh = buildAssessment(doc);
  json stored = doc;
  stored["assessment"] = {{"verdict", "no-fault"}, {"cards", {{{"gpu_index", 0}, {"outcome", "certified"}}}}};
  stored["integrity"] = {{"sha256", "00"}};
  EXPECT_EQ(buildAssessment(stored), fresh);
  ASSERT_EQ(fresh["cards"].size(), 1u);
  EXPECT_EQ(fresh["cards"][0]["tldr"][0]["key"], "tldr.word.incomplete");
  for (const char* key : {"gpu_index", "kind", "route", "fired", "voids", "findings", "observations", "components",
                          "candidates", "signals", "ras"})
    EXPECT_TRUE(fresh["cards"][0].contains(key)) << key;
}

TEST(BuildAssessment, MembersOfTheWrongTypeReadAsAbsent) {
  json doc = emptyRun("Pass");
  doc["gpus"] = 5;
  doc["modules"] = "none";
  doc["run"] = json::array();
  const json block = buildAssessment(doc);
  EXPECT_EQ(block["cards"], json::array());
  EXPECT_TRUE(block["box"].contains("exit_class"));
}

TEST(ReadRunHeader, ProfileAndCommandAreTextOrEmpty) {
  RunFacts facts;
  facts.cards = {0, 1, -1};
  facts.in_container = true;
  facts.load_mode = LoadMode::together;
  struct Case {
    json document;
    const char* profile;
    const char* command;
  };
  const Case cases[] = {
      {{{"run", {{"profile", "diagnostic"}, {"command", "collect"}}}}, "diagnostic", "collect"},
      {{{"run", {{"profile", 3}, {"command", "collect"}}}}, "", "collect"},
      {{{"run", "collect"}}, "", ""},
  };
  for (const Case& c : cases) {
    const RunHeaderFacts header = readRunHeader(facts, readRunView(c.document));
    EXPECT_EQ(header.card_count, 2);
    EXPECT_TRUE(header.in_container);
    EXPECT_EQ(header.load_mode, LoadMode::together);
    EXPECT_EQ(header.profile, c.profile);
    EXPECT_EQ(header.command, c.command);
  }
}

}  // namespace
}  // namespace xk::assessment_test
