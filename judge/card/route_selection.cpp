/*
 * Builds the judgement of one card from its evidence, the run facts and its void records.
 * selectRoute passes a single CardFindings through the stages in a fixed order: voids and
 * run-level findings, reliability counters, the routes of the fired classes, then the thermal,
 * power and burn-in rules. The outcome is computed after those stages, because it depends on what
 * they left in the card. The JSON entry is written from the same card, and its lists are then
 * moved into the result. The route table ties a class name to a gate and to the actions looked up
 * under that name.
 */
#include "judge/card/route_selection.h"

#include <algorithm>
#include <array>
#include <optional>

#include "judge/card/burnin_rules.h"
#include "judge/card/card_outcome.h"
#include "judge/card/promotion_rules.h"
#include "judge/card/ras_monitor.h"
#include "judge/catalogs/check_proof.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"

namespace xk {

namespace {

using nlohmann::json;

bool always(const CardEvidence&, const RunFacts&) { return true; }
bool thermalDependentGate(const CardEvidence& ev, const RunFacts&) { return ev.thermal_dependent; }
bool blockFaultGate(const CardEvidence& ev, const RunFacts&) { return ev.block_fault; }
bool thermalThrottleGate(const CardEvidence& ev, const RunFacts&) { return ev.thermal_throttle; }
bool ncclRanGate(const CardEvidence&, const RunFacts& facts) { return facts.nccl_ran; }
bool capabilityOnlyGate(const CardEvidence& ev, const RunFacts& facts) {
  return facts.capability_only && !ev.worker_trouble;
}

void raiseToInProgress(const CardEvidence&, const RunFacts&, CardFindings& card) { raiseCardKind(card, "in_progress"); }
void raiseToInventory(const CardEvidence&, const RunFacts&, CardFindings& card) { raiseCardKind(card, "inventory"); }
void raiseToMeasurement(const CardEvidence&, const RunFacts&, CardFindings& card) { raiseCardKind(card, "measurement"); }
void markNoFaultRouted(const CardEvidence&, const RunFacts&, CardFindings& card) { card.no_fault_routed = true; }

// A name without a row yields null, which runRoutes takes as nothing to do, so a name in the route
// table must match the route actions' spelling exactly.
RouteFn actionOf(const char* name) {
  const RouteActions* row = findRouteActions(name);
  return row != nullptr ? row->action : nullptr;
}
RouteFn fallbackOf(const char* name) {
  const RouteActions* row = findRouteActions(name);
  return row != nullptr ? row->fallback : nullptr;
}

// A route whose action and fallback are those of the route actions of the same name.
RouteRule acted(const char* name, RouteGate gate = always) {
  // A route gated by always can never reach its fallback, so it gets null here even if its row of
  // route actions has one.
  return {name, gate, actionOf(name), gate == always ? nullptr : fallbackOf(name)};
}

int kindRank(const std::string& word) {
  if (word == "measurement") return 1;
  if (word == "in_progress") return 2;
  if (word == "inventory") return 3;
  return 0;
}

bool hasInterrupted(const CardEvidence& ev) {
  return std::find(ev.worker_dispositions.begin(), ev.worker_dispositions.end(), "interrupted") !=
         ev.worker_dispositions.end();
}

void addVoidFindings(const std::vector<VoidRecord>& voids, CardFindings& card) {
  // The first record that saw the driver reset on this card. The driver_reset findings below take
  // their place from it, whichever record they come from.
  const VoidRecord* reset_record = nullptr;
  for (const VoidRecord& v : voids) {
    if (v.driver_reset_here) {
      reset_record = &v;
      break;
    }
  }
  for (const VoidRecord& v : voids) {
    Finding finding = makeFinding(loadClaimName(v.claim), "not_tested", "", "void:" + v.code);
    // A void with any other claim names its own module and stage. A driver_reset one is placed
    // where the reset was seen, and stays without module and stage when no record has
    // driver_reset_here set.
    if (v.claim != LoadClaim::driver_reset)
      finding = withModuleAndStage(std::move(finding), nullptr, v.module, v.stage);
    else if (reset_record != nullptr)
      finding = withModuleAndStage(std::move(finding), nullptr, reset_record->module, reset_record->stage);
    addFinding(card, std::move(finding));
  }
}

void addRunFindings(const RunFacts& facts, const std::vector<VoidRecord>& voids, CardFindings& card) {
  // A card with an injected void of its own already has a finding for it from addVoidFindings, so
  // the run-level one is kept for the cards the injection did not void.
  const bool injected_here =
      std::any_of(voids.begin(), voids.end(), [](const VoidRecord& v) { return v.claim == LoadClaim::injected; });
  if (facts.injection_seen && !injected_here)
    addFinding(card, makeFinding("injection_in_run", "incomplete", "bench", "run:injection_in_run"));
  // A soak counts as shortened unless both lengths are known and the soak ran at least the
  // profile's; an unordered comparison (NaN) counts as shortened.
  const bool full_length = facts.soak_seconds && facts.profile_seconds && *facts.soak_seconds >= *facts.profile_seconds;
  // An override alone is no finding: 1800 s against a profile of 1800 s passes, while 600 s
  // against 1800 s is reported. An unknown length is reported too, with whichever of the two
  // arguments is known.
  if (facts.soak_overridden && !full_length) {
    Finding finding = makeFinding("soak_shortened", "incomplete", "conditions", "run:soak_shortened");
    if (facts.soak_seconds) setFiniteArg(finding.args, ArgNumber::soak_s, *facts.soak_seconds);
    if (facts.profile_seconds) setFiniteArg(finding.args, ArgNumber::profile_s, *facts.profile_seconds);
    addFinding(card, std::move(finding));
  }
}

void runRoutes(const CardEvidence& ev, const RunFacts& facts, CardFindings& card) {
  // The outer loop follows the order in which the classes fired, so the findings come in that
  // order and not in table order. A fired class without a row in the table adds nothing.
  for (const FiredClass& fired : ev.fired_classes) {
    for (const RouteRule& rule : routeTable()) {
      if (fired.name != rule.name) continue;
      const RouteFn fn = rule.gate(ev, facts) ? rule.action : rule.fallback;
      if (fn != nullptr) fn(ev, facts, card);
    }
  }
}

json findingsJson(const std::vector<Finding>& findings) {
  json list = json::array();
  for (const Finding& f : findings) list.push_back(findingToJson(f));
  return list;
}

// Joins the components of the fault findings, each word once and in order of first appearance. The
// linear search keeps that order, which a set would lose.
json faultComponents(const CardFindings& card) {
  std::vector<std::string> words;
  for (const Finding& f : card.findings) {
    if (f.effect != "fault") continue;
    for (const std::string& c : f.components)
      if (std::find(words.begin(), words.end(), c) == words.end()) words.push_back(c);
  }
  return words;
}

}  // namespace

const std::vector<RouteRule>& routeTable() {
  // Filled on the first call, which is when acted() looks up the route actions, and shared by
  // later calls. The names are unique, so a fired class matches at most one row. The rows written
  // out in braces take an action from this file, or none at all.
  static const std::vector<RouteRule> kTable = {
      {"rma_firmware", always, nullptr, nullptr},
      acted("driver_reset"),
      acted("fan"),
      acted("thermal_dependent", thermalDependentGate),
      acted("vram"),
      acted("hot_untested_cold", thermalDependentGate),
      acted("compute_unvalidated"),
      acted("compute_cold"),
      acted("pcie"),
      acted("fabric"),
      acted("block_fault", blockFaultGate),
      acted("vrm", vrmGate),
      acted("thermal_throttle", thermalThrottleGate),
      {"in_progress", always, raiseToInProgress, nullptr},
      acted("crash"),
      acted("xid_under_load"),
      acted("raster"),
      acted("fabric_history", ncclRanGate),
      {"inventory_only", inventoryGate, raiseToInventory, fallbackOf("inventory_only")},
      {"no_fault", always, markNoFaultRouted, nullptr},
      acted("not_certifiable"),
      acted("could_not_run"),
      {"capability_only", capabilityOnlyGate, raiseToMeasurement, fallbackOf("capability_only")},
      acted("unclear"),
  };
  return kTable;
}

bool vrmGate(const CardEvidence& ev, const RunFacts&) {
  return hardwareBrakeHeld(ev) || maxMetricOnCard(ev, metric::pulse_idle_power_brake_flag) > 0;
}

bool inventoryGate(const CardEvidence& ev, const RunFacts& facts) {
  // Tested first, so a run in which nothing ran is inventory even for a card with worker trouble.
  if (facts.nothing_ran) return true;
  if (!facts.measuring_command) return false;
  // Worker trouble keeps a card without entries out of the inventory kind: its measurement was
  // attempted and lost, so the inventory_only route takes its fallback instead.
  return facts.gpus_with_entries.count(ev.gpu_index) == 0 && !ev.worker_trouble;
}

void raiseCardKind(CardFindings& card, const std::string& word) {
  // The strict comparison makes the result independent of the order of the raises: a card already
  // at "inventory" (3) stays there when the in_progress route asks for rank 2.
  if (kindRank(word) > kindRank(card.kind)) card.kind = word;
}

std::vector<std::string> reasonClassesOf(const CardFindings& card) {
  static constexpr std::array<const char*, 6> kOrder = {"conditions", "bench", "unconfirmed",
                                                        "scope",      "tool",  "borderline"};
  std::vector<std::string> classes;
  // Walking the fixed order instead of the findings gives both the order and the uniqueness:
  // findings of class tool, bench and tool yield bench, tool. Fault and not_tested findings do not
  // count, whatever reason class they carry.
  for (const char* reason : kOrder) {
    const bool carried = std::any_of(card.findings.begin(), card.findings.end(), [&](const Finding& f) {
      return (f.effect == "incomplete" || f.effect == "anomaly") && f.reason_class == reason;
    });
    if (carried) classes.emplace_back(reason);
  }
  return classes;
}

CardTldrFacts fillCardTldrFacts(const json& view, const CardEvidence& ev) {
  CardTldrFacts facts;
  // Only the address is stored, so the view must outlive the returned facts.
  facts.view = &view;
  // Compared by address: the parsed run is taken over only when it was read from this very JSON
  // object, not from an equal copy.
  if (ev.run != nullptr && ev.run->source == &view) facts.run = ev.run;
  facts.burnin_entry = ev.burnin_entry;
  facts.inventory_entry = ev.inventory_entry;
  facts.heat_provoked = ev.heat_provoked;
  std::vector<const FailedEntry*> firsts;  // the first entry of each distinct block step
  for (const FailedEntry& failed : ev.failed_entries) {
    if (!isBlockStep(failed.step)) continue;
    const bool seen = std::any_of(firsts.begin(), firsts.end(), [&](const FailedEntry* f) { return f->step == failed.step; });
    if (!seen) firsts.push_back(&failed);
  }
  // Two failures of the same step still count as one, and the stage is that of the earlier entry.
  // Failures of two different steps leave both fields unset, since neither can be singled out.
  if (firsts.size() == 1) {
    facts.block_step = firsts[0]->step;
    facts.block_stage = firsts[0]->stage;
  }
  return facts;
}

CardJudgement selectRoute(const RunView& view, int32_t gpu_index, const RunFacts& facts,
                          const std::vector<VoidRecord>& voids, const CardEvidence& ev) {
  CardFindings card;
  // The gate is asked directly, so the card becomes inventory even when the inventory_only class
  // did not fire for it.
  if (inventoryGate(ev, facts)) raiseCardKind(card, "inventory");
  addVoidFindings(voids, card);
  addRunFindings(facts, voids, card);
  CardJudgement result;
  result.ras_flag = rasMonitor(ev, card);
  runRoutes(ev, facts, card);
  if (ev.burnin_entry != nullptr) addThermalSlowdownFinding(ev, card);
  powerWindowRule(ev, card);
  // These rows are read from the burn-in entry, so a card without one skips them. A missing
  // inventory entry is passed as a null JSON value, static so that the reference stays valid.
  if (ev.burnin_entry != nullptr) {
    static const json kNone;
    const std::vector<PromotionRow> rows = evaluatePowerRows(*ev.burnin_entry, ev.inventory_entry != nullptr ? *ev.inventory_entry : kNone,
                                        false, std::nullopt);
    applyPromotions(rows, facts, card);
  }

  const std::optional<std::string> outcome = cardOutcome(card, voids);
  const std::string first_class = ev.fired_classes.empty() ? std::string() : ev.fired_classes.front().name;
  // An incomplete card has to say why. When no finding gives a listed reason class, this one
  // supplies "unconfirmed". Its source names the first fired class, such as "route:vram", or
  // "route:unclear" when none fired. The outcome computed above is kept as it is.
  if (outcome && *outcome == "incomplete" && reasonClassesOf(card).empty())
    addFinding(card, makeFinding("unclear", "incomplete", "unconfirmed",
                                 "route:" + (first_class.empty() ? std::string("unclear") : first_class)));

  JudgedCard& judged = result.judged;
  judged.gpu_index = gpu_index;
  judged.kind = card.kind;
  judged.outcome = outcome;
  if (outcome && *outcome == "incomplete") judged.reason_classes = reasonClassesOf(card);
  judged.ras = rasReadStatus(ev);

  json entry = json::object();
  entry["gpu_index"] = gpu_index;
  entry["kind"] = card.kind;
  // A simulated card's judgement is the program's behaviour on its model, never evidence about a
  // real card: every reader of the entry can say so beside the outcome.
  if (ev.inventory_entry != nullptr && readCardView(*ev.inventory_entry).simulated) entry["simulated"] = true;
  // A card without an outcome gets no "outcome" key at all, rather than an empty one.
  if (outcome) {
    entry["outcome"] = *outcome;
    if (*outcome == "certified") entry["basis"] = "route_160";
    if (*outcome == "incomplete") entry["reason_class"] = judged.reason_classes;
  }
  entry["route"] = first_class;
  json fired = json::array();
  for (const FiredClass& c : ev.fired_classes) fired.push_back(c.name);
  entry["fired"] = std::move(fired);
  json void_list = json::array();
  for (const VoidRecord& v : voids) {
    json item = {{"code", v.code}, {"scope", voidScopeName(v.scope)}};
    if (!v.module.empty()) item["module"] = v.module;
    if (!v.stage.empty()) item["stage"] = v.stage;
    void_list.push_back(std::move(item));
  }
  entry["voids"] = std::move(void_list);
  entry["findings"] = findingsJson(card.findings);
  entry["observations"] = findingsJson(card.observations);
  entry["components"] = outcome && *outcome == "fault" ? faultComponents(card) : json::array();
  entry["candidates"] = candidatesToJson(card.candidates);
  // The set makes the signals unique and sorted, so the list does not depend on the order in which
  // they were found.
  const std::set<std::string> signals = collectSignals(view);
  entry["signals"] = json(std::vector<std::string>(signals.begin(), signals.end()));
  entry["ras"] = rasReadStatusToJson(judged.ras);
  // The moves must stay below the last use of the card: the findings, components and candidates of
  // the entry are read from these lists, which are unspecified once moved from.
  judged.findings = std::move(card.findings);
  judged.observations = std::move(card.observations);
  judged.candidates = std::move(card.candidates);

  result.card = std::move(entry);
  result.interrupted = hasInterrupted(ev);
  // Passes the view's own source object, not a copy, because fillCardTldrFacts compares its
  // address. view.source must therefore not be null.
  result.tldr = fillCardTldrFacts(*view.source, ev);
  return result;
}

}  // namespace xk
