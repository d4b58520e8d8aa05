/*
 * Checks the wording of one card's summary for certified, not-tested, measurement and incomplete
 * outcomes. A test fills a Card with an outcome, findings and module steps, and passes the run's
 * facts separately because the command and a container change the wording. It then compares the
 * English lines from english(), or the clauses from tldr(), which carry a key, a line number and
 * arguments. The last tests build a Context from the Card and call candidateList, notCheckedItems
 * and addScopeLine directly.
 */
#include "judge/summary/card_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "judge/summary/action_lines.h"
#include "judge/summary/card_context.h"
#include "tests/judge/summary/summary_card.h"

namespace xk::card_bodies_test {
namespace {

using nlohmann::json;
using test::Card;
using test::finding;
using test::step;
using BodyLines = std::vector<std::string>;

json pass(json metrics = json::object()) { return {{"status", "Pass"}, {"metrics", std::move(metrics)}}; }

RunHeaderFacts run(const char* profile = "", const char* command = "collect", int cards = 1, bool container = false) {
  RunHeaderFacts r;
  r.profile = profile;
  r.command = command;
  r.card_count = cards;
  r.in_container = container;
  return r;
}

TEST(CardBodies, ACertifiedStressRun) {
  Card c;
  c.card = {{"outcome", "certified"}, {"kind", "check"}};
  c.view["modules"].push_back(step("gemm", "stress", pass({{"gemm_tflops_best_of_fp32", 80}})));
  c.view["modules"].push_back(step("vram", "stress", pass({{"vram_sweep_mismatches_count", 0}, {"vram_tested_bytes_sum", 1e9}})));
  // The \x escapes are the UTF-8 bytes of curly quotes. A hex escape takes in every hex digit
  // after it, so a word starting with a to f straight after a quote would need the literal split
  // in two.
  EXPECT_EQ(c.english(run("stress")),
            (BodyLines{"NO FAULTS FOUND: in the \xe2\x80\x9cStress\xe2\x80\x9d check.", "Checked, no errors: matrix maths and video memory.",
                   "Next: by this check, no repair is needed."}));
}

// The head names the step and the cause together or not at all: timeout has wording, slow has
// none, and then the step name goes too although gemm is still in the arguments.
TEST(CardBodies, ANotTestedStep) {
  Card c;
  c.card = {{"outcome", "not_tested"}, {"findings", {finding("step", "not_tested", "run:step", {{"step", "gemm"}, {"why", "timeout"}})}}};
  EXPECT_EQ(c.english()[0], "NO RESULT: the \xe2\x80\x9cmatrix maths\xe2\x80\x9d step could not measure the card because the time allowed ran out.");
  c.card["findings"][0]["args"]["why"] = "slow";
  EXPECT_EQ(c.english()[0], "NO RESULT: a step could not measure the card.");
}

// The action follows from more than the code: driver_reset gets the .copy action for the bandwidth
// module and .any for gemm, and device_lost on unified memory in a container gets the
// soldered.container one.
TEST(CardBodies, NotTestedCauses) {
  struct Case {
    json finding;
    const char* memory;
    RunHeaderFacts run;
    const char* head;
    const char* action;
  } cases[] = {
      {{{"code", "driver_reset"}, {"effect", "not_tested"}, {"module", "bandwidth"}}, "dedicated", run(),
       "tldr.head.not_tested.driver_reset", "tldr.act.driver_reset.copy"},
      {{{"code", "driver_reset"}, {"effect", "not_tested"}, {"module", "gemm"}}, "dedicated", run(),
       "tldr.head.not_tested.driver_reset", "tldr.act.driver_reset.any"},
      {{{"code", "device_lost"}, {"effect", "not_tested"}}, "unified", run("", "collect", 1, true),
       "tldr.head.not_tested.device_lost.any", "tldr.act.driver_reset.soldered.container"},
      {{{"code", "crash"}, {"effect", "not_tested"}, {"module", "gemm"}}, "dedicated", run("", "collect", 2),
       "tldr.head.not_tested.crash", "tldr.act.crash.any"},
      {{{"code", "noexec"}, {"effect", "not_tested"}, {"source", "void:vram_residency_unproven_flag"}}, "dedicated", run(),
       "tldr.head.not_tested.not_card_memory", "tldr.act.free_memory.any"},
      {{{"code", "row_remap_pending"}, {"effect", "not_tested"}}, "dedicated", run(), "tldr.head.not_tested.memory_pending",
       "tldr.act.reboot_repeat.any"},
  };
  for (const Case& k : cases) {
    Card c;
    c.gpu["memory_topology"] = k.memory;
    c.card = {{"outcome", "not_tested"}, {"findings", {k.finding}}};
    std::string head, action;
    for (const json& clause : c.tldr(k.run)) {
      if (clause["line"] == 1 && clause["key"] != "tldr.word.not_tested") head = clause["key"];
      if (clause["line"] == 3) action = clause["key"];
    }
    EXPECT_EQ(head, k.head) << k.finding.dump();
    EXPECT_EQ(action, k.action) << k.finding.dump();
  }
}

// The failure kind of the step decides the advice, while the finding stays the same. Unsupported
// gives not_applicable and ends with a scope line; driver_error ends with the retry_report action,
// so no scope line follows it.
TEST(CardBodies, NothingMeasuredByAMeasuringCommandCannotBeRepeatedAway) {
  Card c;
  c.card = {{"outcome", "not_tested"}, {"findings", {finding("nothing_measured", "not_tested", "run:none")}}};
  c.view["modules"].push_back(step("vram", "health", {{"status", "Inconclusive"}, {"failure", {{"kind", "unsupported"}}}}));
  const json unsupported = c.tldr(run("", "vram"));
  EXPECT_EQ(unsupported[2]["key"], "tldr.act.not_applicable");
  EXPECT_EQ(unsupported.back()["key"], "tldr.scope.not_checked");
  c.view["modules"][0]["per_gpu"][0]["failure"]["kind"] = "driver_error";
  const json driver_error = c.tldr(run("", "vram"));
  EXPECT_EQ(driver_error.back()["key"], "tldr.act.retry_report.any");
}

// Kind measurement wins over the certified outcome. Under gemm the name comes from the burnin
// entry: verify_skipped_flag 1 gives Max power and 0 gives matrix maths. The gui command gets a
// sentence without a name.
TEST(CardBodies, Measurements) {
  Card c;
  const json burnin = {{"status", "Pass"}, {"metrics", {{"verify_skipped_flag", 1}}}};
  // burnin is a pointer, so the entry must be a named object that outlives the english() calls
  // that read it.
  c.burnin = &burnin;
  c.card = {{"kind", "measurement"}, {"outcome", "certified"}};
  EXPECT_EQ(c.english(run("", "gemm"))[0],
            "MEASUREMENT, NOT A HEALTH CHECK: \xe2\x80\x9cMax power\xe2\x80\x9d does not check whether the card computes correctly.");
  const json verified = {{"status", "Pass"}, {"metrics", {{"verify_skipped_flag", 0}}}};
  c.burnin = &verified;
  EXPECT_EQ(c.english(run("", "gemm"))[0],
            "MEASUREMENT, NOT A HEALTH CHECK: \xe2\x80\x9cmatrix maths\xe2\x80\x9d does not check whether the card computes correctly.");
  EXPECT_EQ(c.english(run("", "gui"))[0], "MEASUREMENT, NOT A HEALTH CHECK: whether the card computes correctly was not checked.");
}

// The cap from the finding's arguments, 300, appears in the advice and not in the head.
TEST(CardBodies, AFactoryLimitThatWasLowered) {
  Card c;
  c.card = {{"outcome", "incomplete"},
            {"reason_class", {"conditions"}},
            {"findings", {{{"code", "power_cap_below_verdict_flag"}, {"effect", "incomplete"}, {"reason_class", "conditions"},
                           {"source", "rule:power_cap"}, {"args", {{"cap_w", 300}}}}}}};
  const BodyLines lines = c.english();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INCOMPLETE CHECK: the card ran below its factory power limit.");
  // rfind with position 0 can match just at the start, so this is a prefix test that leaves the
  // rest of the line open. The bytes c2 a0 are a no-break space between 300 and W.
  EXPECT_EQ(lines.back().rfind("Next: restore the factory power limit and repeat. This report holds only at 300\xc2\xa0W;", 0), 0u)
      << lines.back();
}

// A collective_failed finding with a timeout needs deadline_s as well, here 120, to be called
// hung. Without it the head stays the plain collective one, and the action is the same for both.
TEST(CardBodies, IncompleteBranches) {
  struct Case {
    json finding;
    bool container;
    const char* line1;
    const char* line3;
  } cases[] = {
      {{{"code", "collective_failed"}, {"args", {{"why", "timeout"}}}}, false, "tldr.head.incomplete.bench.collective",
       "tldr.act.repeat_collective"},
      {{{"code", "collective_failed"}, {"args", {{"why", "timeout"}, {"deadline_s", 120}}}}, false,
       "tldr.head.incomplete.bench.collective_hung", "tldr.act.repeat_collective"},
      {{{"code", "injection_in_run"}}, false, "tldr.head.incomplete.injected_elsewhere", "tldr.act.injection_off.any"},
      {{{"code", "gemm_exact_unseen_flag"}}, false, "tldr.head.incomplete.tool.exact_unseen", "tldr.act.program_limit"},
      {{{"code", "compute_exact_stack"}}, true, "tldr.head.incomplete.unconfirmed", "tldr.act.driver_update.container"},
      {{{"code", "power_brake_held"}, {"args", {{"brake_share", 0.5}}}}, true, "tldr.head.incomplete.power_brake.any",
       "tldr.act.power_brake.container"},
  };
  for (const Case& k : cases) {
    Card c;
    json f = k.finding;
    // Effect, reason class and source are set alike for the whole table, so a difference in the
    // result comes from the code, the arguments or the container.
    f["effect"] = "incomplete";
    f["reason_class"] = "bench";
    f["source"] = "route:x";
    c.card = {{"outcome", "incomplete"}, {"reason_class", {"bench"}}, {"findings", {f}}};
    const json tldr = c.tldr(run("", "collect", 1, k.container));
    std::string line3;
    bool scope = false;
    for (const json& clause : tldr) {
      if (clause["line"] == 3 && line3.empty()) line3 = clause["key"];
      scope |= clause["line"] == 4;
    }
    EXPECT_EQ(tldr[1]["key"], k.line1) << f.dump();
    EXPECT_EQ(line3, k.line3) << f.dump();
    if (f["code"] == "injection_in_run") {
      EXPECT_FALSE(scope);
    }
  }
}

// The same finding reads differently by run: in a container the observation is the .share phrase,
// outside it the plain one. It is a phrase nested in the head's arguments, hence the path through
// args, obs and k.
TEST(CardBodies, HeldSlowdownInAContainerShowsTheShare) {
  Card c;
  c.card = {{"outcome", "incomplete"},
            {"reason_class", {"unconfirmed"}},
            {"findings", {{{"code", "thermal_slowdown_held"}, {"effect", "incomplete"}, {"reason_class", "unconfirmed"},
                           {"source", "rule:thermal"},
                           {"args", {{"share", 0.95}, {"fan_pct", 100}, {"peak_c", 88}, {"slowdown_c", 90}}}}}}};
  EXPECT_EQ(c.tldr(run("", "collect", 1, true))[1]["args"]["obs"]["k"], "tldr.obs.thermal_slowdown_held.share");
  EXPECT_EQ(c.tldr(run())[1]["args"]["obs"]["k"], "tldr.obs.thermal_slowdown_held");
}

// A card's context, with the facts and run it refers to.
struct Context {
  Context(const Card& c, RunHeaderFacts r) : run(std::move(r)), facts(c.facts()), ctx(facts, run) {}
  // Members are initialised in the order declared here, whatever the constructor's list says, and
  // ctx takes the two before it. Moving ctx up would hand it objects not yet built.
  RunHeaderFacts run;
  CardTldrFacts facts;
  CardTldrContext ctx;
};

// Candidates can change, merge or drop out: host becomes power_supply when power_brake_held is
// found, vrm_power with power_connector gives one power_cables entry, and a max of 1 cuts off
// cooling. Host and gpu_core in a container leave no list.
TEST(CardBodies, CandidatesInTheirFixedOrder) {
  struct Case {
    json candidates;
    json findings;
    const char* memory;
    bool container;
    size_t max;
    const char* list;
  } cases[] = {
      {{{{"subject", "host"}}, {{"class", "fan"}}}, json::array(), "dedicated", false, 1, R"(["tldr.cand.host_settings"])"},
      {{{{"subject", "host"}}, {{"class", "fan"}}}, json::array(), "dedicated", false, 3,
       R"(["tldr.cand.host_settings","tldr.cand.cooling"])"},
      {{{{"subject", "host"}}}, {finding("power_brake_held", "incomplete", "rule:b")}, "dedicated", false, 3,
       R"(["tldr.cand.power_supply"])"},
      {{{{"subject", "host"}}, {{"class", "gpu_core"}}}, json::array(), "dedicated", true, 3, "absent"},
      {{{{"class", "pcie_link"}}, {{"class", "other"}}}, json::array(), "unified", false, 3, "absent"},
      {{{{"class", "vrm_power"}}, {{"class", "power_connector"}}}, json::array(), "dedicated", false, 3,
       R"(["tldr.cand.power_cables"])"},
      {json::array(), json::array(), "dedicated", false, 3, "absent"},
  };
  for (const Case& k : cases) {
    Card c;
    c.gpu["memory_topology"] = k.memory;
    c.card = {{"candidates", k.candidates}, {"findings", k.findings}};
    const Context context(c, run("", "collect", 1, k.container));
    const auto list = candidateList(context.ctx, k.max);
    json keys = json::array();
    if (list)
      for (const json& item : (*list)["list"]) keys.push_back(item["k"]);
    // The word absent stands for no list, which must stay distinct from an empty one that would
    // dump as [].
    EXPECT_EQ(list ? keys.dump() : "absent", k.list) << k.candidates.dump();
  }
}

TEST(CardBodies, TheScopeLineShowsThreeItemsAndCountsTheRest) {
  for (size_t cells : {1u, 2u, 3u, 4u}) {
    Card c;
    json unread = json::array();
    const char* names[] = {"ecc", "row_remap", "sram_ecc", "retired_pages"};
    // Each status gives one item: denied, unreadable, not recorded, and the driver log.
    const char* statuses[] = {"permission_denied", "odd", "not_recorded", "not_recorded"};
    for (size_t i = 0; i < cells && i < 3; ++i) unread.push_back({{"cell", names[i]}, {"status", statuses[i]}});
    c.card = {{"outcome", "not_tested"}, {"ras", {{"unread", unread}, {"log", cells == 4 ? "permission_denied" : "collected"}}}};
    const Context context(c, RunHeaderFacts{});
    EXPECT_EQ(notCheckedItems(context.ctx).size(), cells);
    TldrClauses clauses;
    addScopeLine(context.ctx, clauses);
    ASSERT_EQ(clauses.size(), 1u);
    const json& items = clauses[0].args["items"]["list"];
    // With four items the line still has four entries: three named ones and a last one that counts
    // the one left over.
    EXPECT_EQ(items.size(), std::min<size_t>(cells, 4));
    if (cells == 4) {
      EXPECT_EQ(items[3].dump(), R"({"args":{"n":{"n":1,"u":"count"}},"k":"tldr.item.more"})");
    }
  }
}

// The steps come out as gemm, vram, burnin and not in the order the worker listed them, and the
// number 5 is dropped because it is no step name. The gemm module has an empty per_gpu, so it
// still counts as left.
TEST(CardBodies, TheScopeLineNamesStepsLeftByAStoppedWorker) {
  Card c;
  c.card = {{"outcome", "not_tested"}};
  c.view["modules"].push_back({{"module", "gemm"}, {"per_gpu", json::array()}});
  c.view["run"] = {{"partial", {{"workers", {{{"steps_left", {"vram", "burnin", "gemm", 5}}}}}}}};
  const Context context(c, RunHeaderFacts{});
  const auto items = notCheckedItems(context.ctx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(), R"({"args":{"steps":{"list":[{"k":"tldr.step.gemm"},{"k":"tldr.step.vram"},{"k":"tldr.step.burnin"}]}},"k":"tldr.item.steps"})");
}

}  // namespace
}  // namespace xk::card_bodies_test
