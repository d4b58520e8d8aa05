/*
 * Turns a run view into a JSON list of caveats by testing which steps ran, which metrics were
 * stored and what the cards and host could report. Small queries walk the module entries and
 * cards, and the collector combines their answers with flags gathered in one pass over all
 * entries. It then appends catalog rows in a fixed sequence that decides the output order. Rows
 * are addressed by their position in the caveat table, so the table and the numbers used in the
 * collector have to change together. The run itself is only read.
 */
#include "judge/run/not_evaluated.h"

#include <algorithm>
#include <cstring>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

namespace {

using nlohmann::json;

// The text key is built by joining adjacent string literals, so the code has to be written as a
// literal and cannot be a variable.
#define XK_CAVEAT(code, scope, n, a, b) {code, "pdf.limits." code, scope, n, {a, b, ""}}
// The trailing numbers are the indices the collector passes to row(). Inserting a code in sorted
// position shifts all later rows: one placed after index 3 turns no_cold into 5, and every row()
// call from 4 upwards must follow.
constexpr CaveatCatalogRow kCaveats[] = {
    XK_CAVEAT("exact_model_unconfirmed", "tool", 0, "", ""),          // 0
    XK_CAVEAT("gemm_exact_kernel_uncovered", "tool", 0, "", ""),      // 1
    XK_CAVEAT("gemm_exact_uncovered", "tool", 0, "", ""),             // 2
    XK_CAVEAT("gemm_int4_refused", "tool", 0, "", ""),                // 3
    XK_CAVEAT("no_cold", "tool", 0, "", ""),                          // 4
    XK_CAVEAT("no_error_log", "environment", 0, "", ""),              // 5
    XK_CAVEAT("no_error_log_denied", "environment", 0, "", ""),       // 6
    XK_CAVEAT("no_error_log_platform", "environment", 0, "", ""),     // 7
    XK_CAVEAT("no_gfx", "tool", 0, "", ""),                           // 8
    XK_CAVEAT("no_hotspot", "card", 0, "", ""),                       // 9
    XK_CAVEAT("no_hotspot_library", "environment", 0, "", ""),        // 10
    XK_CAVEAT("no_media", "tool", 0, "", ""),                         // 11
    XK_CAVEAT("no_memtemp", "card", 0, "", ""),                       // 12
    XK_CAVEAT("no_memtemp_library", "environment", 0, "", ""),        // 13
    XK_CAVEAT("no_power_reference", "environment", 1, "cap_w", ""),   // 14
    XK_CAVEAT("no_rt", "tool", 0, "", ""),                            // 15
    XK_CAVEAT("no_soak", "tool", 0, "", ""),                          // 16
    XK_CAVEAT("perf_power_not_measured", "tool", 1, "count", ""),     // 17
    XK_CAVEAT("perf_size_not_measured", "tool", 1, "count", ""),      // 18
    XK_CAVEAT("power_cap_below_factory", "environment", 2, "cap_w", "default_w"),  // 19
    XK_CAVEAT("sm_round_chain_not_run", "tool", 0, "", ""),           // 20
    XK_CAVEAT("sm_round_chain_reference_off", "tool", 0, "", ""),     // 21
    XK_CAVEAT("soak_check_off", "tool", 0, "", ""),                   // 22
    XK_CAVEAT("soak_codec_tail_short", "tool", 0, "", ""),            // 23
    XK_CAVEAT("soak_exact_hot_gates_closed", "tool", 0, "", ""),      // 24
    XK_CAVEAT("soak_exact_uncovered", "tool", 0, "", ""),             // 25
    XK_CAVEAT("vram_partial", "tool", 1, "pct", ""),                  // 26
    XK_CAVEAT("vram_partial_host", "tool", 2, "pct", "reserve_gib"),  // 27
    XK_CAVEAT("windows_discarded", "tool", 1, "count", ""),           // 28
};
#undef XK_CAVEAT

// The collector reads only the xid_log row, for its platform; the whole table is otherwise handed
// out through capabilityCatalog().
constexpr CapabilityCatalogRow kCapabilities[] = {
    {"clocks", "card", "", ""},
    {"declared_memory", "card", "linux", ""},
    {"ecc", "card", "", ""},
    {"ecc_mode", "card", "", ""},
    {"fan_speed", "card", "", ""},
    {"hotspot_temp", "card", "", "no_hotspot"},
    {"identity", "card", "", ""},
    {"kernel_aer", "environment", "linux", ""},
    {"max_clocks", "card", "", ""},
    {"memory", "card", "", ""},
    {"memory_temp", "card", "", "no_memtemp"},
    {"modes", "environment", "", ""},
    {"nvlink", "environment", "", ""},
    {"os_event_log", "environment", "", ""},
    {"pcie_link", "environment", "", ""},
    {"power", "card", "", ""},
    {"recent_xids", "card", "", ""},
    {"retired_pages", "card", "", ""},
    {"row_remap", "card", "", ""},
    {"sensor_library", "environment", "", ""},
    {"sram_ecc", "card", "", ""},
    {"temp_thresholds", "card", "", ""},
    {"temperature", "card", "", ""},
    {"throttle", "card", "", ""},
    {"unit_id", "card", "", ""},
    {"utilization", "card", "", ""},
    {"vram_type", "card", "", ""},
    {"xid_log", "environment", "linux", "no_error_log"},
};

// The index is not checked, so callers must stay within 0 to 28.
const CaveatCatalogRow& row(size_t i) { return kCaveats[i]; }

// Every object per-GPU entry of every object module entry, in document order, with its step name.
template <typename Fn>
void forEachEntry(const RunView& run, Fn&& fn) {
  for (const StepView& module : run.steps) {
    if (!module.is_object) continue;
    for (const EntryView& entry : module.entries)
      if (entry.is_object) fn(module.module, entry);
  }
}

bool raised(const EntryMetrics& metrics, metric::Id id) { return metrics.number(id) > 0; }

// The metric as stored, when it is stored as a number.
std::optional<double> storedNumber(const EntryMetrics& metrics, metric::Id id) {
  // A missing metric and one stored as something other than a number both come back empty, while a
  // stored 0 is a real value.
  const MetricReading* r = metrics.find(id);
  if (r == nullptr || !r->numeric) return std::nullopt;
  return r->raw;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The row's arg_count decides how many values are written, so b is ignored for one-argument rows.
// Row 27 with 50 and 8 gives pct 50 and reserve_gib 8.
void addWithArgs(json& list, const CaveatCatalogRow& r, double a, double b = 0) {
  json caveat = {{"code", r.code}};
  if (r.arg_count >= 1) caveat[r.arg_names[0]] = a;
  if (r.arg_count >= 2) caveat[r.arg_names[1]] = b;
  list.push_back(std::move(caveat));
}

}  // namespace

std::span<const CaveatCatalogRow> caveatCatalog() { return kCaveats; }

// The result points into the constant table, so it stays valid for the life of the program and
// must not be freed.
const CaveatCatalogRow* lookupCaveat(const std::string& code) {
  for (const CaveatCatalogRow& r : kCaveats)
    if (code == r.code) return &r;
  return nullptr;
}

std::span<const CapabilityCatalogRow> capabilityCatalog() { return kCapabilities; }

// Writes no arguments, so rows with an arg_count above 0 go through addWithArgs instead.
void addCatalogCaveat(json& list, const CaveatCatalogRow& r) { list.push_back({{"code", r.code}}); }

// The pointers refer into the run's own entries and must not outlive it or survive a change to its
// steps.
std::vector<const EntryView*> perGpuEntriesOf(const RunView& run, const std::string& step) {
  std::vector<const EntryView*> entries;
  forEachEntry(run, [&](const std::string& name, const EntryView& entry) {
    if (name == step) entries.push_back(&entry);
  });
  return entries;
}

// A step with no entries gives false, not true, which is why the collector handles an empty soak
// step separately.
bool someEntryLacksMetric(const RunView& run, const std::string& step, metric::Id metric) {
  for (const EntryView* entry : perGpuEntriesOf(run, step)) {
    if (!storedNumber(entry->metrics, metric)) return true;
  }
  return false;
}

// Entries without a stored number are passed over. The entry is returned with its value so that
// the caller can read companion metrics from the same card.
std::optional<std::pair<double, const EntryView*>> lowestMetricEntry(const RunView& run, const std::string& step,
                                                                     metric::Id metric) {
  std::optional<std::pair<double, const EntryView*>> lowest;
  for (const EntryView* entry : perGpuEntriesOf(run, step)) {
    const std::optional<double> value = storedNumber(entry->metrics, metric);
    if (!value) continue;
    if (!lowest || *value < lowest->first) lowest = std::make_pair(*value, entry);
  }
  return lowest;
}

bool everyCardCapabilityIs(const RunView& run, const std::string& key, const std::string& word) {
  // An empty card list would otherwise satisfy the loop without any evidence, and an absence
  // caveat could then be dropped for a run that recorded no cards.
  if (run.cards.empty()) return false;
  for (const CardView& card : run.cards) {
    if (!card.is_object) return false;
    const auto value = card.capabilities.find(key);
    // A capability the card does not record counts the same as one recorded with a different word.
    if (value == card.capabilities.end() || value->second != word) return false;
  }
  return true;
}

bool everyCardCollected(const RunView& run, const std::string& key) {
  return everyCardCapabilityIs(run, key, "collected");
}

bool everyCardWithoutRtCores(const RunView& run) {
  if (run.cards.empty()) return false;
  for (const CardView& card : run.cards) {
    // An unrecorded count is not taken as zero, so the ray-tracing caveat is withheld only when
    // each card is known to have no such cores.
    if (!card.is_object || !card.rt_cores || *card.rt_cores != 0) return false;
  }
  return true;
}

bool stepMeasured(const RunView& run, const std::string& step) {
  for (const EntryView* entry : perGpuEntriesOf(run, step)) {
    // One entry is enough: with card 0 Inconclusive and card 1 Pass, the step counts as measured.
    // An entry without a status does not count.
    if (entry->status && *entry->status != Status::Inconclusive) return true;
  }
  return false;
}

// Weaker than stepMeasured: an object module of that name is enough, even if it has no entries or
// no conclusive status.
bool stepPresent(const RunView& run, const std::string& step) {
  for (const StepView& module : run.steps)
    if (module.is_object && module.module == step) return true;
  return false;
}

bool hostIsLinux(const RunView& run) { return run.host.os == "linux"; }

// Presence is asked first so that a metric that was never stored is not mistaken for a zero.
bool presentAndZero(const EntryMetrics& metrics, metric::Id id) { return metrics.has(id) && metrics.number(id) == 0; }

double sumMetricPrefix(const RunView& run, const std::string& prefix) {
  double sum = 0;
  forEachEntry(run, [&](const std::string&, const EntryView& entry) {
    entry.metrics.forEach([&](std::string_view key, const MetricReading& r) {
      if (startsWith(key, prefix) && r.numeric && r.raw > 0) sum += r.raw;
    });
  });
  return sum;
}

// At most one caveat per code results from the way each append is guarded: by an either-or choice,
// by a break out of the loop, or by a flag merged over all entries before it is tested.
json collectNotEvaluated(const RunView& run) {
  json list = json::array();

  // Memory coverage.
  if (const auto lowest = lowestMetricEntry(run, stepName(StepId::vram), metric::vram_coverage_frac);
      lowest && lowest->first > 0 && lowest->first < 0.95) {
    // The worst-covered card speaks for the run. A fraction of 0.5 is reported as pct 50, while a
    // fraction of 0 or one of 0.95 and above raises no coverage caveat.
    const double t = lowest->first;
    const EntryMetrics& metrics = lowest->second->metrics;
    const std::optional<double> budget = storedNumber(metrics, metric::vram_host_budget_bytes);
    const std::optional<double> free = storedNumber(metrics, metric::vram_free_bytes);
    const std::optional<double> tested = storedNumber(metrics, metric::vram_tested_bytes_sum);
    // Blames the host budget only if all three figures are stored, the budget is below free memory
    // and the sweep came within 64 MiB of using it up. With 20 GiB free, a 12 GiB budget and 11.95
    // GiB tested, the reserve is 8 GiB; with 11 GiB tested, the plain partial caveat is used.
    if (budget && free && tested && *budget > 0 && *free > *budget && *tested + 67108864.0 > *budget)
      addWithArgs(list, row(27), t * 100, (*free - *budget) / 1073741824.0);
    else
      addWithArgs(list, row(26), t * 100);
  }

  // Soak.
  const std::vector<const EntryView*> burnin = perGpuEntriesOf(run, stepName(StepId::burnin));
  // With no soak entries there are no peaks or power limits to read, so this one caveat replaces
  // the finer ones below.
  if (burnin.empty()) {
    addCatalogCaveat(list, row(16));
  } else {
    // True only if every card records the sensor library as not supported. The missing
    // temperatures are then put down to the environment; otherwise they are put down to the card.
    const bool library = everyCardCapabilityIs(run, "sensor_library", "not_supported");
    if (someEntryLacksMetric(run, stepName(StepId::burnin), metric::hotspot_c_peak))
      addCatalogCaveat(list, row(library ? 10 : 9));
    if (someEntryLacksMetric(run, stepName(StepId::burnin), metric::memory_c_peak))
      addCatalogCaveat(list, row(library ? 13 : 12));
    // Stops at the first entry that raises a power caveat, so later cards cannot add a second.
    // Entries without a stored limit are skipped.
    for (const EntryView* entry : burnin) {
      const std::optional<double> cap = storedNumber(entry->metrics, metric::power_limit_w);
      if (!cap) continue;
      const std::optional<double> factory = storedNumber(entry->metrics, metric::power_limit_default_w);
      // Written as a negated comparison so that a NaN factory limit is caught along with zero and
      // negative ones before it is used as a reference.
      if (!factory || !(*factory > 0)) {
        addWithArgs(list, row(14), *cap);
        break;
      }
      // Allows 2 percent of slack: for a factory limit of 450 W the threshold is 441 W, so a cap
      // of 440 W is reported and one of 445 W is not.
      if (*factory * 0.98 > *cap) {
        addWithArgs(list, row(19), *cap, *factory);
        break;
      }
    }
  }

  // Discarded timing windows.
  const double discarded =
      sumMetricPrefix(run, "gemm_windows_discarded_count_") + sumMetricPrefix(run, "vram_read_windows_discarded_count");
  // The second prefix has no trailing underscore, so it also takes in a metric with exactly that
  // name, while the first matches only names that continue after the underscore.
  if (discarded > 0) addWithArgs(list, row(28), discarded);

  // Run-wide marks from every entry.
  bool soak_check_off = false, codec_tail_short = false, hot_gates_closed = false, chain_not_run = false,
       chain_reference_off = false, exact_uncovered = false, soak_exact_uncovered = false,
       model_unconfirmed = false, int4_refused = false, kernel_uncovered = false;
  double sizes_skipped = 0, power_reruns_failed = 0;
  forEachEntry(run, [&](const std::string& step, const EntryView& entry) {
    const EntryMetrics& m = entry.metrics;
    // The skip flag counts only on a soak entry that was measured; the same flag on another step
    // is ignored here.
    if (isStep(step, StepId::burnin) && raised(m, metric::verify_skipped_flag) && entry.measured()) soak_check_off = true;
    codec_tail_short |= raised(m, metric::codec_hot_tail_incomplete_flag);
    hot_gates_closed |= presentAndZero(m, metric::soak_exact_hot_gates_flag);
    chain_not_run |= raised(m, metric::verify_round_chain_skipped_flag);
    chain_reference_off |= raised(m, metric::verify_round_reference_off_flag);
    exact_uncovered |= raised(m, metric::gemm_exact_uncovered_flag);
    soak_exact_uncovered |= raised(m, metric::soak_exact_uncovered_flag);
    model_unconfirmed |=
        raised(m, metric::gemm_exact_model_unconfirmed_flag) || raised(m, metric::soak_exact_model_unconfirmed_flag);
    int4_refused |= raised(m, metric::gemm_int4_refused_flag);
    // Counts the matching metric names and not their values, so two skipped sizes give 2 whatever
    // numbers they hold.
    double skipped_here = 0;
    m.forEach([&](std::string_view key, const MetricReading& r) {
      if (startsWith(key, "gemm_exact_kernel_uncovered_flag_") && r.number > 0) kernel_uncovered = true;
      if (startsWith(key, "performance_dimension_skipped_count_")) ++skipped_here;
    });
    // The largest count from a single entry is kept, not the sum, so identical gaps on several
    // cards are not added up: 2 on one and 3 on another gives 3.
    sizes_skipped = std::max(sizes_skipped, skipped_here);
    power_reruns_failed = std::max(power_reruns_failed, m.number(metric::gemm_power_reruns_failed_count));
  });

  if (soak_check_off) addCatalogCaveat(list, row(22));
  if (sizes_skipped > 0) addWithArgs(list, row(18), sizes_skipped);
  if (codec_tail_short) addCatalogCaveat(list, row(23));
  if (hot_gates_closed) addCatalogCaveat(list, row(24));
  if (chain_not_run) addCatalogCaveat(list, row(20));
  if (chain_reference_off) addCatalogCaveat(list, row(21));
  if (exact_uncovered) addCatalogCaveat(list, row(2));
  if (soak_exact_uncovered) addCatalogCaveat(list, row(25));
  if (model_unconfirmed) addCatalogCaveat(list, row(0));
  if (int4_refused) addCatalogCaveat(list, row(3));
  if (kernel_uncovered) addCatalogCaveat(list, row(1));
  if (power_reruns_failed > 0) addWithArgs(list, row(17), power_reruns_failed);
  // These checks ask for a measured result, so a step that ran but ended Inconclusive on each
  // entry still raises its caveat.
  if (!stepMeasured(run, stepName(StepId::gfx_verify))) addCatalogCaveat(list, row(8));
  if (!stepMeasured(run, stepName(StepId::raytrace)) && !everyCardWithoutRtCores(run)) addCatalogCaveat(list, row(15));
  if (!stepMeasured(run, stepName(StepId::codec))) addCatalogCaveat(list, row(11));
  if (!everyCardCollected(run, "xid_log")) {
    const CapabilityCatalogRow* xid = nullptr;
    for (const CapabilityCatalogRow& c : kCapabilities)
      if (std::strcmp(c.key, "xid_log") == 0) xid = &c;
    // The platform is tested first: a host other than Linux gets the platform caveat even if its
    // log status says permission_denied, because granting access would not help there.
    if (xid != nullptr && std::strcmp(xid->platform, "linux") == 0 && !hostIsLinux(run))
      addCatalogCaveat(list, row(7));
    else if (run.host.kernel_log_status == "permission_denied")
      addCatalogCaveat(list, row(6));
    else
      addCatalogCaveat(list, row(5));
  }
  // Either cold step is enough to drop the caveat, and it only has to be present, not conclusive.
  if (!stepPresent(run, stepName(StepId::sm_check_cold)) && !stepPresent(run, stepName(StepId::vram_cold)))
    addCatalogCaveat(list, row(4));
  return list;
}

// The temporary view lives until the inner call returns, which the entry pointers used during
// collection depend on.
json collectNotEvaluated(const json& document) { return collectNotEvaluated(readRunView(document)); }

}  // namespace xk
