/*
 * Splits one run document into per-card views with their verdicts. breakDownRun reads the document
 * into a run view and feeds each result to the next step: the card list settles single or
 * multi-card mode, that mode settles which card owns an entry, the entries yield run-wide facts,
 * and facts and entries together settle which rows are voided. Only then are the card views cut,
 * read back and rolled up to a status, so these calls depend on their order. Step entries hold
 * pointers into the run view and the document, so neither may go away while the entries are in
 * use.
 */
#include "judge/run/run_breakdown.h"

#include "core/metric_ids.h"
#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/card/finding.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"

namespace xk {

using nlohmann::json;

namespace {

// The card index an entry names: its "gpu_index" when that is a JSON number, else none.
std::optional<int32_t> entryIndex(const EntryView& entry) { return entry.gpu_index; }

bool hasClaim(const EntryView& entry, LoadClaim claim) { return !markersWithClaim(entry.metrics, claim).empty(); }

}  // namespace

const char* loadModeName(LoadMode mode) {
  switch (mode) {
    case LoadMode::single: return "single";
    case LoadMode::unknown: return "unknown";
    case LoadMode::one_at_a_time: return "one_at_a_time";
    case LoadMode::together: return "together";
    case LoadMode::no_load: return "no_load";
  }
  return "unknown";
}

const char* voidScopeName(VoidScope scope) { return scope == VoidScope::row ? "row" : "load_claim"; }

const std::vector<LoadClaimRule>& loadClaimTable() {
  // The checks capture nothing, which lets them convert to the plain function pointer in
  // LoadClaimRule. Row order matters: it is the order in which collectLoadClaims appends the
  // records of one entry.
  static const std::vector<LoadClaimRule> kRules = {
      {LoadClaim::injected, VoidScope::row,
       [](const EntryView& entry, const RunFacts&) { return hasClaim(entry, LoadClaim::injected); }},
      {LoadClaim::driver_reset, VoidScope::row,
       [](const EntryView&, const RunFacts& facts) { return facts.driver_reset_signalled; }},
      {LoadClaim::noexec, VoidScope::row,
       [](const EntryView& entry, const RunFacts&) { return hasClaim(entry, LoadClaim::noexec); }},
      {LoadClaim::load_failed, VoidScope::load_claim,
       [](const EntryView& entry, const RunFacts&) { return hasClaim(entry, LoadClaim::load_failed); }},
  };
  return kRules;
}

bool isBurninLoadStep(const std::string& module, const std::string& stage) {
  return isStep(module, StepId::burnin) && (stage == "stress" || stage.empty());
}

bool driverResetOnStep(const EntryView& entry) {
  if (!entry.failure) return false;
  const std::string& context = entry.failure->context;
  // rfind with position 0 can match only at the start of the text, so it works as a starts-with
  // test.
  return entry.failure->kind == FailureKind::driver_error && context.rfind(kDriverResetPrefix, 0) == 0 &&
         context.find("this step ran on the dead context") != std::string::npos;
}

// Gathers indexes from the card list and from the step entries, so a card that appears in only one
// of them still counts. The set removes duplicates and gives the ascending order.
RunCards listRunCards(const RunView& run) {
  std::set<int32_t> indexes;
  bool unindexed = false, seen = false;
  for (const CardView& card : run.cards) {
    seen = true;
    if (card.index < 0) {
      unindexed = true;
    } else {
      indexes.insert(card.index);
    }
  }
  for (const StepView& step : run.steps) {
    for (const EntryView& entry : step.entries) {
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
  // Entries without an index do not make a run multi-card: index 0 plus one unindexed entry gives
  // single with cards {0}, while 0, 1 and an unindexed entry give {0, 1, -1}.
  out.single = indexes.size() < 2;
  if (indexes.size() >= 2) {
    out.cards.assign(indexes.begin(), indexes.end());
    if (unindexed) out.cards.push_back(-1);
  } else if (indexes.size() == 1) {
    out.cards.push_back(*indexes.begin());
  } else if (seen) {
    // Something was listed but nothing had a usable index, so one placeholder card stands for it.
    // A run with no cards and no entries keeps an empty list.
    out.cards.push_back(-1);
  }
  return out;
}

std::vector<StepEntry> listStepEntries(const RunView& run, const std::vector<int32_t>& cards, bool single) {
  std::vector<StepEntry> steps;
  for (std::size_t m = 0; m < run.steps.size(); ++m) {
    const StepView& module = run.steps[m];
    for (const EntryView& entry : module.entries) {
      StepEntry step;
      // Taken before the push, so the ordinal equals the entry's position in the result.
      // voided_rows refers to entries by this number.
      step.ordinal = static_cast<int32_t>(steps.size());
      step.module_ordinal = static_cast<int64_t>(m);
      step.module = module.module;
      step.stage = module.stage;
      // In single mode the entry's own index is ignored, so an unindexed entry goes to the one
      // known card instead of to -1.
      if (single) {
        step.gpu = cards.empty() ? -1 : cards.front();
      } else {
        const std::optional<int32_t> index = entryIndex(entry);
        step.gpu = index && *index >= 0 ? *index : -1;
      }
      // The loops go by reference so that this address is that of the element in the run view; the
      // address of a loop copy would dangle.
      step.read = &entry;
      step.entry = entry.source;
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

RunFacts readRunFacts(const RunView& run, const std::vector<StepEntry>& steps, const std::vector<int32_t>& cards,
                      bool single) {
  RunFacts facts;
  facts.cards = cards;
  facts.single = single;
  facts.verdict = run.run.verdict;
  for (const StepEntry& step : steps) {
    if (hasClaim(*step.read, LoadClaim::injected)) facts.injection_seen = true;
    // A card is loaded by its burn-in entry unless that entry's own readings show the load never
    // reached it.
    if (isBurninLoadStep(step.module, step.stage) && !(step.read->metrics.number(metric::window_under_powered_flag) > 0))
      facts.loaded_gpus.insert(step.gpu);
    if (step.read->status == Status::Fail) facts.any_entry_failed = true;
    if (isStep(step.module, StepId::nccl)) facts.nccl_ran = true;
    facts.gpus_with_entries.insert(step.gpu);
  }
  facts.measuring_command = isMeasuringStage(run.run.command);
  // The signals come from the whole run, so a reset found in one step sets this fact for the
  // entries of all cards.
  facts.driver_reset_signalled = collectSignals(run).count("driver_reset") > 0;
  const GpuEntrySummary summary = summarizeGpuEntries(*run.modules);
  // At least one measured entry is required, so a run that measured nothing does not count as
  // capability-only.
  facts.capability_only = summary.measured >= 1 && summary.stage_ran == 0;
  const PartialView& partial = run.run.partial;
  facts.in_progress = partial.in_progress;
  for (const WorkerView& worker : partial.workers) {
    if (!worker.ok()) facts.any_worker_trouble = true;
    if (worker.disposition == "interrupted") facts.worker_interrupted = true;
  }
  // Must follow the worker loop, because any_worker_trouble is settled there. An empty step list
  // alone is not enough: a failed worker, a reset or a run still going also explains missing
  // entries.
  facts.nothing_ran =
      steps.empty() && !facts.any_worker_trouble && !facts.driver_reset_signalled && !facts.in_progress;
  const std::string& container = run.host.container_kind;
  facts.in_container = !container.empty() && container != "none";

  // The first case that applies wins. An interrupted worker is tested before the worker count,
  // since the count would otherwise suggest a mode the run may not have completed.
  if (single) {
    facts.load_mode = LoadMode::single;
  } else if (facts.worker_interrupted) {
    facts.load_mode = LoadMode::unknown;
  } else {
    std::vector<int32_t> indexed;
    for (int32_t card : cards) {
      if (card >= 0) indexed.push_back(card);
    }
    const int workers_total = partial.workers_total;
    // The placeholder -1 is left out of the comparison: cards {0, 1, -1} with 2 workers still
    // match as one worker per card.
    if (workers_total > 1 && static_cast<std::size_t>(workers_total) == indexed.size()) {
      facts.load_mode = LoadMode::one_at_a_time;
    } else {
      facts.load_mode = LoadMode::together;
      // One card without load is enough to change the mode: with cards 0 and 1 and only 0 in
      // loaded_gpus, the result is no_load.
      for (int32_t card : indexed) {
        if (!facts.loaded_gpus.count(card)) facts.load_mode = LoadMode::no_load;
      }
    }
  }

  facts.soak_overridden = run.run.has_soak_override;
  // An override of 0 or less leaves soak_seconds empty although soak_overridden may be true; a
  // profile time of 0 is kept.
  if (const auto s = run.run.soak_override_s; s && *s > 0) facts.soak_seconds = *s;
  if (const auto s = run.run.soak_profile_s; s && *s >= 0) facts.profile_seconds = *s;
  return facts;
}

// Tests every rule on every entry without stopping at the first match, so one entry can leave
// several records. Only row-scoped rules fill voided_rows and voided_gpus; a load_failed record is
// noted for the card while its entry stays in the view.
VoidIndex collectLoadClaims(const std::vector<StepEntry>& steps, const RunFacts& facts) {
  VoidIndex voids;
  for (const StepEntry& step : steps) {
    for (const LoadClaimRule& rule : loadClaimTable()) {
      if (!rule.check(*step.read, facts)) continue;
      if (rule.scope == VoidScope::row) {
        voids.voided_rows.insert(step.ordinal);
        voids.voided_gpus.insert(step.gpu);
      }
      const bool reset = rule.claim == LoadClaim::driver_reset;
      // A reset is a run fact and not a marker of the entry, so its code is supplied here instead
      // of being looked up in the entry's metrics.
      const std::vector<std::string> codes =
          reset ? std::vector<std::string>{"driver_reset"} : markersWithClaim(step.read->metrics, rule.claim);
      const bool here = reset && driverResetOnStep(*step.read);
      for (const std::string& code : codes) {
        voids.voids_by_gpu[step.gpu].push_back(
            VoidRecord{code, rule.scope, rule.claim, step.module, step.stage, step.ordinal, here});
      }
    }
  }
  return voids;
}

RunBreakdown breakDownRun(const json& document) {
  RunBreakdown out;
  out.run = readRunView(document);
  RunCards cards = listRunCards(out.run);
  out.cards = std::move(cards.cards);
  out.single = cards.single;
  out.steps = listStepEntries(out.run, out.cards, out.single);
  out.facts = readRunFacts(out.run, out.steps, out.cards, out.single);
  out.voids = collectLoadClaims(out.steps, out.facts);
  for (int32_t card : out.cards)
    out.views.push_back(makeCardView(out.run, card, out.facts, out.steps, out.voids.voided_rows));
  // Each view is read once, when all are made (the reads point into them); a verdict written into a
  // view afterwards is written into its reading too.
  for (const json& view : out.views) out.card_runs.push_back(readRunView(view));
  // All statuses are taken before any verdict is overwritten, because run_fail below needs to know
  // whether any card failed.
  std::vector<Status> statuses;
  for (const RunView& view : out.card_runs) statuses.push_back(rollUpCardStatus(view));
  bool any_card_failed = false;
  for (Status s : statuses) any_card_failed = any_card_failed || s == Status::Fail;
  // The run says Fail but no card status and no entry accounts for it. The failure cannot be
  // pinned on one card, so each verdict written below becomes Fail.
  const bool run_fail = out.facts.verdict == "Fail" && !any_card_failed && !out.facts.any_entry_failed;
  for (std::size_t i = 0; i < out.cards.size(); ++i) {
    // A single-card view keeps the verdict of the run unless rows were voided, since that verdict
    // may rest on the removed rows. In multi-card runs each view gets its own.
    if (out.single && !out.voids.voided_gpus.count(out.cards[i])) continue;
    const std::string verdict = run_fail ? "Fail" : statusName(statuses[i]);
    out.views[i]["run"]["verdict"] = verdict;
    out.card_runs[i].run.verdict = verdict;
  }
  return out;
}

}  // namespace xk
