/*
 * Checks how a card's findings turn into summary clauses: which finding supplies the head, and
 * what evidence, action and reason go with it. Tests set fields on a Card and read it through
 * english() or tldr(), often changing one field and asking again. The order of the steps matters,
 * since a memory sweep counts as warm by what ran before it. The later tests call the helpers for
 * percentages, places, step totals, driver log gaps and observation phrases directly.
 */
#include "judge/summary/summary_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "judge/summary/card_context.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"
#include "report/tldr_render.h"
#include "tests/judge/summary/summary_card.h"

namespace xk::card_tldr_test {
namespace {

using nlohmann::json;
using test::Card;
using test::finding;
using test::step;
using test::vramEntry;

// A memory fault of a run whose load step ("burnin" or "pulse") came before the warm sweep, unless
// the load is empty.
Card vramFault(int warm, int cold, const char* load = "burnin") {
  Card c;
  c.card = {{"outcome", "fault"}, {"kind", "check"}, {"findings", {finding("vram", "fault", "route:vram")}}};
  c.view["modules"].push_back(step("vram-cold", "cold", vramEntry(cold)));
  if (*load) c.view["modules"].push_back(step(load, "stress", {{"status", "Pass"}, {"metrics", json::object()}}));
  c.view["modules"].push_back(step("vram", "stress", vramEntry(warm)));
  return c;
}

const char* const kKnownAnswer = "Why this result: the check compares the card's answers with answers known in advance.";

TEST(CardTldr, AVideoMemoryFault) {
  EXPECT_EQ(vramFault(3, 0).english(),
            (std::vector<std::string>{"FAULTY: video memory returns wrong data.", "Video memory errors on the warm card: 3.",
                                      "Next: memory repair. The check cannot tell which memory chip is faulty, and "
                                      "replacing one may not help; locate the fault before desoldering (technician "
                                      "section).",
                                      kKnownAnswer}));
  const std::vector<std::string> both = vramFault(5, 2).english();
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[1], "Video memory errors: 5 on the warm card, 2 on the cold one.");
  EXPECT_EQ(both[3], "Why this result: the errors repeated on the cold and the warm card; the check compares the "
                     "card's answers with answers known in advance.");
}

// The card is warm only after a load: with none before the sweep, the line says so and counts
// both sweeps, and the confidence does not claim a repeat on a warm card.
TEST(CardTldr, AMemoryFaultWithNoLoadBeforeItIsNotCalledWarm) {
  struct Case {
    const char* what;
    Card card;
    std::string line2;
  };
  // The load is present but follows the sweep, so this card must read like one with no load.
  Card load_after = vramFault(3, 0, "");
  load_after.view["modules"].push_back(step("burnin", "stress", {{"status", "Pass"}, {"metrics", json::object()}}));
  // With no load before the sweep there is no separate warm count, so the third row adds both
  // steps: 5 + 2 = 7.
  const Case cases[] = {
      {"after a pulse", vramFault(3, 0, "pulse"), "Video memory errors on the warm card: 3."},
      {"no load", vramFault(3, 0, ""), "Video memory errors before any load on the card: 3."},
      {"no load, cold errors too", vramFault(5, 2, ""), "Video memory errors before any load on the card: 7."},
      {"the load only after the sweep", load_after, "Video memory errors before any load on the card: 3."},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = c.card.english();
    ASSERT_EQ(lines.size(), 4u) << c.what;
    EXPECT_EQ(lines[1], c.line2) << c.what;
    EXPECT_EQ(lines[3], kKnownAnswer) << c.what;
  }
}

// The vram fault comes first in the list, yet the firmware flag gives the head, so the choice is
// not by position. The evidence and the reason change with it.
TEST(CardTldr, TheFirmwaresOwnFlagWinsOverAnEarlierMemoryFault) {
  Card c = vramFault(3, 0);
  c.card["findings"].push_back(
      finding("row_remap_failure", "fault", "ras:row_remap_failure", {{"flag", "row_remap_failure"}}));
  const std::vector<std::string> lines = c.english();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "FAULTY: the card itself reports that video memory could not replace a faulty row.");
  EXPECT_EQ(lines[1], "This sign comes from NVIDIA's firmware, not from the Quenvale check.");
  EXPECT_EQ(lines.back(), "Why this result: the card's own firmware reports it.");
}

// The full phrase needs the limit and a known vendor. If either is missing the .any key is used,
// so no half-filled sentence appears; the first fallback carries no arguments at all.
TEST(CardTldr, AVendorCountAndItsFallback) {
  Card c;
  c.card = {{"outcome", "fault"},
            {"findings", {finding("retired_pages_over_limit", "fault", "ras:retired_pages_over_limit", {{"n", 12}, {"limit", 8}})}}};
  // dump() writes object keys in alphabetical order, so args comes before key and line in the
  // expected text.
  EXPECT_EQ(c.tldr()[1].dump(),
            R"({"args":{"limit":{"n":8,"u":"count"},"n":{"n":12,"u":"count"},"vendor":{"s":"NVIDIA"}},)"
            R"("key":"tldr.head.fault.vendor_count","line":1})");
  c.card["findings"][0]["args"].erase("limit");
  EXPECT_EQ(c.tldr()[1].dump(), R"({"key":"tldr.head.fault.vendor_count.any","line":1})");
  c.gpu["vendor"] = "unknown";
  c.card["findings"][0]["args"]["limit"] = 8;
  const json unknown_vendor = c.tldr();
  EXPECT_EQ(unknown_vendor[1]["key"], "tldr.head.fault.vendor_count.any");
  EXPECT_EQ(unknown_vendor[2]["key"], "tldr.ev.vendor_count.any");
  EXPECT_EQ(unknown_vendor[3]["key"], "tldr.act.rma.any");
}

// The first finding has a code with no wording and the second has effect incomplete, so neither
// supplies a head. The outcome still gives the status word, and the summary ends there.
TEST(CardTldr, FaultFindingsThatAreNeverChosen) {
  Card c;
  c.card = {{"outcome", "fault"},
            {"findings",
             {finding("no_such_code", "fault", "ras:no_such_code"), finding("vram", "incomplete", "route:vram")}}};
  EXPECT_EQ(c.tldr().dump(), R"([{"key":"tldr.word.fault","line":1}])");
}

// The action depends on more than the code. compute_cold with exact set gives in_package for APPLE
// and the plain action for NVIDIA, and compute_hot_no_cold asks for a cold repeat on NVIDIA but
// gives unlocalized on AMD.
TEST(CardTldr, ComputeFamilies) {
  struct Case {
    const char* code;
    const char* vendor;
    bool exact;
    bool fan_tach;
    const char* head;
    const char* action;
  } cases[] = {
      {"compute_cold", "APPLE", false, false, "tldr.head.fault.compute", "tldr.act.compute_fault.unlocalized"},
      {"compute_cold", "APPLE", true, false, "tldr.head.fault.compute", "tldr.act.compute_fault.in_package"},
      {"compute_cold", "NVIDIA", true, false, "tldr.head.fault.compute", "tldr.act.compute_fault"},
      {"compute_hot_only", "NVIDIA", false, false, "tldr.head.fault.compute.hot_only", "tldr.act.heat_provoked"},
      {"compute_hot_only", "NVIDIA", false, true, "tldr.head.fault.compute.hot_only", "tldr.act.heat_provoked.fan.any"},
      {"compute_wrong_hot", "NVIDIA", false, true, "tldr.head.fault.compute", "tldr.act.compute_fault.fan.any"},
      {"compute_wrong_hot", "NVIDIA", false, false, "tldr.head.fault.compute", "tldr.act.compute_fault.thermal_contact"},
      {"compute_hot_no_cold", "AMD", false, false, "tldr.head.fault.compute", "tldr.act.compute_fault.unlocalized"},
      {"compute_hot_no_cold", "NVIDIA", false, false, "tldr.head.fault.compute", "tldr.act.compute_fault.repeat_cold"},
  };
  for (const Case& k : cases) {
    Card c;
    c.gpu["vendor"] = k.vendor;
    // The table's exact column goes in through heat_provoked.
    c.heat_provoked = k.exact;
    c.card = {{"outcome", "fault"}, {"findings", {finding(k.code, "fault", "route:compute")}}};
    // The fan finding is an anomaly beside the fault: it changes the action to a .fan.any key and
    // leaves the head alone.
    if (k.fan_tach) c.card["findings"].push_back(finding("fan_tach_zero", "anomaly", "rule:fan", {{"fan_pct", 80}}));
    const json tldr = c.tldr();
    EXPECT_EQ(tldr[1]["key"], k.head) << k.code << " " << k.vendor;
    std::string action;
    for (const json& clause : tldr)
      if (clause["line"] == 3) action = clause["key"];
    EXPECT_EQ(action, k.action) << k.code << " " << k.vendor;
  }
}

TEST(CardTldr, ABlockFaultNamesItsStepOnlyWhenItFailedAlone) {
  Card c;
  c.block_step = "sparse";
  c.card = {{"outcome", "fault"}, {"findings", {finding("block", "fault", "route:block")}}};
  c.view["modules"].push_back(step("sparse", "", {{"status", "Fail"}}));
  EXPECT_EQ(c.english()[0], "FAULTY: the \xe2\x80\x9csparse maths\xe2\x80\x9d step got wrong results while the rest computed correctly.");
  EXPECT_EQ(c.english()[1], "A compute check gave wrong answers.");
  // With a second failed step the head can no longer say that the rest computed correctly, so it
  // drops the step name although block_step still says sparse.
  c.view["modules"].push_back(step("raytrace", "", {{"status", "Fail"}}));
  EXPECT_EQ(c.english()[0], "FAULTY: the chip computes wrong results.");
  EXPECT_EQ(c.tldr()[3]["key"], "tldr.act.compute_fault.unlocalized");
}

// The rows fix which field wins. A fault outcome beats kind measurement, while in_progress,
// inventory and measurement beat the certified or not_tested outcome they are paired with. A
// certified card with the window_miss_at_clock_ceiling observation becomes incomplete, and so does
// a card with no outcome.
TEST(CardTldr, Dispatch) {
  struct Case {
    json card;
    const char* line1;
  } cases[] = {
      {{{"outcome", "fault"}, {"kind", "measurement"}}, R"(["tldr.word.fault"])"},
      {{{"outcome", "certified"}, {"kind", "in_progress"}}, R"(["tldr.word.in_progress","tldr.head.in_progress"])"},
      {{{"kind", "inventory"}, {"outcome", "not_tested"}}, R"(["tldr.word.inventory","tldr.head.inventory"])"},
      {{{"kind", "measurement"}, {"outcome", "not_tested"}}, R"(["tldr.word.measurement","tldr.head.measurement.any"])"},
      {{{"outcome", "not_tested"}}, R"(["tldr.word.not_tested","tldr.head.not_tested.nothing_measured"])"},
      {{{"outcome", "certified"}, {"observations", {finding("x", "observation", "rule:power.window_miss_at_clock_ceiling")}}},
       R"(["tldr.word.incomplete","tldr.head.incomplete.unconfirmed.any"])"},
      {{{"outcome", "certified"}}, R"(["tldr.word.no_faults_found","tldr.head.no_faults_found.any"])"},
      {json::object(), R"(["tldr.word.incomplete","tldr.head.incomplete.unconfirmed.any"])"},
  };
  for (const Case& k : cases) {
    Card c;
    c.card = k.card;
    json keys = json::array();
    for (const json& clause : c.tldr())
      if (clause["line"] == 1) keys.push_back(clause["key"]);
    EXPECT_EQ(keys.dump(), k.line1) << k.card.dump();
  }
  Card in_progress;
  in_progress.card = {{"kind", "in_progress"}, {"outcome", "not_tested"}};
  EXPECT_EQ(in_progress.tldr().size(), 2u);
  // A card that is not a JSON object gives an empty summary, unlike the empty object above, which
  // reads as incomplete.
  Card not_object;
  not_object.card = json::array();
  EXPECT_EQ(not_object.tldr(), json::array());
}

TEST(CardTldr, PhraseValues) {
  // 110 + 2^-46 is the next double above 110. A percentage that would round to the same whole
  // number as its reference gets one decimal, and that decimal stays on the value's own side:
  // against 30, 29.97 becomes 29.9 and 30.02 becomes 30.1, not 30.0. Further away, 12.6 is plainly
  // 13.
  struct Pct {
    double value, reference;
    const char* stored;
  } pcts[] = {
      {109.96, 110 + std::ldexp(1.0, -46), R"({"d":1,"n":110.0,"u":"pct"})"},
      {110.04, 110 + std::ldexp(1.0, -46), R"({"d":1,"n":110.1,"u":"pct"})"},
      {110.0, 110 + std::ldexp(1.0, -46), R"({"d":1,"n":110.0,"u":"pct"})"},
      {109.0, 110 + std::ldexp(1.0, -46), R"({"n":109,"u":"pct"})"},
      {95.4, 110 + std::ldexp(1.0, -46), R"({"n":95,"u":"pct"})"},
      {29.97, 30, R"({"d":1,"n":29.9,"u":"pct"})"},
      {30.02, 30, R"({"d":1,"n":30.1,"u":"pct"})"},
      {12.6, 30, R"({"n":13,"u":"pct"})"},
  };
  for (const Pct& p : pcts) EXPECT_EQ(pctArg(p.value, p.reference)->dump(), p.stored) << p.value;
  // A share under one must not read as 100, so 0.9996, or 99.96 percent, becomes 99.9. At the
  // other end 0.0004 is 0.04 percent, too small for one decimal, and gives no value, as do shares
  // below 0 or above 1.
  struct Share {
    std::optional<double> fraction;
    const char* stored;
  } shares[] = {{0.9996, R"({"d":1,"n":99.9,"u":"pct"})"}, {0.995, R"({"d":1,"n":99.5,"u":"pct"})"},
                {1.0, R"({"n":100,"u":"pct"})"},         {0.005, R"({"d":1,"n":0.5,"u":"pct"})"},
                {1.2, "absent"},                          {0.0004, "absent"},
                {-0.5, "absent"},                         {std::nullopt, "absent"}};
  for (const Share& s : shares) {
    const auto value = sharePercent(s.fraction);
    EXPECT_EQ(value ? value->dump() : "absent", s.stored) << s.fraction.value_or(-1);
  }
  const json record = {{"model", "RTX 4090"}, {"pci_bus_id", "0000:01:00.0"}, {"vram_bytes", 8589934592.0}};
  EXPECT_EQ(wherePhrase(0, &record)["k"], "tldr.where.bus");
  EXPECT_EQ(wherePhrase(0, &record)["args"]["vram"].dump(), R"({"n":8,"u":"gb"})");
  json small = record;
  // The 8589934592 bytes above are 8 times 2^30, hence the 8 gb. This is about 0.28 of that unit,
  // too little to state, so the .any key is used.
  small["vram_bytes"] = 300000000;
  EXPECT_EQ(wherePhrase(0, &small)["k"], "tldr.where.bus.any");
  EXPECT_EQ(wherePhrase(2, nullptr).dump(), R"({"args":{"i":{"n":2,"u":"code"}},"k":"tldr.where.index.any"})");
  // foo is not a known step and is dropped, leaving two of three. When nothing is left there is no
  // value, not an empty list.
  EXPECT_EQ(stepListArg({"gemm", "foo", "vram"})->at("list").size(), 2u);
  EXPECT_FALSE(stepListArg({"foo"}));
}

// Warm errors come from three counts: 5 from the vram sweep after the pulse, plus 1 from the soak
// and 1 from the memory window of burnin, 7 in total. The 2 from vram-cold stay cold although that
// step stands after a load.
TEST(CardTldr, StepQueries) {
  Card c;
  const json burnin = {{"status", "Pass"},
                       {"metrics", {{"soak_vram_mismatches_count", 1}, {"memory_window_vram_mismatches_count", 1}}}};
  c.view["modules"].push_back(step("pulse", "stress", {{"status", "Pass"}}));  // the load that warms the sweep
  c.view["modules"].push_back(step("vram", "stress", vramEntry(5)));
  c.view["modules"].push_back(step("vram-cold", "cold", vramEntry(2)));
  c.view["modules"].push_back(step("burnin", "stress", burnin));
  // The entry in per_gpu is a bare number and not an object, so the context leaves this step out
  // and holds 4 of the 5 modules.
  c.view["modules"].push_back({{"module", "perf"}, {"per_gpu", json::array({3})}});
  // The pointer is taken after the last push_back, because a later one could move the array's
  // elements and leave it dangling. Index 3 is burnin, after pulse, vram and vram-cold.
  c.burnin = &c.view["modules"][3]["per_gpu"][0];
  CardTldrFacts facts = c.facts();
  const RunHeaderFacts run;
  const CardTldrContext ctx(facts, run);
  ASSERT_EQ(ctx.steps.size(), 4u);
  const VramMismatchTotals t = vramMismatchTotals(ctx);
  EXPECT_EQ(t.warm, 7);
  EXPECT_EQ(t.cold, 2);
  EXPECT_EQ(t.unstaged, 0);
  EXPECT_EQ(t.before_load, 0);
  EXPECT_EQ(stoppedStepPhrase(ctx, Finding{})->dump(), R"({"k":"tldr.step.burnin"})");
  EXPECT_EQ(blockStep(ctx), nullptr);  // memory steps are never the block
}

// The log and live statuses together pick the kind and the row. A refused log gets its own row
// while live is collected, with a container form, and the .all row when live is x. not_recorded is
// kind 2 for collected and not_loaded, but kind 3 with no row for x.
TEST(CardTldr, DriverLogGaps) {
  struct Case {
    const char* log;
    const char* live;
    bool container;
    int kind;
    const char* row;
  } cases[] = {
      {"collected", "collected", false, 0, ""},
      {"permission_denied", "collected", true, 1, "tldr.item.driver_log.container"},
      {"permission_denied", "collected", false, 1, "tldr.item.driver_log"},
      {"permission_denied", "x", false, 1, "tldr.item.driver_log.all"},
      {"not_recorded", "collected", false, 2, "tldr.cell.driver_log"},
      {"not_recorded", "not_loaded", false, 2, "tldr.cell.driver_log.all"},
      {"not_recorded", "x", false, 3, ""},
      {"odd", "collected", false, 1, "tldr.item.driver_log.unreadable"},
      {"odd", "x", false, 1, "tldr.item.driver_log.all"},
  };
  for (const Case& k : cases) {
    RasReadStatus ras;
    ras.log = k.log;
    ras.live = k.live;
    const DriverLogGap gap = driverLogGap(ras, k.container);
    EXPECT_EQ(gap.kind, k.kind) << k.log << " " << k.live;
    // The empty string stands for a gap without a row. Turning the expected key into std::string
    // makes this a comparison of text, not of pointers.
    EXPECT_EQ(gap.row ? rowKey(*gap.row) : "", std::string(k.row)) << k.log << " " << k.live;
  }
}

TEST(CardTldr, ObservationPhrases) {
  Card c;
  // Puts one finding on the card, builds a new context from it and returns the phrase as text, or
  // absent when powerRuleObservation has none.
  auto observe = [&](json f) {
    c.card = {{"findings", {f}}};
    const CardTldrFacts facts = c.facts();
    const RunHeaderFacts run;
    const CardTldrContext ctx(facts, run);
    const auto phrase = powerRuleObservation(ctx, ctx.card.findings[0]);
    return phrase ? phrase->dump() : std::string("absent");
  };
  // The arguments are renamed, median_w to p_med and limit_w to cap_w, and 110.04 becomes 110.1 as
  // in PhraseValues.
  EXPECT_EQ(observe(finding("power.p1_power_over_limit", "incomplete", "rule:p1", {{"median_w", 312}, {"pct", 110.04}, {"limit_w", 280}})),
            R"({"args":{"cap_w":{"n":280,"u":"w"},"p_med":{"n":312,"u":"w"},"p_pct":{"d":1,"n":110.1,"u":"pct"}},"k":"tldr.obs.p1"})");
  // Without the limit this rule gives no phrase at all, where power_brake_held below falls back to
  // an .any form.
  EXPECT_EQ(observe(finding("power.p1_power_over_limit", "incomplete", "rule:p1", {{"median_w", 312}, {"pct", 110.04}})), "absent");
  EXPECT_EQ(observe(finding("power_brake_held", "incomplete", "rule:b", {{"at_idle", 1}, {"brake_share", 0.25}})),
            R"({"k":"tldr.obs.power_brake.idle"})");
  EXPECT_EQ(observe(finding("power_brake_held", "incomplete", "rule:b", {{"at_idle", 0}, {"brake_share", 0.25}})),
            R"({"args":{"share":{"n":25,"u":"pct"}},"k":"tldr.obs.power_brake"})");
  EXPECT_EQ(observe(finding("power_brake_held", "incomplete", "rule:b", {{"brake_share", 0.0004}})),
            R"({"k":"tldr.obs.power_brake.any"})");
  EXPECT_EQ(observe(finding("watchdog", "incomplete", "run:w", {{"step", "foo"}})), R"({"k":"tldr.obs.watchdog.any"})");
  EXPECT_EQ(observe(finding("unclear", "incomplete", "route:x")), R"({"k":"tldr.obs.unclear"})");
  EXPECT_EQ(observe(finding("xid_79", "observation", "ras:xid_79")), R"({"k":"tldr.obs.xid_link"})");
  EXPECT_EQ(observe(finding("xid_48", "observation", "ras:xid_48")), "absent");

  // 600 s and 3600 s are whole minutes, so they show as 10 and 60.
  EXPECT_EQ(soakShortenedPhrase(test::typedFinding(finding("soak_shortened", "incomplete", "run:s", {{"soak_s", 600}, {"profile_s", 3600}})), "stress").dump(),
            R"({"args":{"profile":{"k":"tldr.profile.stress"},"profile_soak":{"n":60,"u":"min"},"soak":{"n":10,"u":"min"}},"k":"tldr.obs.soak_shortened"})");
  // 90 s is 1.5 minutes, which a whole number of minutes cannot give, so the .s key is used.
  EXPECT_EQ(soakShortenedPhrase(test::typedFinding(finding("soak_shortened", "incomplete", "run:s", {{"soak_s", 90}, {"profile_s", 3600}})), "stress")["k"],
            "tldr.obs.soak_shortened.s");
  EXPECT_EQ(soakShortenedPhrase(test::typedFinding(finding("soak_shortened", "incomplete", "run:s", {{"soak_s", 90}, {"profile_s", 3600}})), "quick")["k"],
            "tldr.obs.soak_shortened.any");
  // The unit tag separates a quantity from an identifier: 3 here is a count, while 79 below is a
  // code.
  EXPECT_EQ(historyPhrase(test::typedFinding(finding("retired_pages", "observation", "ras:x", {{"form", "table"}, {"n", 3}})))->dump(),
            R"({"args":{"n":{"n":3,"u":"count"}},"k":"tldr.hist.bad_pages"})");
  EXPECT_EQ(historyPhrase(test::typedFinding(finding("xid_79", "observation", "ras:xid_79", {{"code", 79}})))->dump(),
            R"({"args":{"code":{"n":79,"u":"code"}},"k":"tldr.hist.xid"})");
}

}  // namespace
}  // namespace xk::card_tldr_test
