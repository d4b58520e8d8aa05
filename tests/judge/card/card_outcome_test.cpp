#include "judge/card/card_outcome.h"

#include <gtest/gtest.h>

namespace xk::card_outcome_test {
namespace {

using nlohmann::json;

CardFindings card(const std::string& kind, std::vector<const char*> effects, bool no_fault_routed) {
  CardFindings c;
  c.kind = kind;
  for (const char* effect : effects) c.findings.push_back(makeFinding(std::string("c_") + effect, effect, "", "route:x"));
  c.no_fault_routed = no_fault_routed;
  return c;
}

TEST(CardOutcome, RulesInOrder) {
  const std::vector<VoidRecord> one_void = {VoidRecord{"gemm_injected_flag", VoidScope::row, LoadClaim::injected, "gemm", "", 0, false}};
  struct Case {
    const char* name;
    CardFindings card;
    std::vector<VoidRecord> voids;
    std::optional<std::string> outcome;
  };
  CardFindings observed = card("check", {}, true);
  observed.observations.push_back(makeFinding("o", "fault", "", "rule:r"));
  const Case cases[] = {
      {"fault on an inventory card", card("inventory", {"incomplete", "fault"}, false), {}, "fault"},
      {"fault beats a void", card("check", {"fault"}, true), one_void, "fault"},
      {"measurement card", card("measurement", {"incomplete"}, true), {}, std::nullopt},
      {"void record", card("check", {}, true), one_void, "not_tested"},
      {"not_tested finding", card("check", {"incomplete", "not_tested"}, true), {}, "not_tested"},
      {"no-fault route did not run", card("check", {}, false), {}, "incomplete"},
      {"incomplete finding", card("check", {"incomplete"}, true), {}, "incomplete"},
      {"anomaly", card("check", {"anomaly"}, true), {}, "incomplete"},
      {"observations never count", observed, {}, "certified"},
      {"effects compare exactly", card("check", {"Fault"}, true), {}, "certified"},
  };
  for (const Case& c : cases) EXPECT_EQ(cardOutcome(c.card, c.voids), c.outcome) << c.name;
}

std::vector<JudgedCard> cardsOf(std::vector<std::pair<const char*, const char*>> kinds_and_outcomes) {
  std::vector<JudgedCard> cards;
  int gpu = 0;
  for (const auto& [kind, outcome] : kinds_and_outcomes) {
    JudgedCard c;
    c.gpu_index = gpu++;
    c.kind = kind;
    if (outcome != nullptr) c.outcome = outcome;
    cards.push_back(std::move(c));
  }
  return cards;
}

json boxOf(const RunView& run, const std::vector<JudgedCard>& cards, const RunFacts& facts, bool any_ras,
           bool any_interrupted) {
  return boxToJson(buildBox(run, cards, facts, any_ras, any_interrupted));
}

RunFacts factsWith(const std::string& verdict, LoadMode load_mode = LoadMode::single) {
  RunFacts f;
  f.verdict = verdict;
  f.load_mode = load_mode;
  return f;
}

TEST(Box, KindOutcomeExitClassAndCulprits) {
  struct Case {
    const char* name;
    std::vector<JudgedCard> cards;
    RunFacts facts;
    bool any_ras;
    json box;
  };
  RunFacts in_progress = factsWith("");
  in_progress.in_progress = true;
  RunFacts nothing = factsWith("Pass");
  nothing.nothing_ran = true;
  const Case cases[] = {
      {"incomplete and not_tested",
       cardsOf({{"check", "incomplete"}, {"check", "not_tested"}}),
       factsWith("Inconclusive", LoadMode::no_load),
       false,
       json::parse(R"({"kind":"check","outcome":"not_tested","exit_class":3,"load_mode":"no_load",
                       "culprits":[{"gpu_index":1,"outcome":"not_tested"}],"host_findings":[]})")},
      {"all certified, verdict Warning",
       cardsOf({{"check", "certified"}, {"check", "certified"}}),
       factsWith("Warning"),
       false,
       json::parse(R"({"kind":"check","outcome":"certified","exit_class":1,"load_mode":"single","culprits":[],
                       "host_findings":[]})")},
      {"reliability evidence on a certified card",
       cardsOf({{"check", "certified"}}),
       factsWith("Pass"),
       true,
       json::parse(R"({"kind":"check","outcome":"certified","exit_class":2,"load_mode":"single","culprits":[],
                       "host_findings":[]})")},
      {"unknown verdict",
       cardsOf({{"check", "certified"}}),
       factsWith("Unknown"),
       false,
       json::parse(R"({"kind":"check","outcome":"certified","exit_class":3,"load_mode":"single","culprits":[],
                       "host_findings":[]})")},
      {"equal ranks keep the first, culprits in card order",
       cardsOf({{"check", "incomplete"}, {"check", "certified"}, {"check", "incomplete"}}),
       factsWith("Pass"),
       false,
       json::parse(R"({"kind":"check","outcome":"incomplete","exit_class":0,"load_mode":"single",
                       "culprits":[{"gpu_index":0,"outcome":"incomplete"},{"gpu_index":2,"outcome":"incomplete"}],
                       "host_findings":[]})")},
      {"a fault anywhere", cardsOf({{"inventory", "fault"}, {"measurement", nullptr}}), factsWith("Pass"), false,
       json::parse(R"({"kind":"inventory","outcome":"fault","exit_class":2,"load_mode":"single",
                       "culprits":[{"gpu_index":0,"outcome":"fault"}],"host_findings":[]})")},
      {"any check card makes a check box", cardsOf({{"inventory", nullptr}, {"check", nullptr}}), factsWith("Pass"),
       false,
       json::parse(R"({"kind":"check","exit_class":0,"load_mode":"single","culprits":[],"host_findings":[]})")},
      {"no cards, in progress", {}, in_progress, false,
       json::parse(R"({"kind":"in_progress","exit_class":3,"load_mode":"single","culprits":[],"host_findings":[]})")},
      {"no cards, nothing ran", {}, nothing, false,
       json::parse(R"({"kind":"inventory","exit_class":0,"load_mode":"single","culprits":[],"host_findings":[]})")},
      {"not a document", {}, RunFacts{}, false,
       json::parse(R"({"kind":"check","exit_class":3,"load_mode":"unknown","culprits":[],"host_findings":[]})")},
  };
  for (const Case& c : cases) EXPECT_EQ(boxOf(readRunView(json::object()), c.cards, c.facts, c.any_ras, false), c.box) << c.name;
}

TEST(Box, HostFindings) {
  const auto doc = [](json count) {
    return json{{"host", {{"os_event_log", {{"during_run", {{"host_dirty_reboot_count", count}}}}}}}};
  };
  const json reboot = boxOf(readRunView(doc(2)), {}, RunFacts{}, false, false)["host_findings"];
  EXPECT_EQ(reboot, json::parse(R"([{"code":"host_dirty_reboot","source":"host:os_event_log","args":{"n":2.0}}])"));
  EXPECT_TRUE(reboot[0]["args"]["n"].is_number_float());
  for (const json& none : {json(0), json(-1), json("2"), json(nullptr)}) {
    EXPECT_EQ(boxOf(readRunView(doc(none)), {}, RunFacts{}, false, false)["host_findings"], json::array()) << none;
  }
  RunFacts interrupted;
  interrupted.worker_interrupted = true;
  EXPECT_EQ(boxOf(readRunView(doc(1)), {}, interrupted, false, false)["host_findings"],
            json::parse(R"([{"code":"host_interrupted","source":"worker:interrupted"},
                            {"code":"host_dirty_reboot","source":"host:os_event_log","args":{"n":1.0}}])"));
  EXPECT_EQ(boxOf(readRunView(json::object()), {}, RunFacts{}, false, true)["host_findings"].size(), 1u);
}

}  // namespace
}  // namespace xk::card_outcome_test
