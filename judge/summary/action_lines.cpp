/*
 * Turns a card's facts into summary clauses, where the number passed to addTldrClause is the line
 * each clause belongs to: 2 for evidence, 3 for actions, 4 for scope. candidateActions gets its
 * phrases from candidateList, which maps each judged candidate through candidateForSubject and
 * then puts the results into one fixed order. addScopeLine likewise cuts down what notCheckedItems
 * collects, so the order of that collection decides what a reader sees. The functions keep no
 * state of their own: they read the card context and append to the caller's clause list.
 */
#include "judge/summary/action_lines.h"

#include <string>

#include "core/module_readers.h"
#include "core/vendor.h"
#include "judge/run/run_readers.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

// The subject is decided before the class, so the class counts only when the subject is empty. No
// result means the candidate is dropped without a phrase. The two flags describe the whole card,
// and the caller works them out once for all its candidates.
std::optional<TldrRow> candidateForSubject(const CandidateEntry& candidate, bool in_container, bool power_brake_held,
                                           bool shared_memory) {
  const std::string& subject = candidate.subject;
  if (subject == "host") {
    // A held power brake is tested before the container, so the power supply is still named inside
    // one, where host settings are not.
    if (power_brake_held) return TldrRow::CandPowerSupply;
    if (in_container) return std::nullopt;
    return TldrRow::CandHostSettings;
  }
  // A subject other than "host" has no repair phrase, even when the candidate also carries a
  // class.
  if (!subject.empty()) return std::nullopt;
  const std::string& cls = candidate.class_name;
  if (cls == "vrm_power" || cls == "power_connector") return TldrRow::CandPowerCables;
  if (cls == "pcie_link" || cls == "fabric_link") {
    if (shared_memory) return std::nullopt;
    return TldrRow::CandReseatLink;
  }
  if (cls == "fan" || cls == "thermal_pad") return TldrRow::CandCooling;
  // Every class not matched above, an empty one included, ends as a swap, unless the card shares
  // memory with the host; the reseat advice is dropped on the same condition.
  if (shared_memory) return std::nullopt;
  return TldrRow::CandSwap;
}

// Works in two passes: collect the phrase of each candidate, then walk the fixed order and take
// those that were collected. Duplicates merge, because each phrase occurs once in that order.
// Classes "fan", "thermal_pad" and "vrm_power" collect cooling twice and power cables once, and
// come out as power cables, cooling; with max_items 1 only power cables remain.
std::optional<nlohmann::json> candidateList(const CardTldrContext& ctx, size_t max_items) {
  const bool brake = findingWithCode(ctx, "power_brake_held") != nullptr;
  const bool shared = hostSharedMemory(ctx);
  const bool factory = preferFactorySettings(ctx);
  std::vector<TldrRow> kept;
  for (const CandidateEntry& candidate : ctx.card.candidates) {
    std::optional<TldrRow> row = candidateForSubject(candidate, ctx.run.in_container, brake, shared);
    if (!row) continue;
    // Only the host settings phrase is exchanged, so a power supply phrase chosen for a held brake
    // stays as it is.
    if (*row == TldrRow::CandHostSettings && factory) row = TldrRow::CandFactorySettings;
    kept.push_back(*row);
  }
  // A phrase missing from this table would be dropped silently, so a new result of
  // candidateForSubject needs an entry here. The position is also the priority when max_items cuts
  // the list.
  static const TldrRow kOrder[] = {TldrRow::CandPowerSupply, TldrRow::CandHostSettings, TldrRow::CandFactorySettings,
                                   TldrRow::CandPowerCables, TldrRow::CandReseatLink,   TldrRow::CandCooling,
                                   TldrRow::CandSwap};
  nlohmann::json items = nlohmann::json::array();
  for (TldrRow row : kOrder) {
    if (row == TldrRow::CandSwap && ctx.run.in_container) continue;
    bool wanted = false;
    for (TldrRow k : kept) wanted |= k == row;
    if (wanted && items.size() < max_items) items.push_back(phraseArg(row));
  }
  // An absent value, not an empty list, lets callers choose the wording that names no candidate. A
  // max_items of 0 ends here too.
  if (items.empty()) return std::nullopt;
  return listArg(std::move(items));
}

void stepsLine(const CardTldrContext& ctx, TldrClauses& clauses, bool allow_none, bool list_clean,
               bool list_measured) {
  // A failed block step settles the line alone: without list_measured nothing is written, and the
  // clean steps are not mentioned either way.
  if (const CardStepEntry* block = blockStep(ctx)) {
    if (list_measured) addTldrClause(clauses, 2, computeEvidenceKey(*block));
    return;
  }
  const std::vector<std::string> clean = cleanStepNames(ctx.steps, ctx.burnin);
  // More than three clean steps are not cut to three but left unnamed: with four, the list is
  // absent and only the general clause at the end can still be added.
  const auto clean_list = list_clean && clean.size() <= 3 ? stepListArg(clean) : std::nullopt;
  const bool quiet = allow_none && !hasStepFaultSign(ctx);
  const std::vector<std::string> measured = measuredStepNames(ctx.steps);
  const auto measured_list = list_measured ? stepListArg(measured) : std::nullopt;
  if (clean_list) {
    addTldrClause(clauses, 2, TldrRow::EvNoErrorsSteps, {{"steps", *clean_list}});
  } else if (clean.empty()) {
    // Nothing measured is stated only when the measured list is really empty. If steps were
    // measured but the caller did not ask for them, no clause is added.
    if (measured_list)
      addTldrClause(clauses, 2, TldrRow::EvMeasuredSteps, {{"steps", *measured_list}});
    else if (quiet && measured.empty())
      addTldrClause(clauses, 2, TldrRow::EvMeasuredNone);
  } else if (quiet) {
    addTldrClause(clauses, 2, TldrRow::EvNoErrorsStepsAny);
  }
}

void addShortenedLoadLines(const CardTldrContext& ctx, TldrClauses& clauses, const Finding& finding,
                           bool with_observation) {
  if (with_observation) addAlso(clauses, soakShortenedPhrase(finding, ctx.run.profile));
  addTldrClause(clauses, 3, TldrRow::ActFullLoadAlso);
}

// Inside a container the list is held to one candidate whatever the limit, so a limit of 3 still
// names one; a limit of 0 names none in both branches. Each path adds one clause, except the
// container path without a usable wattage, which may add the candidate as a second.
void candidateActions(const CardTldrContext& ctx, TldrClauses& clauses, size_t limit) {
  if (ctx.run.in_container) {
    const auto list = limit != 0 ? candidateList(ctx, 1) : std::nullopt;
    if (preferFactorySettings(ctx)) {
      if (list)
        addTldrClause(clauses, 3, TldrRow::ActHostFirstContainerSettings, {{"list", *list}});
      else
        addTldrClause(clauses, 3, TldrRow::ActHostFirstContainerSettingsAny);
      return;
    }
    // The default limit in watts comes from the burn-in metrics alone. It is worded only together
    // with a candidate; if either is missing, the general clause is used.
    const auto factory_w =
        ctx.burnin ? metricValue(ctx.burnin_read.metrics, metric::power_limit_default_w) : std::nullopt;
    if (factory_w && list) {
      addTldrClause(clauses, 3, TldrRow::ActHostFirstContainer,
                    {{"default_w", numberArg(*factory_w, "w", 0)}, {"list", *list}});
      return;
    }
    addTldrClause(clauses, 3, TldrRow::ActHostFirstContainerAny);
    if (list) addTldrClause(clauses, 3, TldrRow::ActCandidates, {{"list", *list}});
    return;
  }
  const auto list = limit != 0 ? candidateList(ctx, limit) : std::nullopt;
  if (list)
    addTldrClause(clauses, 3, TldrRow::ActUnconfirmed, {{"candidates", *list}});
  else
    addTldrClause(clauses, 3, TldrRow::ActUnconfirmedAny);
}

namespace {

// A module or worker step this card did not measure: its name, unless a library item covers it.
bool skippedForLibrary(const std::string& name, bool graphics, bool collective) {
  return (graphics && (isStep(name, StepId::gfx_verify) || isStep(name, StepId::raytrace))) ||
         (collective && isStep(name, StepId::nccl));
}

}  // namespace

// The order of the pushes is part of the result, since addScopeLine shows only the first three
// items. Library gaps come first, then steps, load limits and reliability records.
std::vector<nlohmann::json> notCheckedItems(const CardTldrContext& ctx) {
  std::vector<nlohmann::json> items;
  const bool graphics = graphicsCheckUnsupported(ctx.steps);
  if (graphics) items.push_back(phraseArg(TldrRow::ItemGraphicsNoDriver));
  bool collective = false;
  for (const CardStepEntry& step : ctx.steps)
    if (isStep(step.module, StepId::nccl) && !stepMeasured(step)) {
      // Only an unsupported failure counts as a missing library. After another kind of failure the
      // step is listed by its own name below.
      if (step.read->failure && step.read->failure->kind == FailureKind::unsupported) collective = true;
    }
  if (collective) items.push_back(phraseArg(TldrRow::ItemNcclLibrary));

  std::vector<std::string> names;
  for (const StepView& module : ctx.read.steps) {
    const std::string& name = module.module;
    if (name.empty() || skippedForLibrary(name, graphics, collective)) continue;
    // A module with an entry list that is empty counts as not checked; one without such a list
    // does not.
    if (module.has_entries && module.entries.empty()) appendUnique(names, name);
    // One unmeasured entry is enough to list the module, even if its other entries were measured.
    for (const EntryView& entry : module.entries)
      if (entry.is_object && !entry.measured()) appendUnique(names, name);
  }
  for (const WorkerView& worker : ctx.read.run.partial.workers)
    for (const std::string& left : worker.steps_left)
      if (!skippedForLibrary(left, graphics, collective)) appendUnique(names, left);
  if (auto steps = stepListArg(names)) items.push_back(phraseArg(TldrRow::ItemSteps, {{"steps", *steps}}));

  if (cardVendor(ctx) == Vendor::AMD && ctx.burnin) items.push_back(phraseArg(TldrRow::ItemFullPowerAmd));
  // Cards tested one at a time each had the load to themselves: the doubt is only of a shared load.
  if (ctx.run.card_count > 1 && ctx.run.load_mode != LoadMode::one_at_a_time && burninUsedGraphicsLoad(ctx))
    items.push_back(phraseArg(TldrRow::ItemLoadPartsMulti));

  const RasReadStatus& ras = ctx.card.ras;
  const bool no_reader = ras.flags == "no_reader" && ctx.burnin;
  const auto vendor = vendorArg(ctx.gpu_record);
  // With a known vendor the missing reader is named here; without one, the general item goes to
  // the very end. At most one of the two is added.
  if (no_reader && vendor) items.push_back(phraseArg(TldrRow::ItemRasNoReader, {{"vendor", *vendor}}));
  // The kind of the log gap decides its place: 1 before the denied cells, 3 after the unreadable
  // ones, and 2 merged into the not-recorded item.
  const DriverLogGap gap = driverLogGap(ras, ctx.run.in_container);
  if (gap.kind == 1 && gap.row) items.push_back(phraseArg(*gap.row));
  nlohmann::json denied = unreadCellPhrases(ras, 0);
  if (!denied.empty()) items.push_back(phraseArg(TldrRow::ItemRasDenied, {{"cells", listArg(std::move(denied))}}));
  nlohmann::json unreadable = unreadCellPhrases(ras, 2);
  if (!unreadable.empty())
    items.push_back(phraseArg(TldrRow::ItemRasUnreadable, {{"cells", listArg(std::move(unreadable))}}));
  if (gap.kind == 3 && gap.row) items.push_back(phraseArg(*gap.row));
  nlohmann::json not_recorded = unreadCellPhrases(ras, 1);
  // The log phrase leads the cells, and is enough to produce the item when no cell is in that
  // group.
  if (gap.kind == 2 && gap.row) not_recorded.insert(not_recorded.begin(), phraseArg(*gap.row));
  if (!not_recorded.empty())
    items.push_back(phraseArg(TldrRow::ItemNotRecorded, {{"cells", listArg(std::move(not_recorded))}}));
  if (no_reader && !vendor) items.push_back(phraseArg(TldrRow::ItemRasNoReaderAny));
  return items;
}

// Five items give the first three and "more" with n = 2. The subtraction runs only from four items
// up, so the unsigned size cannot wrap.
void addScopeLine(const CardTldrContext& ctx, TldrClauses& clauses) {
  const std::vector<nlohmann::json> items = notCheckedItems(ctx);
  if (items.empty()) return;
  nlohmann::json shown = nlohmann::json::array();
  for (size_t i = 0; i < items.size() && i < 3; ++i) shown.push_back(items[i]);
  if (items.size() >= 4)
    shown.push_back(phraseArg(TldrRow::ItemMore, {{"n", numberArg(static_cast<double>(items.size() - 3), "count", 0)}}));
  addTldrClause(clauses, 4, TldrRow::ScopeNotChecked, {{"items", listArg(std::move(shown))}});
}

}  // namespace xk
