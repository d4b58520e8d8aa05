/*
 * Settles which finding a card's summary speaks about and answers small questions on findings,
 * steps and burn-in metrics. The pickers walk ctx.card.findings in a ranked order of kind, reason
 * class or code, and what they pick there is a pointer into that list, so the context must outlive
 * the result. Metric questions go through metricValue, which turns a missing, non-numeric or
 * out-of-range reading into an absent value instead of a zero. Step questions rest on stepMeasured
 * in the same way.
 */
#include "judge/summary/card_queries.h"

#include <cmath>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/catalogs/finding_catalog.h"
#include "judge/run/run_readers.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

const Finding* primaryFaultFinding(const CardTldrContext& ctx) {
  static const char* const kFaultKindOrder[] = {"vendor_flag",         "vendor_count",     "run_count",   "vram",
                                                "compute_hot_only",    "compute_cold",     "compute_hot_no_cold",
                                                "compute_wrong_hot",   "block",            "vendor_unexplained"};
  // The kinds form the outer loop, so rank beats list position: with a "vram" fault listed first
  // and a "vendor_count" fault listed fourth, the "vendor_count" one is returned. A fault whose
  // kind is not in the table gives null, so a null result does not prove that the card has no
  // fault.
  for (const char* kind : kFaultKindOrder)
    for (const Finding& f : ctx.card.findings)
      if (f.effect == "fault" && findingKind(f) == kind) return &f;
  return nullptr;
}

const Finding* primaryIncompleteFinding(const CardTldrContext& ctx) {
  if (ctx.outcome == "certified") return firstRuleObservation(ctx);
  // A later reason class is looked at only when the earlier ones matched no finding.
  for (const std::string& reason : ctx.card.reason_classes) {
    const Finding *first = nullptr, *rule = nullptr, *held = nullptr;
    for (const Finding& f : ctx.card.findings) {
      // The shortened-load finding is passed over here so that it cannot win as the first of its
      // class; it is the last resort after the loop.
      if (!isUnconfirmedFinding(f, reason) || isShortenedLoadFinding(f)) continue;
      const std::string& code = f.code;
      // Returns even when a rule finding was already noted earlier in the list, so a watchdog
      // outranks the rest of its class.
      if (code == "watchdog") return &f;
      if (!first) first = &f;
      if (!rule && isRuleFinding(f)) rule = &f;
      if (!held && code == "thermal_slowdown_held") held = &f;
    }
    // rule and held are set only after first, so testing first covers the three. For a class
    // listing "thermal_slowdown_held", then a plain finding, then a rule finding, the rule finding
    // is returned.
    if (first) return rule ? rule : held ? held : first;
  }
  return shortenedLoadFinding(ctx);
}

const Finding* primaryNotTestedFinding(const CardTldrContext& ctx) {
  static const char* const kNotTestedCodeOrder[] = {
      "driver_reset", "device_lost", "injected", "row_remap_pending", "retired_pages_pending", "interrupted", "write_failed", "stopped",
      "crash",        "hung",        "load_failed", "noexec",         "runtime_hidden",        "step",
      "nothing_measured"};
  for (const char* code : kNotTestedCodeOrder) {
    const Finding* f = findingWithCode(ctx, code);
    // The code lookup ignores the effect, so the effect has to be tested on what it found.
    if (f && f->effect == "not_tested") return f;
  }
  // Catches not-tested findings whose code is missing from the table, in list order.
  for (const Finding& f : ctx.card.findings)
    if (f.effect == "not_tested") return &f;
  return nullptr;
}

const Finding* findingWithCode(const CardTldrContext& ctx, std::string_view code) {
  for (const Finding& f : ctx.card.findings)
    if (f.code == code) return &f;
  return nullptr;
}

bool isUnconfirmedFinding(const Finding& finding, std::string_view reason_class) {
  return (finding.effect == "incomplete" || finding.effect == "anomaly") && finding.reason_class == reason_class;
}

bool isRuleFinding(const Finding& finding) { return sourcePrefix(finding) == "rule:"; }

bool isHistoryFinding(const Finding& finding) {
  const std::string& code = finding.code;
  // Recognised by code before the source is looked at, so it counts as history whatever its source
  // is.
  if (code == "pcie_aer_history") return true;
  if (sourcePrefix(finding) != "ras:") return false;
  const FindingCodeEntry* row = lookupFindingCode(code);
  return row && std::string_view(row->evidence) == "history";
}

bool isShortenedLoadFinding(const Finding& finding) { return finding.code == "soak_shortened"; }

bool isPowerCollapseFinding(const Finding& finding) {
  const std::string& code = finding.code;
  return code == "power_collapse_flag" || code == "stress_incomplete_flag";
}

bool isLaptopCard(const CardTldrContext& ctx) {
  if (!ctx.gpu_record) return false;
  const std::string& model = ctx.gpu_read.model;
  static constexpr std::string_view kLaptop = "Laptop GPU";
  // The length test must come first: for a shorter model the subtraction would wrap round and
  // compare would throw. The suffix has 10 characters, so a 26-character model is compared from
  // position 16, case included.
  return model.size() >= kLaptop.size() && model.compare(model.size() - kLaptop.size(), kLaptop.size(), kLaptop) == 0;
}

bool atFactoryPowerLimit(const CardTldrContext& ctx) {
  if (!ctx.burnin) return false;
  const EntryMetrics& metrics = ctx.burnin_read.metrics;
  const auto limit = metricValue(metrics, metric::power_limit_w);
  const auto factory = metricValue(metrics, metric::power_limit_default_w);
  // The difference must stay strictly below half a watt: 450.4 against 450 counts as the factory
  // limit, 450.5 does not. A default of zero or less is not accepted as a reference.
  return limit && factory && *factory > 0 && std::fabs(*limit - *factory) < 0.5;
}

bool burninUsedGraphicsLoad(const CardTldrContext& ctx) {
  if (!ctx.burnin) return false;
  const EntryMetrics& metrics = ctx.burnin_read.metrics;
  auto above0 = [&](metric::Id id) {
    const auto v = metricValue(metrics, id);
    return v && *v > 0;
  };
  // A raised own-kernels flag settles the answer before the signs of a graphics load are weighed.
  if (above0(metric::heater_own_kernels_flag)) return false;
  // The window and the flag must be above zero, but for the probe's mean watts presence is enough,
  // so a stored 0 counts.
  return above0(metric::edge_window_s) || above0(metric::heater_graphics_only_flag) ||
         metricValue(metrics, metric::heater_probe_graphics_w_mean).has_value();
}

bool graphicsCheckUnsupported(const std::vector<CardStepEntry>& steps) {
  for (const CardStepEntry& step : steps)
    if (isStep(step.module, StepId::gfx_verify) && !stepMeasured(step) && step.read &&
        step.read->failure && step.read->failure->kind_word == "unsupported")
      return true;
  return false;
}

std::string lastStepName(const std::vector<CardStepEntry>& steps) { return steps.empty() ? "" : steps.back().module; }

// A step without a read entry counts as unmeasured, so callers need no null test of their own
// before asking.
bool stepMeasured(const CardStepEntry& step) { return step.read && step.read->measured(); }

std::vector<std::string> measuredStepNames(const std::vector<CardStepEntry>& steps) {
  std::vector<std::string> names;
  for (const CardStepEntry& step : steps)
    if (stepMeasured(step)) appendUnique(names, step.module);
  return names;
}

std::optional<double> metricValue(const nlohmann::json& metrics, const char* name) {
  double v = 0;
  if (!readMetric(metrics, name, v) || !isFiniteMagnitude(v)) return std::nullopt;
  return v;
}

std::optional<double> metricValue(const EntryMetrics& metrics, metric::Id id) {
  const MetricReading* reading = metrics.find(id);
  // raw is looked at only once the reading is known to be numeric.
  if (reading == nullptr || !reading->numeric || !isFiniteMagnitude(reading->raw)) return std::nullopt;
  return reading->raw;
}

DriverLogGap driverLogGap(const RasReadStatus& ras, bool in_container) {
  const std::string& log = ras.log;
  const std::string& live = ras.live;
  // The default result has kind 0 and no row: there is nothing to report as unread.
  if (log.empty() || log == "collected" || log == "not_supported") return {};
  if (log == "permission_denied") {
    // When the live counters were collected the gap is confined to the log, hence the narrower
    // phrase. The container changes the wording in this one case only.
    if (live == "collected")
      return {1, in_container ? TldrRow::ItemDriverLogContainer : TldrRow::ItemDriverLog};
    return {1, TldrRow::ItemDriverLogAll};
  }
  if (log == "not_recorded") {
    if (live == "collected") return {2, TldrRow::CellDriverLog};
    if (live == "not_recorded" || live == "not_loaded") return {2, TldrRow::CellDriverLogAll};
    // Kind 3 carries no row, so a caller must look at the kind or test the row before using it.
    return {3, std::nullopt};
  }
  // Any log status not named above ends here as an item phrase, chosen again by whether the live
  // counters were collected.
  return {1, live == "collected" ? TldrRow::ItemDriverLogUnreadable : TldrRow::ItemDriverLogAll};
}

}  // namespace xk
