#include "judge/summary/card_support.h"

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/catalogs/finding_catalog.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"
#include "modules/module_queries.h"
#include "modules/stage_catalog.h"

namespace xk {

std::string findingKind(const Finding& finding) {
  const std::string& code = finding.code;
  if (sourcePrefix(finding) != "ras:") return code;
  const FindingCodeEntry* row = lookupFindingCode(code);
  // A "ras:" code without a catalog row gives an empty kind, which matches no entry of the order
  // in primaryFaultFinding.
  return row ? row->evidence : "";
}

Vendor cardVendor(const CardTldrContext& ctx) {
  return parseVendor(ctx.gpu_read.vendor);
}

bool onlyFailingStep(const CardTldrContext& ctx, const CardStepEntry& step) {
  // Entries are told apart by module name, so a second failing entry of the step's own module does
  // not count against it. Entries that were not read are ignored.
  for (const CardStepEntry& other : ctx.steps)
    if (other.module != step.module && other.read && failedOnResults(*other.read, other.module)) return false;
  return true;
}

bool exactCheckUndecided(const EntryMetrics& metrics) {
  // A reading that is not numeric is treated as if it were not stored.
  const auto stored = [&](std::string_view name) {
    const MetricReading* reading = metrics.find(name);
    return reading != nullptr && reading->numeric ? reading : nullptr;
  };
  for (const char* flag : {"gemm_exact_undecided_flag", "soak_exact_incomplete_flag"}) {
    const MarkerRule* row = findMarkerRule(flag);
    // A flag without a marker rule has no known companion and is skipped rather than judged by its
    // value.
    if (!row) continue;
    const MetricReading* value = stored(flag);
    const std::string companion = row->companion;
    const bool companion_present = !companion.empty() && stored(companion) != nullptr;
    // An absent flag is passed as not present with the value 0, so the presence argument is what
    // tells it from a stored zero.
    if (metricFlagRaised(flag, companion, value != nullptr, value != nullptr ? value->raw : 0, companion_present))
      return true;
  }
  return false;
}

bool stepRanClean(const CardStepEntry& step, const nlohmann::json* burnin_entry) {
  // The null test comes first because the calls after it dereference the read entry.
  if (!step.read || !stepMeasured(step) || showsMiscompute(*step.read, step.module)) return false;
  if (exactCheckUndecided(step.read->metrics)) return false;
  // The burn-in is recognised by address, not by content. The pointer must come from the same JSON
  // document as step.entry; a copy of the entry would not match, and its warning would not count
  // as clean.
  return step.read->status == Status::Pass || (step.read->status == Status::Warning && step.entry == burnin_entry);
}

int countCleanStepsBefore(const RunView& view, const nlohmann::json* burnin_entry, const std::string& stop_module) {
  std::vector<std::string> names;
  for (const StepView& module : view.steps) {
    const std::string& name = module.module;
    // The walk stops at the module's first appearance in the view, so "before" means the order of
    // view.steps. If the module does not appear there, the whole view is counted.
    if (!stop_module.empty() && name == stop_module) break;
    for (const EntryView& entry : module.entries)
      if (entry.is_object && stepRanClean({name, module.stage, entry.source, &entry}, burnin_entry))
        appendUnique(names, name);
  }
  return static_cast<int>(names.size());
}

std::vector<std::string> cleanStepNames(const std::vector<CardStepEntry>& steps, const nlohmann::json* burnin_entry) {
  std::vector<std::string> names;
  for (const CardStepEntry& step : steps)
    if (stepRanClean(step, burnin_entry) && stageRan(step.module, readGpuResult(*step.entry).metrics))
      appendUnique(names, step.module);
  return names;
}

void appendUnique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  for (const std::string& item : list)
    if (item == text) return;
  list.push_back(text);
}

const Finding* clockCeilingObservation(const CardTldrContext& ctx) {
  for (const Finding& o : ctx.card.observations)
    if (o.source == "rule:power.window_miss_at_clock_ceiling") return &o;
  return nullptr;
}

const Finding* pickUnconfirmedFinding(const CardTldrContext& ctx, const Finding* excluded, bool no_plain_first) {
  const std::string excluded_code = excluded ? excluded->code : "";
  const Finding *fallback = nullptr, *first = nullptr;
  for (const Finding& f : ctx.card.findings) {
    if (!isUnconfirmedFinding(f, "unconfirmed")) continue;
    // Exclusion goes by code, not by address, so other findings that share the excluded one's code
    // are passed over too.
    if (f.code == excluded_code) continue;
    if (!powerRuleObservation(ctx, f)) continue;
    // A rule finding ends the search even if a fallback or a first was noted before it.
    if (sourcePrefix(f) == "rule:") return &f;
    if (!fallback && powerWindowObservation(ctx, f)) fallback = &f;
    // With no_plain_first set, first stays null, and the result is then a rule finding, a
    // power-window finding or null.
    if (!no_plain_first && !first) first = &f;
  }
  // Example with nothing excluded: a phrased "power_collapse_flag" listed before a finding with a
  // power-window phrase is returned. If "stress_incomplete_flag" is excluded, the card has already
  // told of a collapse and the power-window finding wins.
  if (first && isPowerCollapseFinding(*first) && !(excluded && isPowerCollapseFinding(*excluded))) return first;
  return fallback ? fallback : first;
}

nlohmann::json codePhrase(const nlohmann::json& object, TldrRow row, TldrRow fallback) {
  // Presence is tested, not the value, so a stored code of 0 still takes the main row.
  if (const auto code = argNumber(object, ArgNumber::code))
    return phraseArg(row, {{"code", numberArg(*code, "code", 0)}});
  return phraseArg(fallback);
}

nlohmann::json countPhrase(const nlohmann::json& object, TldrRow row, TldrRow fallback) {
  if (const auto n = argNumber(object, ArgNumber::n)) return phraseArg(row, {{"n", numberArg(*n, "count", 0)}});
  return phraseArg(fallback);
}

std::optional<nlohmann::json> clockCeilingArgs(const CardTldrContext& ctx, const Finding& finding) {
  if (finding.code != "hotspot_window_power_target_miss_flag") return std::nullopt;
  // The figures come from the card's clock-ceiling observation, not from the finding, whose code
  // merely decides whether they apply.
  const Finding* observation = clockCeilingObservation(ctx);
  if (!observation) return std::nullopt;
  const nlohmann::json& args = observation->args;
  const auto max_mhz = argNumber(args, ArgNumber::max_mhz);
  const auto pct = pctArg(argNumber(args, ArgNumber::pct), 90);
  // Both figures are required; a half-filled argument set is not returned.
  if (!max_mhz || !pct) return std::nullopt;
  return nlohmann::json{{"clk_max", numberArg(*max_mhz, "mhz", 0)}, {"p_pct", *pct}};
}

nlohmann::json unreadCellPhrases(const RasReadStatus& ras, int status) {
  static const std::pair<const char*, TldrRow> kCells[] = {{"ecc", TldrRow::CellEcc},
                                                            {"row_remap", TldrRow::CellRowRemap},
                                                            {"sram_ecc", TldrRow::CellSramEcc},
                                                            {"retired_pages", TldrRow::CellRetiredPages}};
  nlohmann::json phrases = nlohmann::json::array();
  for (const RasCellState& entry : ras.unread) {
    // The result follows the order of ras.unread and may be an empty array. A cell name missing
    // from the table is left out without a trace.
    if (statusCode(entry.status) != status) continue;
    for (const auto& [name, row] : kCells)
      if (entry.cell == name) {
        phrases.push_back(phraseArg(row));
        break;
      }
  }
  return phrases;
}

std::optional<nlohmann::json> heatObservation(const CardTldrContext& ctx, int mode) {
  // The fan is consulted only when there is no thermal phrase, so at most one heat observation
  // reaches the card.
  if (auto thermal = thermalObservation(ctx, mode)) return thermal;
  return fanObservation(ctx, mode);
}

void addBeforeStopLine(const CardTldrContext& ctx, TldrClauses& clauses, const Finding* finding) {
  // Without a finding the stop module is empty, and the clean steps of the whole run are counted.
  const std::string stop = finding ? finding->module : "";
  const int n = countCleanStepsBefore(ctx.read, ctx.burnin, stop);
  if (n > 0) addTldrClause(clauses, 2, TldrRow::EvBeforeStop, {{"n_ok", numberArg(n, "count", 0)}});
}

void addAlso(TldrClauses& clauses, const std::optional<nlohmann::json>& observation) {
  if (observation) addTldrClause(clauses, 2, TldrRow::EvAlso, {{"obs", *observation}});
}

void addObservationLines(const CardTldrContext& ctx, TldrClauses& clauses, const Finding& finding) {
  addAlso(clauses, powerRuleObservation(ctx, finding));
  if (finding.code == "watchdog") addTldrClause(clauses, 2, TldrRow::EvTimeoutCauses);
}

}  // namespace xk
