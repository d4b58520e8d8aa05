/*
 * Splits one run document into a view per card and settles the verdict each view shows. The work
 * is a chain in a fixed order: the cards, the step entries assigned to them, the facts of the
 * whole run, the claims that void load results, then the views, each stage reading what the
 * earlier ones produced. Card -1 stands for entries without a usable index. The step entries hold
 * pointers into the document, so it must outlive the breakdown and stay unchanged.
 */
#include "judge/run_breakdown.h"

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/finding.h"
#include "judge/marker_table.h"
#include "judge/run_readers.h"
#include "judge/run_signals.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"

namespace xk {

using nlohmann::json;

namespace {

// The card index an entry names: its "gpu_index" when that is a JSON number, else none.
std::optional<int32_t> entryIndex(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("gpu_index");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  // A negative number is passed on as it is; both callers treat it like a missing index.
  return jsonIntOr(entry, "gpu_index", -1);
}

bool hasClaim(const json& entry, const char* claim) { return !markersWithClaim(entry, claim).empty(); }

}  // namespace

// An entry's void records follow the order of these rules. Scope "row" voids the whole entry,
// while "load_claim" only leaves a record. The driver_reset rule ignores the entry and looks at
// the run, so one signalled reset voids every row of the run.
const std::vector<LoadClaimRule>& loadClaimTable() {
  static const std::vector<LoadClaimRule> kRules = {
      {"injected", "row", [](const json& entry, const RunFacts&) { return hasClaim(entry, "injected"); }},
      {"driver_reset", "row", [](const json&, const RunFacts& facts) { return facts.driver_reset_signalled; }},
      {"noexec", "row", [](const json& entry, const RunFacts&) { return hasClaim(entry, "noexec"); }},
      {"load_failed", "load_claim", [](const json& entry, const RunFacts&) { return hasClaim(entry, "load_failed"); }},
  };
  return kRules;
}

// A burnin step with no stage counts as a load step too; one with another stage, such as
// "performance", does not.
bool isBurninLoadStep(const std::string& module, const std::string& stage) {
  return isStep(module, StepId::burnin) && (stage == "stress" || stage.empty());
}

// All three conditions must hold: the failure kind, the prefix at the very start of the context,
// and the phrase about this step. It marks the entries that state the reset themselves, as opposed
// to those voided only because the run had one.
bool driverResetOnStep(const json& entry) {
  const json& failure = objectMember(entry, "failure");
  const std::string context = stringMember(failure, "context");
  return parseFailureKind(stringMember(failure, "kind")) == FailureKind::driver_error &&
         context.rfind(kDriverResetPrefix, 0) == 0 && context.find("this step ran on the dead context") != std::string::npos;
}

// Indexes are gathered from both the "gpus" list and the module entries, so a card named in just
// one of them is still listed. The set removes duplicates and gives ascending order.
RunCards listRunCards(const json& document) {
  std::set<int32_t> indexes;
  bool unindexed = false, seen = false;
  const json& gpus = arrayMember(document, "gpus");
  for (std::size_t j = 0; j < gpus.size(); ++j) {
    seen = true;
    // A card without an index takes its position in the list: an entry with index 3 followed by an
    // empty object gives cards 3 and 1. If the position equals another card's index, the two merge
    // into one.
    const int32_t index = gpus[j].is_object() ? jsonIntOr(gpus[j], "index", static_cast<int>(j)) : static_cast<int32_t>(j);
    if (index < 0) {
      unindexed = true;
    } else {
      indexes.insert(index);
    }
  }
  for (const json& module : arrayMember(document, "modules")) {
    for (const json& entry : arrayMember(module, "per_gpu")) {
      seen = true;
      const std::optional<int32_t> index = entryIndex(entry);
      if (!index || *index < 0) {
        unindexed = true;
      } else {
        indexes.insert(*index);
      }
    }
  }
  RunCards out;
  // Distinct indexes decide this, not the number of entries. Index 0 plus an unindexed entry is a
  // single run with cards {0}; indexes 0 and 1 plus an unindexed entry give {0, 1, -1}, with -1
  // last. A run with entries but no index has the one card -1, and an empty document has no cards.
  out.single = indexes.size() < 2;
  if (indexes.size() >= 2) {
    out.cards.assign(indexes.begin(), indexes.end());
    if (unindexed) out.cards.push_back(-1);
  } else if (indexes.size() == 1) {
    out.cards.push_back(*indexes.begin());
  } else if (seen) {
    out.cards.push_back(-1);
  }
  return out;
}

std::vector<StepEntry> listStepEntries(const json& document, const std::vector<int32_t>& cards, bool single) {
  std::vector<StepEntry> steps;
  const json& modules = arrayMember(document, "modules");
  for (std::size_t m = 0; m < modules.size(); ++m) {
    const std::string module = stringMember(modules[m], "module");
    const std::string stage = stringMember(modules[m], "stage");
    for (const json& entry : arrayMember(modules[m], "per_gpu")) {
      StepEntry step;
      // The ordinal counts entries across all modules and identifies a row when it is voided; the
      // module ordinal is the position in "modules". Two modules with two entries and one entry
      // give ordinals 0, 1, 2 and module ordinals 0, 0, 1.
      step.ordinal = static_cast<int32_t>(steps.size());
      step.module_ordinal = static_cast<int64_t>(m);
      step.module = module;
      step.stage = stage;
      if (single) {
        // In a single run every entry belongs to the one card, including entries that state no
        // index.
        step.gpu = cards.empty() ? -1 : cards.front();
      } else {
        const std::optional<int32_t> index = entryIndex(entry);
        step.gpu = index && *index >= 0 ? *index : -1;
      }
      step.entry = &entry;
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

RunFacts readRunFacts(const json& document, const std::vector<StepEntry>& steps, const std::vector<int32_t>& cards,
                      bool single) {
  RunFacts facts;
  facts.cards = cards;
  facts.single = single;
  const json& run = objectMember(document, "run");
  facts.verdict = stringMember(run, "verdict");
  for (const StepEntry& step : steps) {
    if (hasClaim(*step.entry, "injected")) facts.injection_seen = true;
    if (isBurninLoadStep(step.module, step.stage)) facts.loaded_gpus.insert(step.gpu);
    if (stringMember(*step.entry, "status") == "Fail") facts.any_entry_failed = true;
    if (isStep(step.module, StepId::nccl)) facts.nccl_ran = true;
    facts.gpus_with_entries.insert(step.gpu);
  }
  facts.measuring_command = isMeasuringStage(stringMember(run, "command"));
  facts.driver_reset_signalled = collectSignals(document).count("driver_reset") > 0;
  const GpuEntrySummary summary = summarizeGpuEntries(arrayMember(document, "modules"));
  facts.capability_only = summary.measured >= 1 && summary.stage_ran == 0;
  const json& partial = objectMember(run, "partial");
  const auto in_progress = partial.find("in_progress");
  facts.in_progress = in_progress != partial.end() && in_progress->is_boolean() && in_progress->get<bool>();
  for (const json& worker : arrayMember(partial, "workers")) {
    const std::string disposition = stringMember(worker, "disposition");
    // Only "ok" is free of trouble, so a worker without a disposition counts as trouble as well.
    if (disposition != "ok") facts.any_worker_trouble = true;
    if (disposition == "interrupted") facts.worker_interrupted = true;
  }
  // Needs the worker loop and the reset signal first: an empty step list alone does not prove that
  // nothing ran, since a worker may have died before writing an entry.
  facts.nothing_ran =
      steps.empty() && !facts.any_worker_trouble && !facts.driver_reset_signalled && !facts.in_progress;
  const std::string container = stringMember(objectMember(objectMember(document, "host"), "container"), "kind");
  facts.in_container = !container.empty() && container != "none";

  // The first match wins, so a single run stays "single" even if its worker was interrupted.
  // Otherwise, cards {0, 1, -1} with workers_total 2 give "one_at_a_time", because -1 is not
  // counted. With workers_total 1 the mode is "together" if both cards have a burnin load step,
  // and "no_load" if either lacks one.
  if (single) {
    facts.load_mode = "single";
  } else if (facts.worker_interrupted) {
    facts.load_mode = "unknown";
  } else {
    std::vector<int32_t> indexed;
    for (int32_t card : cards) {
      if (card >= 0) indexed.push_back(card);
    }
    const int workers_total = jsonIntOr(partial, "workers_total", 0);
    if (workers_total > 1 && static_cast<std::size_t>(workers_total) == indexed.size()) {
      facts.load_mode = "one_at_a_time";
    } else if (indexed.empty()) {
      facts.load_mode = "together";
    } else {
      facts.load_mode = "together";
      for (int32_t card : indexed) {
        if (!facts.loaded_gpus.count(card)) facts.load_mode = "no_load";
      }
    }
  }

  // The override is noted when the key is present, even if its value is unusable. The seconds
  // change only for a finite value, which must be above zero for the override but may be zero for
  // the profile.
  facts.soak_overridden = hasMember(run, "soak_override_s");
  if (const auto s = finiteNumberAt(run, "soak_override_s"); s && *s > 0) facts.soak_seconds = *s;
  if (const auto s = finiteNumberAt(run, "soak_profile_s"); s && *s >= 0) facts.profile_seconds = *s;
  return facts;
}

VoidIndex collectLoadClaims(const std::vector<StepEntry>& steps, const RunFacts& facts) {
  VoidIndex voids;
  for (const StepEntry& step : steps) {
    for (const LoadClaimRule& rule : loadClaimTable()) {
      if (!rule.check(*step.entry, facts)) continue;
      const std::string scope = rule.scope;
      const std::string claim = rule.claim;
      if (scope == "row") {
        // Rows are voided by ordinal, so other entries of the same card keep their results. A
        // "load_claim" rule reaches neither set, which leaves its card out of voided_gpus.
        voids.voided_rows.insert(step.ordinal);
        voids.voided_gpus.insert(step.gpu);
      }
      const bool reset = claim == "driver_reset";
      // The reset has no marker on the entry, so its code is supplied here. Other claims add one
      // record per matching marker, so an entry may leave several.
      const std::vector<std::string> codes =
          reset ? std::vector<std::string>{"driver_reset"} : markersWithClaim(*step.entry, claim);
      const bool here = reset && driverResetOnStep(*step.entry);
      for (const std::string& code : codes) {
        voids.voids_by_gpu[step.gpu].push_back(
            VoidRecord{code, scope, claim, step.module, step.stage, step.ordinal, here});
      }
    }
  }
  return voids;
}

RunBreakdown breakDownRun(const json& document) {
  RunBreakdown out;
  RunCards cards = listRunCards(document);
  out.cards = std::move(cards.cards);
  out.single = cards.single;
  out.steps = listStepEntries(document, out.cards, out.single);
  out.facts = readRunFacts(document, out.steps, out.cards, out.single);
  out.voids = collectLoadClaims(out.steps, out.facts);
  std::vector<int> statuses;
  // Cards, views and statuses are filled in step, so index i means the same card in all three
  // below.
  for (int32_t card : out.cards) {
    out.views.push_back(makeCardView(document, card, out.facts, out.steps, out.voids.voided_rows));
    statuses.push_back(rollUpCardStatus(out.views.back()));
  }
  bool any_card_failed = false;
  for (int s : statuses) any_card_failed = any_card_failed || s == 2;
  // The run's Fail is passed to the cards only when no card (status 2) and no entry explains it.
  // Otherwise each card gets the name of its own status, so a good card is not failed for its
  // neighbour.
  const bool run_fail = out.facts.verdict == "Fail" && !any_card_failed && !out.facts.any_entry_failed;
  for (std::size_t i = 0; i < out.cards.size(); ++i) {
    // A single card without voided rows keeps its view as makeCardView built it; with a voided row
    // its verdict is written anew.
    if (out.single && !out.voids.voided_gpus.count(out.cards[i])) continue;
    out.views[i]["run"]["verdict"] = run_fail ? "Fail" : cardStatusName(statuses[i]);
  }
  return out;
}

}  // namespace xk
