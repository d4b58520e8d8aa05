#include "judge/summary/summary_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "judge/summary/card_words.h"
#include "report/tldr_render.h"

namespace xk::fleet_summary_test {
namespace {

using nlohmann::json;

json card(int gpu, const char* word, const char* head, json args = nullptr) {
  json tldr = json::array({{{"line", 1}, {"key", word}}});
  if (head) {
    json clause = {{"line", 1}, {"key", head}};
    if (!args.is_null()) clause["args"] = std::move(args);
    tldr.push_back(std::move(clause));
  }
  json c = {{"kind", "check"}, {"outcome", "x"}, {"tldr", std::move(tldr)}};
  if (gpu >= -1) c["gpu_index"] = gpu;
  return c;
}

// A card's clauses written as the engine writes them (clausesToJson), as the engine holds them.
TldrClauses typedLines(const json& written) {
  TldrClauses out;
  for (const json& clause : written) {
    const TldrClauseSpec* spec = findClauseSpec(clause["key"].get<std::string>());
    if (spec == nullptr) {
      ADD_FAILURE() << "no row " << clause["key"];
      continue;
    }
    out.push_back({clause["line"].get<int>(), static_cast<TldrRow>(spec - tldrClauseCatalog()),
                   clause.value("args", json())});
  }
  return out;
}

// The card as the engine holds it: its index, kind and outcome.
JudgedCard judged(const json& c) {
  JudgedCard out;
  out.gpu_index = c.value("gpu_index", -1);
  out.kind = c.value("kind", "");
  if (c.contains("outcome")) out.outcome = c["outcome"].get<std::string>();
  return out;
}

LoadMode loadModeOf(const std::string& name) {
  for (LoadMode m : {LoadMode::single, LoadMode::unknown, LoadMode::one_at_a_time, LoadMode::together, LoadMode::no_load})
    if (name == loadModeName(m)) return m;
  return LoadMode::unknown;
}

struct Fleet {
  json cards = json::array();
  json box = {{"kind", "check"}, {"load_mode", "together"}};
  std::vector<json> burnins;

  json build() const {
    RunHeaderFacts run;
    for (const json& c : cards)
      if (c.value("gpu_index", -1) >= 0) ++run.card_count;
    std::vector<JudgedCard> judged_cards;
    for (const json& c : cards) judged_cards.push_back(judged(c));
    std::vector<TldrClauses> lines;
    for (const json& c : cards) lines.push_back(typedLines(c.value("tldr", json::array())));
    std::vector<FleetCard> fleet;
    for (size_t i = 0; i < cards.size(); ++i)
      fleet.push_back({&judged_cards[i], cards[i].contains("tldr") ? &lines[i] : nullptr, nullptr,
                       i < burnins.size() ? &burnins[i] : nullptr});
    Box typed;
    typed.kind = box["kind"];
    typed.load_mode = loadModeOf(box["load_mode"]);
    return clausesToJson(buildTldr(fleet, typed, run));
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const json& clause : build()) out.push_back(clause["key"]);
    return out;
  }
};

TEST(FleetSummary, ACulpritAmongCardsLoadedTogether) {
  Fleet f;
  f.cards = {card(0, "tldr.word.fault", "tldr.head.fault.vram"), card(1, "tldr.word.no_faults_found", "tldr.head.no_faults_found.any")};
  const json clauses = f.build();
  ASSERT_EQ(clauses.size(), 3u);
  EXPECT_EQ(clauses[0]["key"], "tldr.box.culprit");
  EXPECT_EQ(clauses[0]["args"]["others"].dump(),
            R"({"list":[{"args":{"n":{"n":1,"u":"count"},"word":{"k":"tldr.word.no_faults_found"}},"k":"tldr.box.others.item"}]})");
  EXPECT_EQ(clauses[1]["key"], "tldr.box.card.any");
  EXPECT_EQ(clauses[2]["key"], "tldr.box.card");
  EXPECT_EQ(clauses[2]["args"]["short"].dump(), R"({"k":"tldr.head.no_faults_found.any"})");
  EXPECT_EQ(renderTldr(clauses)[0].text,
            "BUILD NOT READY: GPU 0 \xe2\x80\x94 FAULTY: video memory returns wrong data. The other cards: NO FAULTS "
            "FOUND \xe2\x80\x94 1. Next: replace it and check all the cards together again.");
}

// A run that did not load the cards together (a memory check alone) leads with what it found on a
// card, then says that the build was not checked.
TEST(FleetSummary, AFaultyCardLeadsARunThatDidNotLoadTheCardsTogether) {
  Fleet f;
  f.box["load_mode"] = "no_load";
  f.cards = {card(0, "tldr.word.fault", "tldr.head.fault.vram"), card(1, "tldr.word.no_faults_found", "tldr.head.no_faults_found.any")};
  const std::vector<TldrLine> lines = renderTldr(f.build());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "GPU 0 \xe2\x80\x94 FAULTY: video memory returns wrong data.");
  EXPECT_EQ(lines[1].text,
            "The cards were not loaded all at once, so the build's power supply and cooling were not checked.");
  EXPECT_EQ(lines[2].text, "GPU 0 \xe2\x80\x94 FAULTY.");
  EXPECT_EQ(lines[3].text.rfind("GPU 1 \xe2\x80\x94 NO FAULTS FOUND", 0), 0u) << lines[3].text;
}

TEST(FleetSummary, Headlines) {
  const json lost = {{"step", {{"k", "tldr.step.gemm"}}}};
  struct Case {
    const char* what;
    std::string load_mode;
    json cards;
    std::vector<std::string> keys;
  } cases[] = {
      {"one at a time, even with a fault", "one_at_a_time",
       {card(0, "tldr.word.fault", "tldr.head.fault.vram"), card(1, "tldr.word.no_faults_found", nullptr)},
       {"tldr.box.isolate", "tldr.box.card", "tldr.box.card.any"}},
      {"not recorded", "unknown", {card(0, "tldr.word.fault", "tldr.head.fault.vram"), card(1, "tldr.word.fault", "tldr.head.fault.vram")},
       {"tldr.box.no_build_claim", "tldr.box.card", "tldr.box.card"}},
      {"every card not tested alike", "no_load",
       {card(0, "tldr.word.not_tested", "tldr.head.not_tested.device_lost", lost),
        card(1, "tldr.word.not_tested", "tldr.head.not_tested.device_lost", lost)},
       {"tldr.box.not_tested_all", "tldr.box.card.any", "tldr.box.card.any"}},
      {"not loaded together, led by the faulty card", "single",
       {card(0, "tldr.word.no_faults_found", nullptr), card(1, "tldr.word.fault", "tldr.head.fault.vram")},
       {"tldr.box.lead", "tldr.box.no_load", "tldr.box.card.any", "tldr.box.card.any"}},
      {"not loaded together, led by the card without a result", "no_load",
       {card(0, "tldr.word.incomplete", "tldr.head.incomplete.unconfirmed.any"),
        card(1, "tldr.word.not_tested", "tldr.head.not_tested.device_lost", lost)},
       {"tldr.box.lead", "tldr.box.no_load", "tldr.box.card", "tldr.box.card.any"}},
      {"not loaded together, nothing found", "no_load",
       {card(0, "tldr.word.no_faults_found", nullptr), card(1, "tldr.word.no_faults_found", nullptr)},
       {"tldr.box.no_load", "tldr.box.card.any", "tldr.box.card.any"}},
      {"a faulty card without a head", "together", {card(0, "tldr.word.fault", nullptr), card(1, "tldr.word.no_faults_found", nullptr)},
       {"tldr.box.no_build_claim", "tldr.box.card.any", "tldr.box.card.any"}},
      {"an unnumbered result first", "together",
       {card(-1, "tldr.word.fault", "tldr.head.fault.vram"), card(0, "tldr.word.fault", "tldr.head.fault.vram"),
        card(1, "tldr.word.fault", "tldr.head.fault.vram")},
       {"tldr.box.unnumbered", "tldr.box.card", "tldr.box.card"}},
  };
  for (const Case& c : cases) {
    Fleet f;
    f.box["load_mode"] = c.load_mode;
    f.cards = c.cards;
    EXPECT_EQ(f.keys(), c.keys) << c.what;
  }
}

TEST(FleetSummary, NoFaultsFoundCountsTheShortestLoad) {
  Fleet f;
  f.cards = {card(0, "tldr.word.no_faults_found", nullptr), card(1, "tldr.word.no_faults_found", nullptr)};
  f.burnins = {{{"metrics", {{"soak_s_sum", 1799}}}}, {{"metrics", {{"soak_s_sum", 3600}}}}};
  EXPECT_EQ(f.build()[0].dump(),
            R"({"args":{"min":{"n":30,"u":"min"},"n":{"n":2,"u":"count"}},"key":"tldr.box.no_faults_found","line":0})");
  f.burnins[0]["metrics"]["soak_s_sum"] = 20;
  EXPECT_EQ(f.build()[0]["key"], "tldr.box.no_faults_found.any");
  f.burnins.pop_back();
  EXPECT_EQ(f.build()[0]["key"], "tldr.box.no_faults_found.any");
}

TEST(FleetSummary, CardsOnlyCountedAndRunsWithoutAFleet) {
  Fleet f;
  f.cards = {card(0, "tldr.word.no_faults_found", nullptr), card(1, "tldr.word.inventory", "tldr.head.inventory"),
             card(2, "tldr.word.inventory", "tldr.head.inventory")};
  f.cards[1]["kind"] = "inventory";
  f.cards[1].erase("outcome");
  f.cards[2]["kind"] = "inventory";  // written with an outcome: not listed as only counted
  const json clauses = f.build();
  EXPECT_EQ(clauses[1].dump(),
            R"({"args":{"gpus":{"list":[{"args":{"i":{"n":1,"u":"code"}},"k":"tldr.where.index.any"}]}},"key":"tldr.box.not_checked","line":0})");
  f.cards = {card(0, "tldr.word.no_faults_found", nullptr)};  // one card: no fleet lines
  EXPECT_TRUE(f.build().empty());
  Fleet soak;
  soak.box["kind"] = "soak";
  soak.cards = {card(0, "tldr.word.fault", nullptr), card(1, "tldr.word.fault", nullptr)};
  EXPECT_TRUE(soak.build().empty());
}

TEST(FleetSummary, SummarizeCardTakesTheFirstWordAndHeadOfLine1) {
  const json c = {{"gpu_index", 3},
                  {"tldr", json::parse(R"([{"line": 2, "key": "tldr.head.fault.vram"}, {"line": 1, "key": "tldr.word.fault"},
                                          {"line": 1, "key": "tldr.head.fault.block", "args": {"block": {"k": "tldr.step.sparse"}}},
                                          {"line": 1, "key": "tldr.head.fault.vram"}])")}};
  const JudgedCard typed = judged(c), none;
  const TldrClauses lines = typedLines(c["tldr"]);
  const CardSummary s = summarizeCard({&typed, &lines, nullptr, nullptr});
  EXPECT_EQ(s.gpu_index, 3);
  EXPECT_EQ(s.word, "tldr.word.fault");
  EXPECT_EQ(s.short_phrase.dump(), R"({"args":{"block":{"k":"tldr.step.sparse"}},"k":"tldr.head.fault.block"})");
  const std::vector<CardSummary> all = {summarizeCard({&none, nullptr, nullptr, nullptr}), s};
  EXPECT_EQ(summaryWithWord(all, "tldr.word.fault"), &all[1]);
  EXPECT_EQ(summaryWithWord(all, "tldr.word.not_tested"), nullptr);
}

}  // namespace
}  // namespace xk::fleet_summary_test
