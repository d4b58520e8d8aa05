/*
 * Decides which power rules fire for a card and records each firing on that card. powerFactsOf
 * gathers the readings, evaluatePowerRows runs the three power rows over them with the catalog
 * supplying vendor scope and promotion, and applyPromotions turns the resulting rows into findings
 * or observations. The rows also have a JSON form, so evaluation and application can happen apart.
 * The readings are optional values, and each power row checks that those it needs are present
 * before it uses them.
 */
#include "judge/card/promotion_rules.h"

#include <cmath>
#include <functional>
#include <vector>

#include "core/vendor.h"
#include "judge/card/route_actions.h"
#include "judge/catalogs/check_proof.h"
#include "judge/run/run_view.h"

namespace xk {

using nlohmann::json;

namespace {

// Vendor flags: Y applies, n does not.
constexpr bool Y = true;
constexpr bool n = false;

// The three flags are indexed by vendor number, so their order is NVIDIA, AMD, Apple. An id here
// must match the id in powerRowTable exactly, or that row is skipped without notice.
constexpr RuleCatalogEntry kCatalog[] = {
    {"correctness.backend_noexec", "verdict-bearing", {Y, Y, Y}},
    {"correctness.dead_context", "verdict-bearing", {Y, Y, Y}},
    {"correctness.fp32_mismatch", "verdict-bearing", {Y, Y, Y}},
    {"correctness.fp64_mismatch", "verdict-bearing", {Y, Y, Y}},
    {"correctness.gemm_rates_at_idle", "warning-bearing", {Y, Y, Y}},
    {"correctness.int4_mismatch", "verdict-bearing", {Y, Y, Y}},
    {"correctness.int8_mismatch", "verdict-bearing", {Y, Y, Y}},
    {"correctness.vram_sweep_short", "warning-bearing", {Y, Y, Y}},
    {"interconnect.collective_deadline", "warning-bearing", {Y, Y, Y}},
    {"operating_point.limiter_named", "observation", {Y, n, n}},
    {"operating_point.other_instrument", "observation", {Y, n, n}},
    {"operating_point.power_consistent", "observation", {Y, n, n}},
    {"power.collapse", "warning-bearing", {Y, Y, Y}},
    {"power.collapse_under_soc_cap", "warning-bearing", {n, n, Y}},
    {"power.host_lowered_cap", "warning-bearing", {Y, Y, Y}},
    {"power.junction_window_lost", "warning-bearing", {Y, Y, Y}},
    {"power.p1_power_over_limit", "warning-bearing", {Y, Y, n}},
    {"power.p1b_power_rejected", "warning-bearing", {Y, n, n}},
    {"power.p2_clock_under_cap", "warning-bearing", {Y, n, n}},
    {"power.reading_suspect", "warning-bearing", {Y, Y, Y}},
    {"power.shortfall_cause", "observation", {Y, Y, Y}},
    {"power.soak_under_stressed", "warning-bearing", {Y, Y, Y}},
    {"power.window_miss_at_clock_ceiling", "observation", {Y, n, n}},
    {"power.window_under_powered", "warning-bearing", {Y, Y, Y}},
    {"ras.retired_pages_history", "warning-bearing", {Y, Y, Y}},
    {"siblings.consistency_outlier", "warning-bearing", {Y, n, n}},
    {"telemetry.performance_implausible", "warning-bearing", {Y, Y, Y}},
    {"telemetry.stress_implausible", "warning-bearing", {Y, Y, Y}},
    {"thermal.amd_junction_proxy", "observation", {n, Y, n}},
    {"thermal.fan_tach_zero", "warning-bearing", {Y, Y, n}},
    {"thermal.slowdown_held_at_full_fan", "warning-bearing", {Y, n, n}},
    {"watchdog.step_overran_allowance", "warning-bearing", {Y, n, n}},
};

// The order of the calls is a contract: `when` proves that the needed facts are present and the
// divisors positive, and only then may `confirm` and `build_args` dereference them. A new row must
// test in `when` or `confirm` whatever its `build_args` reads.
struct PowerRowRule {
  const char* id;
  std::function<bool(const PowerFacts&)> when;
  std::function<bool(const PowerFacts&)> unless;  // empty: no exclusion
  std::function<bool(const PowerFacts&)> confirm;
  std::function<json(const PowerFacts&)> build_args;
};

// Turns seconds into milliseconds and divides by the period: 300 s at 100 ms gives 3000 samples.
// Both values must be present and the period above zero, which the caller's `when` ensures.
double samplesExpected(const PowerFacts& f) { return *f.soak_sum_s * 1000.0 / *f.sample_period_ms; }

const std::vector<PowerRowRule>& powerRowTable() {
  // Built once on first use and shared by later calls, so the lambdas must stay free of per-card
  // state.
  static const std::vector<PowerRowRule> kRows = {
      {"power.p1_power_over_limit",
       [](const PowerFacts& f) { return f.power_w && f.limit_w && *f.limit_w > 0; }, nullptr,
       [](const PowerFacts& f) { return *f.power_w / *f.limit_w > 1.1; },
       [](const PowerFacts& f) {
         // Fires strictly above 1.1 times the limit: 460 W against 400 W is 1.15, and pct is
         // written as 115.
         json args = json::object();
         setFiniteArg(args, ArgNumber::median_w, *f.power_w);
         setFiniteArg(args, ArgNumber::limit_w, *f.limit_w);
         setFiniteArg(args, ArgNumber::pct, *f.power_w * 100.0 / *f.limit_w);
         return args;
       }},
      {"power.p1b_power_rejected",
       [](const PowerFacts& f) {
         // The limit must be present even though the test does not use it, because the args
         // multiply it. A missing rejected count can pass here, and `confirm` then stops it before
         // it is dereferenced.
         return f.soak_sum_s && f.sample_period_ms && f.limit_w && *f.soak_sum_s > 0 && *f.sample_period_ms > 0 &&
                (f.rejected || *f.limit_w > 0);
       },
       nullptr, [](const PowerFacts& f) { return f.rejected && *f.rejected / samplesExpected(f) >= 0.25; },
       [](const PowerFacts& f) {
         json args = json::object();
         // The same estimate that `confirm` used, so the written share agrees with the decision:
         // 750 rejected of 3000 expected is 0.25, which is just enough to fire.
         const double total = samplesExpected(f);
         setFiniteArg(args, ArgNumber::rejected, *f.rejected);
         setFiniteArg(args, ArgNumber::total_est, total);
         setFiniteArg(args, ArgNumber::share, *f.rejected / total);
         setFiniteArg(args, ArgNumber::x15_w, *f.limit_w * 1.5);
         return args;
       }},
      {"power.p2_clock_under_cap",
       [](const PowerFacts& f) { return f.cap_frac && f.thermal_frac && f.clock_mhz && f.max_mhz && *f.max_mhz > 0; },
       [](const PowerFacts& f) {
         // Any one of these silences the row: a power or edge window ran, the cap is flagged as
         // below the verdict, or the limit is under 85 % of the default. With a default of 450 W
         // the last bound is 382.5 W, so a 380 W limit excludes the row. If either limit is
         // missing, that test is simply not met.
         return f.window_s || f.cap_below_verdict || (f.limit_w && f.default_limit_w && *f.default_limit_w * 0.85 > *f.limit_w);
       },
       [](const PowerFacts& f) {
         // All three must hold. A clock of 500 MHz with a maximum of 2000 is 0.25 and qualifies;
         // 600 is exactly 0.3 and does not.
         return *f.cap_frac >= 0.9 && *f.thermal_frac < 0.5 && *f.clock_mhz / *f.max_mhz < 0.3;
       },
       [](const PowerFacts& f) {
         json args = json::object();
         setFiniteArg(args, ArgNumber::clock_mhz, *f.clock_mhz);
         setFiniteArg(args, ArgNumber::max_mhz, *f.max_mhz);
         setFiniteArg(args, ArgNumber::pct, *f.clock_mhz * 100.0 / *f.max_mhz);
         setFiniteArg(args, ArgNumber::cap_share, *f.cap_frac);
         // The limit is not among this row's preconditions, so it is tested here before it is
         // read.
         if (f.limit_w) setFiniteArg(args, ArgNumber::limit_w, *f.limit_w);
         return args;
       }},
  };
  return kRows;
}

bool above0(const std::optional<double>& v) { return v && *v > 0; }

}  // namespace

std::span<const RuleCatalogEntry> ruleCatalog() { return kCatalog; }

const RuleCatalogEntry* lookupRule(const std::string& id) {
  for (const RuleCatalogEntry& rule : kCatalog) {
    // Compares the characters, not the pointers. The returned address points into the constant
    // table and stays valid for the whole program.
    if (id == rule.id) return &rule;
  }
  return nullptr;
}

bool ruleAppliesToVendor(const RuleCatalogEntry& rule, int32_t vendor) {
  // The range test has to come before the index, as it keeps an unlisted vendor number from
  // reading outside the three flags.
  return vendor >= 0 && vendor < 3 && rule.vendors[vendor];
}

PowerFacts powerFactsOf(const json& burnin_entry, const json& inventory_entry) {
  const EntryMetrics m = readEntryView(burnin_entry).metrics;
  const auto read = [&m](metric::Id id) { return m.finite(id); };
  PowerFacts f;
  const std::optional<double> power_window = read(metric::power_window_s);
  const std::optional<double> edge_window = read(metric::edge_window_s);
  // The power window wins over the edge window, and only a length above zero counts as having run.
  // Once a window is chosen there is no fallback: if its median is missing, power_w stays empty
  // and the power-over-limit row cannot fire.
  if (above0(power_window)) {
    f.power_w = read(metric::power_window_power_w_median);
    f.window_s = power_window;
  } else if (above0(edge_window)) {
    f.power_w = read(metric::edge_window_power_w_median);
    f.window_s = edge_window;
  } else {
    // Here window_s stays empty, which is what lets the clock-under-cap row be considered.
    f.power_w = read(metric::hotspot_window_power_w_median);
    if (!f.power_w) f.power_w = read(metric::power_w_median);
  }
  f.limit_w = read(metric::power_limit_w);
  f.default_limit_w = read(metric::power_limit_default_w);
  f.rejected = read(metric::power_samples_rejected_count);
  f.soak_sum_s = read(metric::soak_s_sum);
  f.sample_period_ms = read(metric::sample_period_ms);
  f.cap_frac = read(metric::throttle_power_cap_frac);
  f.thermal_frac = read(metric::throttle_thermal_frac);
  f.clock_mhz = read(metric::soak_core_clock_mhz_mean);
  // The only numeric fact taken from the inventory entry; the others come from the burn-in
  // metrics.
  f.max_mhz = readCardView(inventory_entry).max_sm_mhz;
  f.cap_below_verdict = above0(read(metric::power_cap_below_verdict_flag));
  return f;
}

std::vector<PromotionRow> evaluatePowerRows(const json& burnin_entry, const json& inventory_entry, bool all_vendors,
                                            const std::optional<std::string>& promotion_override) {
  std::vector<PromotionRow> rows;
  const PowerFacts facts = powerFactsOf(burnin_entry, inventory_entry);
  const int32_t vendor = static_cast<int32_t>(parseVendor(readCardView(inventory_entry).vendor));
  for (const PowerRowRule& row : powerRowTable()) {
    const RuleCatalogEntry* rule = lookupRule(row.id);
    if (rule == nullptr) continue;
    if (!all_vendors && !ruleAppliesToVendor(*rule, vendor)) continue;
    // Short-circuiting matters: `when` runs first and shields the other two from empty facts. An
    // empty `unless` must be tested before the call, since calling an empty std::function throws.
    if (!row.when(facts) || (row.unless && row.unless(facts)) || !row.confirm(facts)) continue;
    // The override applies alike to every row that fires, but does not change which rows fire.
    const std::string promotion = promotion_override ? *promotion_override : std::string(rule->promotion);
    rows.push_back({row.id, promotion, row.build_args(facts)});
  }
  return rows;
}

json promotionRowsToJson(const std::vector<PromotionRow>& rows) {
  json out = json::array();
  for (const PromotionRow& row : rows) out.push_back({{"id", row.id}, {"promotion", row.promotion}, {"args", row.args}});
  return out;
}

void applyPromotions(const std::vector<PromotionRow>& rows, const RunFacts& facts, CardFindings& card) {
  for (const PromotionRow& row : rows) {
    if (row.id.empty()) continue;
    const std::string source = "rule:" + row.id;
    // Any other promotion becomes an observation, and that includes "verdict-bearing".
    Finding f = row.promotion == "warning-bearing"   ? makeFinding(row.id, "incomplete", "unconfirmed", source)
                : row.promotion == "anomaly-bearing" ? makeFinding(row.id, "anomaly", "unconfirmed", source)
                                                     : makeFinding(row.id, "observation", "", source);
    f.args = row.args;
    if (f.effect == "observation") {
      // Observations leave the loop here, so they never add component candidates to the card.
      addObservation(card, std::move(f));
      continue;
    }
    // The entry is left null, so the finding belongs to the card as a whole and a second row with
    // the same id is dropped by addFinding.
    addFinding(card, std::move(f));
    // The host is suggested under its own source, apart from the three components below, which
    // carry the rule's source.
    if (facts.in_container) addCandidateSubject(card, "host", "host:container");
    for (const char* component : {"power_telemetry", "vrm_power", "vbios_corrupt"}) {
      addCandidateClass(card, component, source);
    }
  }
}

}  // namespace xk
