/*
 * Exercises breakDownRun and the helpers around it, which turn one run document into a view per
 * card, a list of steps, a record of voided entries and a set of run-wide facts. The builders
 * below assemble the document as JSON in memory, so no hardware or file is involved. The cases
 * settle which card an entry belongs to, what a view keeps or loses against the whole document,
 * and when a card's verdict differs from the run's. Views follow the order of the cards, with the
 * card for unindexed entries, -1, last in the multi-card document checked here.
 */
#include "judge/run/run_breakdown.h"

#include <gtest/gtest.h>

namespace xk::run_breakdown_test {
namespace {

using nlohmann::json;
using Cards = std::vector<int32_t>;

// Takes the index as JSON so that a case can pass a number, a text or null. Null leaves gpu_index
// out altogether, which is how the tests make an unindexed entry.
json entry(json gpu, const std::string& status = "Pass", json metrics = json::object()) {
  json e = {{"status", status}, {"metrics", std::move(metrics)}};
  if (!gpu.is_null()) e["gpu_index"] = std::move(gpu);
  return e;
}
json module(const std::string& name, const std::string& stage, std::vector<json> entries) {
  return {{"module", name}, {"stage", stage}, {"per_gpu", entries}};
}
// Starts from json::array() so that an empty list gives [] and not null.
json gpus(std::vector<int> indexes) {
  json list = json::array();
  for (int i : indexes) list.push_back({{"index", i}, {"vendor", "nvidia"}});
  return list;
}
// Builds the "partial" block: members in extra stay beside the worker list, and a "workers" member
// in extra would be replaced.
json workers(std::vector<std::pair<int, std::string>> list, json extra = json::object()) {
  json w = json::array();
  for (const auto& [gpu, disposition] : list) w.push_back({{"gpu_index", gpu}, {"disposition", disposition}});
  extra["workers"] = std::move(w);
  return extra;
}

TEST(RunBreakdown, CardsOfTheRun) {
  struct Case {
    const char* name;
    json document;
    Cards cards;
    bool single;
  };
  // With cards 0 and 1 listed, an entry without an index adds a third card, -1. With only card 3
  // listed, the same entry is credited to card 3 and the run stays single. A text index such as
  // "x" counts as no index, so it shares the one -1 with the null entry. A gpus element that is
  // not even an object, the 5, still takes its position, 1.
  const Case cases[] = {
      {"nothing", json::object(), {}, true},
      {"unindexed entry beside two cards",
       {{"gpus", gpus({0, 1})}, {"modules", {module("gemm", "stress", {entry(0), entry(1), entry(nullptr)})}}},
       {0, 1, -1},
       false},
      {"one index and an unindexed entry",
       {{"gpus", gpus({3})}, {"modules", {module("gemm", "stress", {entry(nullptr)})}}},
       {3},
       true},
      {"only unindexed entries", {{"modules", {module("gemm", "stress", {entry(nullptr), entry("x")})}}}, {-1}, true},
      {"gpus without index take their position", {{"gpus", json::array({json::object(), 5})}}, {0, 1}, false},
      {"a negative index is unindexed", {{"gpus", gpus({-4, 2})}}, {2}, true},
  };
  for (const Case& c : cases) {
    const RunCards cards = listRunCards(readRunView(c.document));
    EXPECT_EQ(cards.cards, c.cards) << c.name;
    EXPECT_EQ(cards.single, c.single) << c.name;
  }
}

// No cards means no views, yet the facts must still hold usable values.
TEST(RunBreakdown, EmptyRun) {
  RunBreakdown b = breakDownRun(json::object());
  EXPECT_TRUE(b.cards.empty());
  EXPECT_TRUE(b.views.empty());
  EXPECT_EQ(b.facts.load_mode, LoadMode::single);
  EXPECT_TRUE(b.facts.nothing_ran);
  // A worker record is enough to say that something ran, even with no modules in the document.
  b = breakDownRun({{"run", {{"partial", workers({{0, "timeout"}})}}}});
  EXPECT_FALSE(b.facts.nothing_ran);
  EXPECT_TRUE(breakDownRun({{"run", {{"partial", {{"in_progress", true}}}}}}).facts.in_progress);
  // Only the JSON boolean true marks a run in progress; the text "true" does not.
  EXPECT_FALSE(breakDownRun({{"run", {{"partial", {{"in_progress", "true"}}}}}}).facts.in_progress);
}

TEST(RunBreakdown, UnindexedEntriesBelongToCardMinusOneOrToTheSingleCard) {
  const json multi = {{"gpus", gpus({0, 1})},
                      {"modules", {module("gemm", "stress", {entry(0), entry(1), entry(nullptr, "Fail")})}}};
  const RunBreakdown b = breakDownRun(multi);
  // Fatal on purpose, because the lines below index up to views[2].
  ASSERT_EQ(b.views.size(), 3u);
  EXPECT_EQ(b.steps[2].gpu, -1);
  EXPECT_EQ(b.views[2]["modules"][0]["per_gpu"], json::array({entry(nullptr, "Fail")}));
  EXPECT_EQ(b.views[0]["modules"][0]["per_gpu"], json::array({entry(0)}));
  EXPECT_EQ(b.views[0]["gpus"], gpus({0}));
  // Card -1 stands for no listed card, so its gpus list is empty, while view 0 keeps just its own
  // element.
  EXPECT_EQ(b.views[2]["gpus"], json::array());

  const json single = {{"gpus", gpus({3})}, {"modules", {module("gemm", "stress", {entry(3), entry(nullptr)})}}};
  const RunBreakdown s = breakDownRun(single);
  // The second entry has no index, but 3 is the only card, so the step resolves to 3 and the view
  // holds both entries.
  EXPECT_EQ(s.steps[1].gpu, 3);
  EXPECT_EQ(s.views[0]["modules"][0]["per_gpu"].size(), 2u);
}

// The run-level flag voids the entries of both cards, although only card 1 has an entry with the
// reset failure. The flag driver_reset_here keeps that difference: true for card 1, false for card
// 0.
TEST(RunBreakdown, DriverResetVoidsEveryRow) {
  const json failure = {{"kind", "driver_error"},
                        {"context", "driver reset mid-run: this step ran on the dead context"}};
  json reset_entry = entry(1, "Inconclusive");
  reset_entry["failure"] = failure;
  const json doc = {{"run", {{"verdict", "Pass"}, {"driver_reset_detected", true}}},
                    {"gpus", gpus({0, 1})},
                    {"modules", {module("gemm", "stress", {entry(0), reset_entry})}}};
  const RunBreakdown b = breakDownRun(doc);
  EXPECT_EQ(b.voids.voided_rows, (std::set<int32_t>{0, 1}));
  EXPECT_EQ(b.voids.voided_gpus, (std::set<int32_t>{0, 1}));
  ASSERT_EQ(b.voids.voids_by_gpu.at(1).size(), 1u);
  EXPECT_EQ(b.voids.voids_by_gpu.at(1)[0].claim, LoadClaim::driver_reset);
  EXPECT_TRUE(b.voids.voids_by_gpu.at(1)[0].driver_reset_here);
  EXPECT_FALSE(b.voids.voids_by_gpu.at(0)[0].driver_reset_here);
  for (const json& view : b.views) {
    // Voided entries are taken out but their module stays with an empty list, so module positions
    // match the document. With nothing left to support it, Pass becomes Inconclusive.
    EXPECT_EQ(view["modules"][0]["per_gpu"], json::array());
    EXPECT_EQ(view["run"]["driver_reset_detected"], true);
    EXPECT_EQ(view["run"]["verdict"], "Inconclusive");
  }
  // A single-card run rewrites the verdict only of a card that has voided entries.
  const RunBreakdown one = breakDownRun({{"run", {{"verdict", "Pass"}, {"driver_reset_detected", true}}}, {"gpus", gpus({0})}});
  // This document has no modules, so no entry was voided and the verdict stands despite the reset
  // flag.
  EXPECT_EQ(one.views[0]["run"]["verdict"], "Pass");
}

TEST(RunBreakdown, ViewVerdicts) {
  const json failing_run = {{"run", {{"verdict", "Fail"}}},
                            {"gpus", gpus({0, 1})},
                            {"modules", {module("gemm", "stress", {entry(0), entry(1, "Warning")})}}};
  // The run failed but its entries say Pass and Warning, so the failure cannot be pinned on one
  // card and both views keep Fail.
  for (const json& view : breakDownRun(failing_run).views) EXPECT_EQ(view["run"]["verdict"], "Fail");
  json per_card = failing_run;
  per_card["modules"][0]["per_gpu"][1]["status"] = "Fail";
  const RunBreakdown b = breakDownRun(per_card);
  // Now card 1 has a failed entry of its own that explains the run's Fail, which frees card 0 to
  // show Pass.
  EXPECT_EQ(b.views[0]["run"]["verdict"], "Pass");
  EXPECT_EQ(b.views[1]["run"]["verdict"], "Fail");
  const json single = {{"run", {{"verdict", "Whatever"}, {"fault_label", {{"fault_classes", {"vram"}}}}}},
                       {"assessment", {{"verdict", "x"}}},
                       {"integrity", 1},
                       {"modules", {module("gemm", "stress", {entry(0)})}}};
  const json view = breakDownRun(single).views[0];
  // A single-card view passes the verdict through, even a word that is no known status, but drops
  // fault_label along with assessment and integrity.
  EXPECT_EQ(view["run"], (json{{"verdict", "Whatever"}}));
  EXPECT_FALSE(view.contains("assessment"));
  EXPECT_FALSE(view.contains("integrity"));
}

TEST(RunBreakdown, WorkersAndLoadModes) {
  const json burn0 = module("burnin", "stress", {entry(0)});
  // A burn-in with an empty stage still counts as load, whereas the performance stage in perf1
  // does not.
  const json burn1 = module("burnin", "", {entry(1)});
  const json perf1 = module("burnin", "performance", {entry(1)});
  struct Case {
    const char* name;
    json partial;
    std::vector<json> modules;
    LoadMode load_mode;
  };
  // Two cards are listed in each case. An interrupted worker makes the mode unknown even though
  // both cards have a burn-in. A total of 2 workers without modules reads as one at a time, and a
  // total of 3 with both cards loaded reads as together. Swapping card 1's burn-in for a
  // performance step turns that same total into no_load.
  const Case cases[] = {
      {"interrupted", workers({{0, "ok"}, {1, "interrupted"}}), {burn0, burn1}, LoadMode::unknown},
      {"isolated workers", {{"workers_total", 2}}, {}, LoadMode::one_at_a_time},
      {"together", {{"workers_total", 3}}, {burn0, burn1}, LoadMode::together},
      {"one card unloaded", {{"workers_total", 3}}, {burn0, perf1}, LoadMode::no_load},
      {"clean merged run", {{"workers_total", 1}}, {module("bandwidth", "performance", {entry(0), entry(1)})},
       LoadMode::no_load},
  };
  for (const Case& c : cases) {
    const json doc = {{"gpus", gpus({0, 1})}, {"run", {{"partial", c.partial}}}, {"modules", c.modules}};
    EXPECT_EQ(breakDownRun(doc).facts.load_mode, c.load_mode) << c.name;
  }
  const RunFacts facts =
      breakDownRun({{"gpus", gpus({0, 1})}, {"run", {{"partial", workers({{0, "ok"}, {1, "interrupted"}})}}}}).facts;
  EXPECT_TRUE(facts.any_worker_trouble);
  EXPECT_TRUE(facts.worker_interrupted);
  // With one card the mode is single whatever became of its worker, so the card count outranks the
  // interruption.
  EXPECT_EQ(breakDownRun({{"gpus", gpus({0})}, {"run", {{"partial", workers({{0, "interrupted"}})}}}}).facts.load_mode,
            LoadMode::single);
}

TEST(RunBreakdown, WorkersInEachView) {
  const json doc = {{"gpus", gpus({0, 1})},
                    {"run", {{"partial", workers({{1, "operator_stop"}, {1, "timeout"}, {-1, "ok"}},
                                                 {{"workers_total", 2}, {"in_progress", false}, {"other", 1}})}}}};
  const RunBreakdown b = breakDownRun(doc);
  // View 0 receives card 1's operator stop, since that ends the run for both cards, and the worker
  // with index -1, but not card 1's timeout. The unlisted member "other" is dropped and incomplete
  // is added.
  EXPECT_EQ(b.views[0]["run"]["partial"],
            json::parse(R"({"incomplete":true,"in_progress":false,"workers_total":2,
                            "workers":[{"gpu_index":1,"disposition":"operator_stop"},{"gpu_index":-1,"disposition":"ok"}]})"));
  EXPECT_EQ(b.views[1]["run"]["partial"]["workers"].size(), 3u);
  // An operator stop keeps a failed card Fail and makes every other status Inconclusive.
  EXPECT_EQ(rollUpCardStatus(b.views[0]), Status::Inconclusive);
  // A copy is changed, so the failed entry meets the same operator stop as in the check above.
  json failed = b.views[0];
  failed["modules"] = {module("gemm", "stress", {entry(0, "Fail")})};
  EXPECT_EQ(rollUpCardStatus(failed), Status::Fail);

  const RunBreakdown other = breakDownRun({{"gpus", gpus({0, 1})}, {"run", {{"partial", {{"workers_failed", 2}}}}}});
  // A count of failed workers alone does not make the view incomplete, and the worker list is
  // written as an empty array.
  EXPECT_EQ(other.views[0]["run"]["partial"], json::parse(R"({"incomplete":false,"workers":[]})"));
}

TEST(RunBreakdown, SoakSecondsAndOtherFacts) {
  const json doc = {{"run", {{"soak_override_s", 0}, {"soak_profile_s", 0}, {"command", "gemm"}}},
                    {"host", {{"container", {{"kind", "docker"}}}}},
                    {"modules", {module("nccl", "stress", {entry(0, "Fail")})}}};
  const RunFacts f = breakDownRun(doc).facts;
  // An override of 0 still counts as an override but yields no soak length, while a profile value
  // of 0 is kept as 0.0. Testing the value for zero would lose the first distinction.
  EXPECT_TRUE(f.soak_overridden);
  EXPECT_FALSE(f.soak_seconds);
  EXPECT_EQ(f.profile_seconds, 0.0);
  EXPECT_TRUE(f.in_container);
  EXPECT_TRUE(f.nccl_ran);
  EXPECT_TRUE(f.any_entry_failed);
  // The kind "none" is a written value that means no container, so the member's presence alone
  // must not decide.
  EXPECT_FALSE(breakDownRun({{"host", {{"container", {{"kind", "none"}}}}}}).facts.in_container);
  EXPECT_EQ(breakDownRun({{"run", {{"soak_override_s", 30}}}}).facts.soak_seconds, 30.0);
}

TEST(RunBreakdown, InjectedAndNoexecMarkersVoidTheirRowLoadFailureOnlyTheClaim) {
  const json doc = {{"gpus", gpus({0, 1})},
                    {"modules",
                     {module("gemm", "stress",
                             {entry(0, "Fail", {{"gemm_injected_flag", 1}}), entry(1, "Pass", {{"vram_noexec_flag", 1}})}),
                      module("burnin", "stress", {entry(1, "Pass", {{"heater_aborted_flag", 1}})})}}};
  const RunBreakdown b = breakDownRun(doc);
  EXPECT_TRUE(b.facts.injection_seen);
  EXPECT_EQ(b.voids.voided_rows, (std::set<int32_t>{0, 1}));
  // Card 1 has two voids: the noexec marker on its gemm entry comes first, then the aborted
  // heater, which withdraws only the load claim.
  ASSERT_EQ(b.voids.voids_by_gpu.at(1).size(), 2u);
  EXPECT_EQ(b.voids.voids_by_gpu.at(1)[1].scope, VoidScope::load_claim);
  EXPECT_EQ(b.voids.voids_by_gpu.at(1)[1].code, "heater_aborted_flag");
  // The burn-in entry survives in the view because its void covers the claim and not the row.
  EXPECT_EQ(b.views[1]["modules"][1]["per_gpu"].size(), 1u);
}

// Three things must hold together: the kind driver_error and both phrases in the context. Each of
// the next three negative cases breaks one of them, and the last passes an entry that is not an
// object.
TEST(RunBreakdown, DriverResetOnStep) {
  const auto failed = [](const char* kind, const char* context) {
    return readEntryView(json{{"failure", {{"kind", kind}, {"context", context}}}});
  };
  EXPECT_TRUE(driverResetOnStep(failed("driver_error", "driver reset mid-run; this step ran on the dead context")));
  EXPECT_FALSE(driverResetOnStep(failed("cuda_error", "driver reset mid-run; this step ran on the dead context")));
  EXPECT_FALSE(driverResetOnStep(failed("driver_error", "reset: this step ran on the dead context")));
  EXPECT_FALSE(driverResetOnStep(failed("driver_error", "driver reset mid-run")));
  EXPECT_FALSE(driverResetOnStep(readEntryView(json::array())));
}

}  // namespace
}  // namespace xk::run_breakdown_test
