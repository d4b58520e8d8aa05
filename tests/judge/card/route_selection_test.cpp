#include "judge/card/route_selection.h"

#include <gtest/gtest.h>

#include <functional>

namespace xk::route_selection_test {
namespace {

using nlohmann::json;

struct Card {
  json view = {{"modules", json::array()}};
  CardEvidence ev;
  RunFacts facts;
  std::vector<VoidRecord> voids;
  RunView read;  // the view as read, which the evidence points at

  explicit Card(std::vector<const char*> fired = {}) {
    ev.gpu_index = 0;
    ev.vendor = Vendor::NVIDIA;
    for (const char* name : fired) ev.fired_classes.push_back({name, {}});
    facts.cards = {0};
    facts.gpus_with_entries = {0};
  }
  json judge() {
    ev.view = &view;
    read = readRunView(view);
    ev.run = &read;
    return selectRoute(read, 0, facts, voids, ev).card;
  }
};

std::vector<std::string> findingLines(const json& card) {
  std::vector<std::string> out;
  for (const json& f : card["findings"]) {
    std::string line = f["code"].get<std::string>() + "/" + f["effect"].get<std::string>() + "@" +
                       f["source"].get<std::string>();
    if (f.contains("module")) line += " " + f["module"].get<std::string>() + ":" + f.value("stage", "");
    if (f.contains("args")) line += " " + f["args"].dump();
    out.push_back(line);
  }
  return out;
}

VoidRecord voidRecord(const char* code, LoadClaim claim, const char* module, const char* stage, bool reset_here = false) {
  VoidRecord v;
  v.code = code;
  v.scope = VoidScope::row;
  v.claim = claim;
  v.module = module;
  v.stage = stage;
  v.driver_reset_here = reset_here;
  return v;
}

TEST(SelectRoute, ACardRoutedToNoFaultIsCertified) {
  const json card = Card({"no_fault"}).judge();
  EXPECT_EQ(card["kind"], "check");
  EXPECT_EQ(card["outcome"], "certified");
  EXPECT_EQ(card["basis"], "route_160");
  EXPECT_EQ(card["route"], "no_fault");
  EXPECT_EQ(card["fired"], json({"no_fault"}));
  EXPECT_EQ(card["components"], json::array());
  EXPECT_EQ(card["findings"], json::array());
  EXPECT_FALSE(card.contains("reason_class"));
  EXPECT_FALSE(card.contains("simulated"));
}

// The judgement of a simulated card stands, and says beside it what it is about.
TEST(SelectRoute, ASimulatedCardsEntrySaysSo) {
  for (const json& inventory : {json{{"simulated", true}}, json{{"simulated", "yes"}}, json{{"simulated", false}}}) {
    Card c({"no_fault"});
    c.ev.inventory_entry = &inventory;
    const json card = c.judge();
    EXPECT_EQ(card["outcome"], "certified");
    EXPECT_EQ(card.contains("simulated"), inventory["simulated"] == true) << inventory.dump();
  }
}

TEST(SelectRoute, VoidAndRunFindingsComeFirstInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Card&)> setup;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"two injected records give one finding, from the first",
       [](Card& c) {
         c.voids = {voidRecord("gemm_injected_flag", LoadClaim::injected, "gemm", "clean"),
                    voidRecord("vram_injected_flag", LoadClaim::injected, "vram", "")};
         c.facts.injection_seen = true;
       },
       {"injected/not_tested@void:gemm_injected_flag gemm:clean"}},
      {"driver reset takes the marked record's step",
       [](Card& c) {
         c.voids = {voidRecord("driver_reset", LoadClaim::driver_reset, "gemm", "clean"),
                    voidRecord("driver_reset", LoadClaim::driver_reset, "vram", "stress", true)};
       },
       {"driver_reset/not_tested@void:driver_reset vram:stress"}},
      {"driver reset without a marked record names no step",
       [](Card& c) { c.voids = {voidRecord("driver_reset", LoadClaim::driver_reset, "gemm", "clean")}; },
       {"driver_reset/not_tested@void:driver_reset"}},
      {"injection elsewhere in the run",
       [](Card& c) { c.facts.injection_seen = true; },
       {"injection_in_run/incomplete@run:injection_in_run"}},
      {"soak shorter than the profile's",
       [](Card& c) {
         c.facts.soak_overridden = true;
         c.facts.soak_seconds = 600;
         c.facts.profile_seconds = 900;
       },
       {R"(soak_shortened/incomplete@run:soak_shortened {"profile_s":900.0,"soak_s":600.0})"}},
      {"soak length unknown",
       [](Card& c) {
         c.facts.soak_overridden = true;
         c.facts.profile_seconds = 900;
       },
       {R"(soak_shortened/incomplete@run:soak_shortened {"profile_s":900.0})"}},
      {"soak as long as the profile's", [](Card& c) {
         c.facts.soak_overridden = true;
         c.facts.soak_seconds = 900;
         c.facts.profile_seconds = 900;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card({"no_fault"});
    c.setup(card);
    EXPECT_EQ(findingLines(card.judge()), c.findings);
  }
}

TEST(SelectRoute, AnIncompleteCardWithoutAReasonGetsTheCatchAll) {
  struct Case {
    const char* name;
    std::vector<const char*> fired;
    const char* route;
    const char* source;
  };
  const Case cases[] = {
      {"no class fired", {}, "", "route:unclear"},
      {"a class without an action", {"rma_firmware"}, "rma_firmware", "route:rma_firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card(c.fired);
    const json judged = card.judge();
    EXPECT_EQ(judged["outcome"], "incomplete");
    EXPECT_EQ(judged["route"], c.route);
    EXPECT_EQ(judged["reason_class"], json({"unconfirmed"}));
    EXPECT_EQ(findingLines(judged), std::vector<std::string>{std::string("unclear/incomplete@") + c.source});
  }
}

TEST(SelectRoute, KindsRiseAndAnInventoryCardHasNoOutcome) {
  Card nothing_ran({"inventory_only"});
  nothing_ran.facts.nothing_ran = true;
  const json card = nothing_ran.judge();
  EXPECT_EQ(card["kind"], "inventory");
  EXPECT_FALSE(card.contains("outcome"));

  Card in_progress({"in_progress", "no_fault"});
  EXPECT_EQ(in_progress.judge()["kind"], "in_progress");

  CardFindings findings;
  raiseCardKind(findings, "inventory");
  raiseCardKind(findings, "measurement");
  EXPECT_EQ(findings.kind, "inventory");
  raiseCardKind(findings, "bogus");
  EXPECT_EQ(findings.kind, "inventory");
}

TEST(SelectRoute, TheRouteTableHoldsEveryRouteInOrderWithItsActions) {
  const std::vector<RouteRule>& table = routeTable();
  ASSERT_EQ(table.size(), 24u);
  EXPECT_STREQ(table.front().name, "rma_firmware");
  EXPECT_STREQ(table[11].name, "vrm");
  EXPECT_STREQ(table.back().name, "unclear");
  for (const RouteActions& actions : routeActionTable()) {
    SCOPED_TRACE(actions.name);
    const auto row = std::find_if(table.begin(), table.end(), [&](const RouteRule& r) { return std::string(r.name) == actions.name; });
    ASSERT_NE(row, table.end());
    if (actions.action != nullptr) {
      EXPECT_EQ(row->action, actions.action);
    }
    if (actions.fallback != nullptr) {
      EXPECT_EQ(row->fallback, actions.fallback);
    }
  }
}

TEST(RouteGates, TheInventoryAndVrmGatesReadTheirMarks) {
  Card c;
  EXPECT_FALSE(inventoryGate(c.ev, c.facts));  // not a measuring command
  c.facts.measuring_command = true;
  EXPECT_FALSE(inventoryGate(c.ev, c.facts));  // the card has entries
  c.facts.gpus_with_entries.clear();
  EXPECT_TRUE(inventoryGate(c.ev, c.facts));
  c.ev.worker_trouble = true;
  EXPECT_FALSE(inventoryGate(c.ev, c.facts));
  c.facts.nothing_ran = true;
  EXPECT_TRUE(inventoryGate(c.ev, c.facts));

  struct Case {
    const char* name;
    json burnin_metrics;  // null: no burn-in entry
    json other_metrics;
    bool holds;
  };
  const Case cases[] = {
      {"brake held half the time", {{"throttle_hardware_brake_frac", 0.5}}, json::object(), true},
      {"brake held less", {{"throttle_hardware_brake_frac", 0.49}}, json::object(), false},
      {"idle pulse braked", nullptr, {{"pulse_idle_power_brake_flag", 1}}, true},
      {"nothing", nullptr, json::object(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Card card;
    card.view["modules"] = {{{"module", "power"}, {"per_gpu", {{{"gpu_index", 0}, {"metrics", k.other_metrics}}}}}};
    json burnin = {{"gpu_index", 0}, {"metrics", k.burnin_metrics}};
    card.ev.view = &card.view;
    card.read = readRunView(card.view);
    card.ev.run = &card.read;
    if (!k.burnin_metrics.is_null()) card.ev.burnin_entry = &burnin;
    EXPECT_EQ(vrmGate(card.ev, card.facts), k.holds);
  }
}

TEST(ReasonClassesOf, OnlyIncompleteAndAnomalyReasonsInTheirFixedOrder) {
  CardFindings card;
  addFinding(card, makeFinding("a", "incomplete", "tool", "x"));
  addFinding(card, makeFinding("b", "anomaly", "conditions", "x"));
  addFinding(card, makeFinding("c", "not_tested", "bench", "x"));
  addFinding(card, makeFinding("d", "incomplete", "vram_gate", "x"));
  addFinding(card, makeFinding("e", "incomplete", "tool", "x"));
  EXPECT_EQ(reasonClassesOf(card), (std::vector<std::string>{"conditions", "tool"}));
}

TEST(FillCardTldrFacts, OneBlockStepIsNamedAndTwoAreNot) {
  const json view = json::object();
  const json e1, e2, e3;
  CardEvidence ev;
  ev.failed_entries = {{"gemm", "clean", &e1, nullptr}, {"codec", "hot", &e2, nullptr}, {"codec", "clean", &e3, nullptr}};
  CardTldrFacts facts = fillCardTldrFacts(view, ev);
  EXPECT_EQ(facts.view, &view);
  EXPECT_EQ(facts.block_step, "codec");
  EXPECT_EQ(facts.block_stage, "hot");
  ev.failed_entries.push_back({"raytrace", "", &e1, nullptr});
  facts = fillCardTldrFacts(view, ev);
  EXPECT_EQ(facts.block_step, "");
  EXPECT_EQ(facts.block_stage, "");
}

}  // namespace
}  // namespace xk::route_selection_test
