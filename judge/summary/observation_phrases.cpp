/*
 * Chooses phrase rows and fills their arguments from burn-in metrics, step metrics, card records
 * and finding arguments. The common pattern is to collect arguments in an ArgsBuilder and check
 * whether the set is complete: a full set gives the detailed row, an incomplete one gives a
 * plainer row or nothing. findingPhrase dispatches on the finding's code, hands missed power
 * windows to powerWindowObservation and leaves rows without arguments to a lookup table. Nothing
 * is kept between calls except constant tables, so the results depend only on the inputs.
 */
#include "judge/summary/observation_phrases.h"

#include <cmath>
#include <string_view>

#include "core/metric_catalog.h"
#include "core/module_readers.h"
#include "judge/catalogs/finding_catalog.h"
#include "judge/catalogs/throttle_clauses.h"
#include "judge/run/run_readers.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/phrase_values.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

namespace {

// An absent value counts as not above, so callers need no separate check for a missing metric.
bool above(const std::optional<double>& v, double x) { return v && *v > x; }

void putOptional(ArgsBuilder& set, const char* name, std::optional<nlohmann::json> value) {
  putArg(set, name, std::move(value));
}

}  // namespace

std::optional<nlohmann::json> thermalObservation(const CardTldrContext& ctx, int mode) {
  // A "fan_tach_zero" finding suppresses this phrase; that finding has a row of its own in
  // findingPhrase. A burn-in that measured nothing is not judged either.
  if (!ctx.burnin || findingWithCode(ctx, "fan_tach_zero") || !ctx.burnin_read.measured())
    return std::nullopt;
  const EntryMetrics& m = ctx.burnin_read.metrics;
  const auto t = metricValue(m, metric::throttle_thermal_frac);
  const auto h = metricValue(m, metric::throttle_hardware_thermal_frac);
  const auto f = metricValue(m, metric::throttled_thermal_flag);
  // Any nonzero flag or hardware thermal share is enough, while the general thermal share must
  // reach one half: 0.3 alone does not count, but a hardware share of 0.01 does.
  const bool slowed = above(f, 0) || above(h, 0) || (t && *t >= 0.5);
  const auto rpm = metricValue(m, metric::fan_rpm_peak);
  // A missing fan reading is not taken as a stopped fan; the recorded peak must be exactly 0.
  if (!rpm || *rpm != 0 || !slowed) return std::nullopt;
  // Takes the larger of the two shares: 0.2 general and 0.4 hardware gives 40 percent. If only the
  // flag was set, both may be absent; share then stays empty and the Any row is used.
  std::optional<double> fraction = t;
  if (h && (!t || *t < *h)) fraction = h;
  const auto share = fraction ? sharePercent(fraction) : std::nullopt;
  // True when none of the three windows is recorded as having run; an absent metric counts as not
  // run. The row with the peak temperature depends on it.
  const bool no_window = !above(metricValue(m, metric::edge_window_s), 0) && !above(metricValue(m, metric::power_window_s), 0) &&
                         !above(metricValue(m, metric::fallback_window_ran_flag), 0);
  const auto peak = metricValue(m, metric::edge_c_peak);
  // Each mode falls through to the next plainer row: mode 2 without a peak, or with a window,
  // still gives the share row, and without a share every mode ends at the Any row.
  if (mode == 2 && share && peak && no_window)
    return phraseArg(TldrRow::ObsHeatFanZero, {{"share", *share}, {"t_peak", numberArg(*peak, "c", 0)}});
  if (mode >= 1 && share) return phraseArg(TldrRow::ObsHeatFanZeroShare, {{"share", *share}});
  return phraseArg(TldrRow::ObsHeatFanZeroAny);
}

std::optional<nlohmann::json> fanObservation(const CardTldrContext& ctx, int mode) {
  const Finding* finding = findingWithCode(ctx, "thermal_slowdown_held");
  if (!finding) return std::nullopt;
  // Modes 1 and 2 behave alike here: both try for share and fan percent together, and if either is
  // missing the Any row is returned.
  if (mode == 0) return phraseArg(TldrRow::ObsThermalSlowdownHeldAny);
  const nlohmann::json& args = finding->args;
  const auto share = sharePercent(argNumber(args, ArgNumber::share));
  const auto fan = argNumber(args, ArgNumber::fan_pct);
  if (share && fan)
    return phraseArg(TldrRow::ObsThermalSlowdownHeldShare, {{"share", *share}, {"fan_pct", numberArg(*fan, "pct", 0)}});
  return phraseArg(TldrRow::ObsThermalSlowdownHeldAny);
}

std::optional<nlohmann::json> pcieLinkObservation(const CardTldrContext& ctx) {
  if (!ctx.gpu_record || hostSharedMemory(ctx)) return std::nullopt;
  // Points into ctx.steps. The first measured bandwidth step decides alone; later ones are not
  // consulted even if this one lacks link metrics.
  const CardStepEntry* copy = nullptr;
  for (const CardStepEntry& step : ctx.steps)
    if (isStep(step.module, StepId::bandwidth) && stepMeasured(step)) {
      copy = &step;
      break;
    }
  if (!copy) return std::nullopt;
  const EntryMetrics& m = copy->read->metrics;
  const auto w = metricValue(m, metric::pcie_link_width_under_copy_count);
  const auto wn = metricValue(m, metric::pcie_link_width_count);
  const auto g = metricValue(m, metric::pcie_link_gen_under_copy_code);
  const auto gn = metricValue(m, metric::pcie_link_gen_code);
  // Drops a recorded maximum that is not a usable number, so the comparisons below treat it as
  // missing.
  const auto magnitude = [](std::optional<double> x) { return x && isFiniteMagnitude(*x) ? x : std::nullopt; };
  const auto wmax = magnitude(ctx.gpu_read.pcie_link_width_max);
  const auto gmax = magnitude(ctx.gpu_read.pcie_link_gen_max);
  // Both readings must lie below the maximum. Width 8 under copy and 8 in the other reading, with
  // maximum 16, is below; 8 under copy and 16 in the other is not. A missing value gives false.
  auto below = [](auto under, auto now, auto max) { return under && now && max && *max > *under && *now < *max; };
  // A reading above the recorded maximum means the two contradict each other. For example, width
  // 16 against a maximum of 8 drops the whole observation, even when the generation looks plainly
  // below its own maximum.
  auto inconsistent = [](auto under, auto now, auto max) {
    return max && ((under && *under > *max) || (now && *now > *max));
  };
  if (inconsistent(w, wn, wmax) || inconsistent(g, gn, gmax)) return std::nullopt;
  if (!below(w, wn, wmax) && !below(g, gn, gmax)) return std::nullopt;
  // One of the pairs being below is enough to get here, so the row may show width 16 of 16 beside
  // generation 3 of 4. The figures shown are the ones read under copy; if any of the four is
  // missing, the row without numbers is used.
  if (w && g && wmax && gmax)
    return phraseArg(TldrRow::ObsPcieLinkBelowMax, {{"width", numberArg(*w, "count", 0)},
                                                    {"gen", numberArg(*g, "code", 0)},
                                                    {"width_max", numberArg(*wmax, "count", 0)},
                                                    {"gen_max", numberArg(*gmax, "code", 0)}});
  return phraseArg(TldrRow::ObsPcieLinkBelowMaxAny);
}

std::optional<std::pair<int, FindingPhrase>> powerWindowObservation(const CardTldrContext& ctx, const Finding& finding) {
  if (finding.code != "hotspot_window_power_target_miss_flag" || finding.effect != "incomplete") return std::nullopt;
  // Replaces the metrics when the finding's step is not found, so the reads below need no null
  // checks; the key and class test then decides.
  static const EntryMetrics kNoMetrics;
  const CardStepEntry* step = findStep(ctx, finding);
  const EntryMetrics& metrics = step != nullptr ? step->read->metrics : kNoMetrics;
  const ThrottleFracKeys keys = selectThrottleFracKeys(metrics);
  const int cls = throttleClass(metrics, keys);
  // The branches below handle just these classes: 2 for the power limit, 3 for heat and 4 for
  // both. Widening the range would send a new class into the branch for both.
  if (!keys.valid || cls < 2 || cls > 4) return std::nullopt;
  // One switch picks both metrics, so watts and percent come from the same window. If the hotspot
  // percent exists but its watts do not, the set stays incomplete and nothing is returned, instead
  // of mixing two windows.
  const bool hot = metricValue(metrics, metric::hotspot_window_power_pct_of_limit).has_value() || keys.hotspot_window;
  const auto p_w = metricValue(metrics, hot ? metric::hotspot_window_power_w_mean : metric::power_w_mean);
  const auto pct = metricValue(metrics, hot ? metric::hotspot_window_power_pct_of_limit : metric::power_pct_of_limit_mean);
  const auto cap_share = sharePercent(metricValue(metrics, keys.power_cap_key));
  const auto heat_share = sharePercent(metricValue(metrics, keys.thermal_key));
  ArgsBuilder set;
  TldrRow row = TldrRow::ObsWindowMissedBoth;
  if (cls == 2) {
    row = TldrRow::ObsWindowMissedPowerLimit;
    putOptional(set, "share", cap_share);
  } else if (cls == 3) {
    row = TldrRow::ObsWindowMissedHeat;
    putOptional(set, "share", heat_share);
  } else {
    putOptional(set, "cap_share", cap_share);
    putOptional(set, "heat_share", heat_share);
  }
  putNumberArg(set, "p_w", p_w, "w", 0);
  // With the reference 90, a value of 89.96 is shown as 89.9 and not as 90.0, which would read as
  // if the target had been met.
  putOptional(set, "p_pct", pctArg(pct, 90));
  // There is no plainer row here; findingPhrase supplies ObsWindowMissedAny when this returns
  // nothing.
  if (!set.complete) return std::nullopt;
  return std::make_pair(cls, FindingPhrase{row, phraseArg(row, std::move(set.object))});
}

std::optional<nlohmann::json> historyPhrase(const Finding& finding) {
  const std::string& code = finding.code;
  const nlohmann::json& args = finding.args;
  // Pairs each code with its counted row and the row used when the count cannot be shown. A new
  // counted event needs only a line here.
  static const struct {
    const char* code;
    TldrRow row, any;
  } kCounts[] = {
      {"ecc_uncorrected_lifetime", TldrRow::HistEccUeLifetime, TldrRow::HistEccUeLifetimeAny},
      {"ecc_uncorrected_volatile", TldrRow::HistEccUeSession, TldrRow::HistEccUeSessionAny},
      {"ecc_corrected_during_run", TldrRow::HistEccCeRun, TldrRow::HistEccCeRunAny},
      {"row_remap_uncorrected", TldrRow::HistRowRemapUncorrected, TldrRow::HistRowRemapUncorrectedAny},
      {"sram_uncorrected", TldrRow::HistSramUncorrected, TldrRow::HistSramUncorrectedAny},
      {"row_remap_banks_exhausted", TldrRow::HistBanksExhausted, TldrRow::HistBanksExhaustedAny},
  };
  for (const auto& c : kCounts)
    if (code == c.code) return countPhrase(args, c.row, c.any);
  // The same code has two wordings, chosen by the finding's table_form mark: bad pages when it is
  // set, retired pages otherwise.
  if (code == "retired_pages") {
    if (finding.words.table_form) return countPhrase(args, TldrRow::HistBadPages, TldrRow::HistBadPagesAny);
    return countPhrase(args, TldrRow::HistRetiredPages, TldrRow::HistRetiredPagesAny);
  }
  if (code == "pcie_aer_history" || code == "pcie_link_errors") return phraseArg(TldrRow::HistPcieAer);
  if (code == "pcie_aer_c2c_note") return phraseArg(TldrRow::HistC2cAer);
  // Matches the prefix at position 0 only. "xid_under_load" also starts this way, so the catalog's
  // evidence class decides, not the name; a code absent from the catalog gives no phrase.
  if (code.rfind("xid_", 0) == 0) {
    const FindingCodeEntry* row = lookupFindingCode(code);
    const std::string_view evidence = row ? row->evidence : "";
    if (evidence == "history" || evidence == "link") return codePhrase(args, TldrRow::HistXid, TldrRow::HistXidAny);
    if (evidence == "history_note") return codePhrase(args, TldrRow::HistXidNote, TldrRow::HistXidNoteAny);
  }
  return std::nullopt;
}

namespace {

// The row's phrase value with the arguments.
FindingPhrase phraseOf(TldrRow row, nlohmann::json args = nullptr) { return {row, phraseArg(row, std::move(args))}; }

// Holds the codes whose rows take no arguments. "unclear" and "xid_79" are found here, the former
// only after findingPhrase has failed to name a block step.
std::optional<FindingPhrase> codeTableObservation(const std::string& code) {
  static const std::pair<const char*, TldrRow> kCodes[] = {
      {"power_reading_suspect_flag", TldrRow::ObsPowerReadingSuspect},
      {"telemetry_sane_flag", TldrRow::ObsTelemetryInsane},
      {"power_collapse_flag", TldrRow::ObsPowerCollapse},
      {"stress_incomplete_flag", TldrRow::ObsStressIncomplete},
      {"window_under_powered_flag", TldrRow::ObsWindowUnderPowered},
      {"vrm_marginal", TldrRow::ObsVrmMarginal},
      {"raster", TldrRow::ObsRaster},
      {"raster_tiles", TldrRow::ObsRasterTiles},
      {"raster_compute_only", TldrRow::ObsRasterComputeOnly},
      {"compute_hot_tolerance", TldrRow::ObsComputeHotTolerance},
      {"compute_hot_exact", TldrRow::ObsComputeHotExact},
      {"compute_hot_no_cold", TldrRow::ObsComputeHotNoCold},
      {"compute_exact_stack", TldrRow::ObsComputeExactStack},
      {"xid_79", TldrRow::ObsXidLink},
      {"ras_unknown", TldrRow::ObsRasUnknown},
      {"unclear", TldrRow::ObsUnclear},
  };
  for (const auto& [name, row] : kCodes)
    if (code == name) return phraseOf(row);
  return std::nullopt;
}

// The row's phrase with the set when it is complete; the fallback's without arguments otherwise,
// or absent without a fallback.
std::optional<FindingPhrase> rowPhrase(TldrRow row, const ArgsBuilder& set, std::optional<TldrRow> fallback) {
  // The returned row is the one really used, so a caller can tell the detailed phrase from its
  // fallback.
  if (set.complete) return FindingPhrase{row, phraseArg(row, set.object)};
  if (fallback) return FindingPhrase{*fallback, phraseArg(*fallback)};
  return std::nullopt;
}

}  // namespace

std::optional<FindingPhrase> findingPhrase(const CardTldrContext& ctx, const Finding& finding) {
  const std::string& code = finding.code;
  const nlohmann::json& args = finding.args;
  // One set serves all branches, since each branch that fills it also returns; a branch that fell
  // through after filling it would leak its arguments into the next.
  ArgsBuilder set;
  // The three power rules have no fallback row, so a single missing number drops the whole phrase.
  if (code == "power.p1_power_over_limit") {
    putNumberArg(set, "p_med", argNumber(args, ArgNumber::median_w), "w", 0);
    // The reference is the next double above 110, so exactly 110 counts as below it. 110.04 is
    // shown as 110.1 because rounding to 110.0 would hide the excess, while 109.96 may be shown as
    // 110.0.
    putOptional(set, "p_pct", pctArg(argNumber(args, ArgNumber::pct), 110 + std::ldexp(1.0, -46)));
    putNumberArg(set, "cap_w", argNumber(args, ArgNumber::limit_w), "w", 0);
    return rowPhrase(TldrRow::ObsP1, set, std::nullopt);
  }
  if (code == "power.p1b_power_rejected") {
    putNumberArg(set, "n_rej", argNumber(args, ArgNumber::rejected), "count", 0);
    putNumberArg(set, "n_all", argNumber(args, ArgNumber::total_est), "count", 0);
    putNumberArg(set, "x15_w", argNumber(args, ArgNumber::x15_w), "w", 0);
    return rowPhrase(TldrRow::ObsP1b, set, std::nullopt);
  }
  if (code == "power.p2_clock_under_cap") {
    putNumberArg(set, "clk", argNumber(args, ArgNumber::clock_mhz), "mhz", 0);
    // Around 30 the value keeps its side: 29.97 is shown as 29.9 and 30.04 as 30.1.
    putOptional(set, "clk_pct", pctArg(argNumber(args, ArgNumber::pct), 30));
    putNumberArg(set, "clk_max", argNumber(args, ArgNumber::max_mhz), "mhz", 0);
    putNumberArg(set, "cap_w", argNumber(args, ArgNumber::limit_w), "w", 0);
    return rowPhrase(TldrRow::ObsP2, set, std::nullopt);
  }
  if (code == "fan_tach_zero") {
    putNumberArg(set, "fan_pct", argNumber(args, ArgNumber::fan_pct), "pct", 0);
    return rowPhrase(TldrRow::ObsFanTachZero, set, TldrRow::ObsFanTachZeroAny);
  }
  if (code == "power_brake_held") {
    // The idle case comes first and needs no share. Otherwise a share that is missing or rounds to
    // zero leads to the Any row.
    if (above(argNumber(args, ArgNumber::at_idle), 0)) return phraseOf(TldrRow::ObsPowerBrakeIdle);
    putOptional(set, "share", sharePercent(argNumber(args, ArgNumber::brake_share)));
    return rowPhrase(TldrRow::ObsPowerBrake, set, TldrRow::ObsPowerBrakeAny);
  }
  if (code == "watchdog") {
    putOptional(set, "step", stepPhrase(finding.words.step));
    return rowPhrase(TldrRow::ObsWatchdog, set, TldrRow::ObsWatchdogAny);
  }
  if (code == "fabric_retrained") {
    putNumberArg(set, "n", argNumber(args, ArgNumber::n), "count", 0);
    return rowPhrase(TldrRow::ObsFabricRetrained, set, TldrRow::ObsFabricRetrainedAny);
  }
  if (code == "xid_under_load") {
    putNumberArg(set, "n", argNumber(args, ArgNumber::n), "count", 0);
    return rowPhrase(TldrRow::ObsXidUnderLoad, set, TldrRow::ObsXidUnderLoadAny);
  }
  if (code == "block_fault") {
    // The step comes from ctx.block, not from the finding. Without a phrase for that module
    // nothing is returned, as neither row has a fallback.
    putOptional(set, "block", stepPhrase(ctx.block.module));
    return rowPhrase(onlyFailingStep(ctx, ctx.block) ? TldrRow::ObsBlockFault : TldrRow::ObsStepWrong, set,
                       std::nullopt);
  }
  // The only branch that can fall through: without a block step, or without a phrase for it, the
  // table at the end supplies the plain ObsUnclear row.
  if (code == "unclear") {
    if (const CardStepEntry* block = blockStep(ctx))
      if (auto phrase = stepPhrase(block->module)) return phraseOf(TldrRow::ObsStepWrong, {{"block", *phrase}});
  }
  if (code == "hotspot_window_power_target_miss_flag") {
    // Only the phrase is used here; the throttle class in the pair's first member is dropped.
    if (auto window = powerWindowObservation(ctx, finding)) return window->second;
    return phraseOf(TldrRow::ObsWindowMissedAny);
  }
  return codeTableObservation(code);
}

// Accepts every code that findingPhrase handles, not just the power rules, and drops the row from
// the result.
std::optional<nlohmann::json> powerRuleObservation(const CardTldrContext& ctx, const Finding& finding) {
  if (auto phrase = findingPhrase(ctx, finding)) return std::move(phrase->value);
  return std::nullopt;
}

nlohmann::json soakShortenedPhrase(const Finding& finding, const std::string& profile) {
  const nlohmann::json& args = finding.args;
  // A missing time becomes 0, and so does one under half a second. Either fails the test for
  // positive times and leads to the row without numbers, as does an unknown profile.
  const double soak = std::round(argNumber(args, ArgNumber::soak_s).value_or(0));
  const double profile_soak = std::round(argNumber(args, ArgNumber::profile_s).value_or(0));
  const auto name = profilePhrase(profile);
  if (soak > 0 && profile_soak > 0 && name) {
    // Both times must share a unit: 600 and 1800 seconds become 10 and 30 minutes, but 90 and 1800
    // stay in seconds because 90 is not a whole number of minutes.
    if (std::fmod(soak, 60) == 0 && std::fmod(profile_soak, 60) == 0)
      return phraseArg(TldrRow::ObsSoakShortened, {{"soak", numberArg(soak / 60, "min", 0)},
                                                   {"profile_soak", numberArg(profile_soak / 60, "min", 0)},
                                                   {"profile", *name}});
    return phraseArg(TldrRow::ObsSoakShortenedS, {{"soak", numberArg(soak, "s", 0)},
                                                  {"profile_soak", numberArg(profile_soak, "s", 0)},
                                                  {"profile", *name}});
  }
  return phraseArg(TldrRow::ObsSoakShortenedAny);
}

}  // namespace xk
