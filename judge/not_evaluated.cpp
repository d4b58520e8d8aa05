/*
 * Lists what a run did not evaluate, as caveat codes with optional numbers. Small queries over the
 * document's modules and cards feed collectNotEvaluated, which checks memory coverage and the soak
 * first, then gathers flags from all entries in one pass, and last looks at steps and logs that
 * are missing. Each caveat is built from a row of a constant catalog, picked by its position. The
 * document is only read, and the order of the checks is the order of the resulting list.
 */
#include "judge/not_evaluated.h"

#include <algorithm>
#include <cstring>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/run_readers.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

namespace {

using nlohmann::json;

// Joins string literals at compile time, so `code` must be a literal: "no_rt" gives the text key
// "pdf.limits.no_rt".
#define XK_CAVEAT(code, scope, n, a, b) {code, "pdf.limits." code, scope, n, {a, b, ""}}
// collectNotEvaluated addresses these rows by number, so inserting or removing one in the middle
// shifts every later row and makes the calls emit other codes. Change the row(...) calls and the
// trailing numbers with it. The argument count must match the names given, because addWithArgs
// goes by the count.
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

// The third column limits a capability to a platform, and an empty one sets no limit. The fourth
// names a caveat code from the table above, or is empty.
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

// There is no bounds check; i must be 0 to 28.
const CaveatCatalogRow& row(size_t i) { return kCaveats[i]; }

// Every object per-GPU entry of every object module entry, in document order, with its step name.
template <typename Fn>
void forEachEntry(const json& document, Fn&& fn) {
  // Callers receive references into the document, so what they keep is valid only as long as the
  // document is alive and unchanged.
  for (const json& module : arrayMember(document, "modules")) {
    if (!module.is_object()) continue;
    const std::string step = stringMember(module, "module");
    for (const json& entry : arrayMember(module, "per_gpu"))
      if (entry.is_object()) fn(step, entry);
  }
}

bool raised(const json& metrics, std::string_view key) { return metricNumber(metrics, key) > 0; }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Pass b for a row with two arguments; otherwise its second number is written as 0. For a row with
// fewer arguments the surplus values are ignored.
void addWithArgs(json& list, const CaveatCatalogRow& r, double a, double b = 0) {
  json caveat = {{"code", r.code}};
  if (r.arg_count >= 1) caveat[r.arg_names[0]] = a;
  if (r.arg_count >= 2) caveat[r.arg_names[1]] = b;
  list.push_back(std::move(caveat));
}

}  // namespace

std::span<const CaveatCatalogRow> caveatCatalog() { return kCaveats; }

const CaveatCatalogRow* lookupCaveat(const std::string& code) {
  for (const CaveatCatalogRow& r : kCaveats)
    if (code == r.code) return &r;
  return nullptr;
}

std::span<const CapabilityCatalogRow> capabilityCatalog() { return kCapabilities; }

void addCatalogCaveat(json& list, const CaveatCatalogRow& r) { list.push_back({{"code", r.code}}); }

// The pointers refer into `document`: do not call this with a temporary and keep the result.
std::vector<const json*> perGpuEntriesOf(const json& document, const std::string& step) {
  std::vector<const json*> entries;
  forEachEntry(document, [&](const std::string& name, const json& entry) {
    if (name == step) entries.push_back(&entry);
  });
  return entries;
}

// False when the step has no entries at all, so callers must handle a missing step themselves, as
// the soak part of collectNotEvaluated does.
bool someEntryLacksMetric(const json& document, const std::string& step, const std::string& metric) {
  for (const json* entry : perGpuEntriesOf(document, step)) {
    double value = 0;
    if (!readMetric(objectMember(*entry, "metrics"), metric.c_str(), value)) return true;
  }
  return false;
}

// Entries without a readable value are skipped, and the first of several equal values is kept. The
// entry comes back with the value so that the caller can read other metrics of the same card.
std::optional<std::pair<double, const json*>> lowestMetricEntry(const json& document, const std::string& step,
                                                                const std::string& metric) {
  std::optional<std::pair<double, const json*>> lowest;
  for (const json* entry : perGpuEntriesOf(document, step)) {
    double value = 0;
    if (!readMetric(objectMember(*entry, "metrics"), metric.c_str(), value)) continue;
    if (!lowest || value < lowest->first) lowest = std::make_pair(value, entry);
  }
  return lowest;
}

bool everyCardCapabilityIs(const json& document, const std::string& key, const std::string& word) {
  const json& gpus = arrayMember(document, "gpus");
  // Without this, an empty card list would pass the loop and count as agreement of every card.
  if (gpus.empty()) return false;
  for (const json& card : gpus) {
    if (!card.is_object()) return false;
    const auto capabilities = card.find("capabilities");
    if (capabilities == card.end() || !capabilities->is_object()) return false;
    const auto value = capabilities->find(key);
    if (value == capabilities->end() || !value->is_string() || value->get_ref<const std::string&>() != word)
      return false;
  }
  return true;
}

bool everyCardCollected(const json& document, const std::string& key) {
  return everyCardCapabilityIs(document, key, "collected");
}

// A missing or non-numeric field counts as unknown, not as zero, and makes the answer false.
bool everyCardFieldZero(const json& document, const std::string& member) {
  const json& gpus = arrayMember(document, "gpus");
  if (gpus.empty()) return false;
  for (const json& card : gpus) {
    if (!card.is_object()) return false;
    const auto value = card.find(member);
    if (value == card.end() || !value->is_number() || value->get<double>() != 0) return false;
  }
  return true;
}

bool stepMeasured(const json& document, const std::string& step) {
  for (const json* entry : perGpuEntriesOf(document, step)) {
    const std::string status = stringMember(*entry, "status");
    // An entry with another status, such as one that did not finish, does not make the step
    // measured.
    if (status == "Pass" || status == "Warning" || status == "Fail") return true;
  }
  return false;
}

// Weaker than stepMeasured: a module entry with the right name is enough, even if it holds no
// per-GPU results.
bool stepPresent(const json& document, const std::string& step) {
  for (const json& module : arrayMember(document, "modules"))
    if (module.is_object() && stringMember(module, "module") == step) return true;
  return false;
}

bool hostIsLinux(const json& document) { return stringMember(objectMember(document, "host"), "os") == "linux"; }

// The key must exist, so a flag that was never written is not taken for one written as 0.
bool presentAndZero(const json& metrics, const std::string& key) {
  return metrics.is_object() && metrics.contains(key) && metricNumber(metrics, key) == 0;
}

double sumMetricPrefix(const json& document, const std::string& prefix) {
  double sum = 0;
  forEachEntry(document, [&](const std::string&, const json& entry) {
    const json& metrics = objectMember(entry, "metrics");
    for (const auto& [key, value] : metrics.items()) {
      double v = 0;
      // A name equal to the prefix matches as well. Negative values are left out, so 2, -1 and 3
      // add up to 5 and cannot hide one another.
      if (startsWith(key, prefix) && readMetricValue(value, v) && v > 0) sum += v;
    }
  });
  return sum;
}

json collectNotEvaluated(const json& document) {
  json list = json::array();

  // Memory coverage.
  if (const auto lowest = lowestMetricEntry(document, stepName(StepId::vram), "vram_coverage_frac");
      lowest && lowest->first > 0 && lowest->first < 0.95) {
    // The worst card speaks for the run, and a single memory caveat results. A lowest coverage of
    // exactly 0 does not get here.
    const double t = lowest->first;
    const json& metrics = objectMember(*lowest->second, "metrics");
    double budget = 0, free = 0, tested = 0;
    const bool all = readMetric(metrics, "vram_host_budget_bytes", budget) &&
                     readMetric(metrics, "vram_free_bytes", free) &&
                     readMetric(metrics, "vram_tested_bytes_sum", tested);
    // Blames the host's budget only when more memory was free than the budget allowed and the test
    // came within 64 MiB of using the budget up. With a budget of 20 GiB, 24 GiB free and 19.98
    // GiB tested, row 27 reports a reserve of 4; with 15 GiB tested, row 26 is used.
    if (all && budget > 0 && free > budget && tested + 67108864.0 > budget)
      addWithArgs(list, row(27), t * 100, (free - budget) / 1073741824.0);
    else
      addWithArgs(list, row(26), t * 100);
  }

  // Soak.
  const std::vector<const json*> burnin = perGpuEntriesOf(document, stepName(StepId::burnin));
  // With no soak entries the general caveat stands alone; the sensor and power checks below would
  // have nothing to read.
  if (burnin.empty()) {
    addCatalogCaveat(list, row(16));
  } else {
    // Decides who is named for a missing temperature: the environment if every card reports the
    // sensor library as not supported, otherwise the card.
    const bool library = everyCardCapabilityIs(document, "sensor_library", "not_supported");
    if (someEntryLacksMetric(document, stepName(StepId::burnin), "hotspot_c_peak"))
      addCatalogCaveat(list, row(library ? 10 : 9));
    if (someEntryLacksMetric(document, stepName(StepId::burnin), "memory_c_peak"))
      addCatalogCaveat(list, row(library ? 13 : 12));
    // Stops at the first entry that yields a power caveat, so at most one of rows 14 and 19 is
    // added for the run. Entries without a limit, or with an acceptable one, are passed over.
    for (const json* entry : burnin) {
      const json& metrics = objectMember(*entry, "metrics");
      double cap = 0;
      if (!readMetric(metrics, "power_limit_w", cap)) continue;
      double factory = 0;
      // Written as a negation so that a NaN also counts as no factory value.
      if (!readMetric(metrics, "power_limit_default_w", factory) || !(factory > 0)) {
        addWithArgs(list, row(14), cap);
        break;
      }
      // Leaves a 2 % tolerance: for a default of 450 W the line is at about 441 W, so 400 W is
      // reported and 445 W is not.
      if (factory * 0.98 > cap) {
        addWithArgs(list, row(19), cap, factory);
        break;
      }
    }
  }

  // Discarded timing windows.
  const double discarded = sumMetricPrefix(document, "gemm_windows_discarded_count_") +
                           sumMetricPrefix(document, "vram_read_windows_discarded_count");
  // The two prefixes do not overlap, so no window count is added twice.
  if (discarded > 0) addWithArgs(list, row(28), discarded);

  // Run-wide marks from every entry.
  bool soak_check_off = false, codec_tail_short = false, hot_gates_closed = false, chain_not_run = false,
       chain_reference_off = false, exact_uncovered = false, soak_exact_uncovered = false,
       model_unconfirmed = false, int4_refused = false, kernel_uncovered = false;
  double sizes_skipped = 0, power_reruns_failed = 0;
  // The entries only set marks here and the caveats are added afterwards, so a flag raised on
  // several cards or steps appears once in the list.
  forEachEntry(document, [&](const std::string& step, const json& entry) {
    const json& m = objectMember(entry, "metrics");
    // A skipped check matters only if the soak produced a measurement; otherwise the flag is
    // ignored.
    if (isStep(step, StepId::burnin) && raised(m, "verify_skipped_flag") && hasMeasurement(readGpuResult(entry)))
      soak_check_off = true;
    codec_tail_short |= raised(m, "codec_hot_tail_incomplete_flag");
    // This flag has the opposite sense to its neighbours: 0 is the value that raises the mark.
    hot_gates_closed |= presentAndZero(m, "soak_exact_hot_gates_flag");
    chain_not_run |= raised(m, "verify_round_chain_skipped_flag");
    chain_reference_off |= raised(m, "verify_round_reference_off_flag");
    exact_uncovered |= raised(m, "gemm_exact_uncovered_flag");
    soak_exact_uncovered |= raised(m, "soak_exact_uncovered_flag");
    model_unconfirmed |= raised(m, "gemm_exact_model_unconfirmed_flag") || raised(m, "soak_exact_model_unconfirmed_flag");
    int4_refused |= raised(m, "gemm_int4_refused_flag");
    double skipped_here = 0;
    for (const auto& [key, value] : m.items()) {
      if (startsWith(key, "gemm_exact_kernel_uncovered_flag_") && raised(m, key)) kernel_uncovered = true;
      // Counts the matching names, one for each, and does not look at their values.
      if (startsWith(key, "performance_dimension_skipped_count_")) ++skipped_here;
    }
    // Takes the largest count of one entry rather than the sum, so cards that skipped the same
    // sizes do not inflate it: 3 on one entry and 2 on another give 3.
    sizes_skipped = std::max(sizes_skipped, skipped_here);
    power_reruns_failed = std::max(power_reruns_failed, metricNumber(m, "gemm_power_reruns_failed_count"));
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
  if (!stepMeasured(document, stepName(StepId::gfx_verify))) addCatalogCaveat(list, row(8));
  // Cards known to have no ray-tracing cores make the missing step irrelevant. An empty card list,
  // or one card without the field, keeps the caveat.
  if (!stepMeasured(document, stepName(StepId::raytrace)) && !everyCardFieldZero(document, "rt_cores"))
    addCatalogCaveat(list, row(15));
  if (!stepMeasured(document, stepName(StepId::codec))) addCatalogCaveat(list, row(11));
  // One card without a collected log is enough, and so is an empty card list. Exactly one of the
  // three log caveats follows.
  if (!everyCardCollected(document, "xid_log")) {
    // Takes the platform from the capability table so that the rule is kept in one place.
    const CapabilityCatalogRow* xid = nullptr;
    for (const CapabilityCatalogRow& c : kCapabilities)
      if (std::strcmp(c.key, "xid_log") == 0) xid = &c;
    // The platform is tested before the permission: on a host other than Linux a denied kernel log
    // is reported as a platform limit, and row 5 remains for the cases that neither test explains.
    if (xid != nullptr && std::strcmp(xid->platform, "linux") == 0 && !hostIsLinux(document))
      addCatalogCaveat(list, row(7));
    else if (stringMember(objectMember(objectMember(document, "host"), "kernel_log"), "status") == "permission_denied")
      addCatalogCaveat(list, row(6));
    else
      addCatalogCaveat(list, row(5));
  }
  // Either cold step suffices, and being present is enough: a cold step that was recorded without
  // a result still suppresses this caveat.
  if (!stepPresent(document, stepName(StepId::sm_check_cold)) && !stepPresent(document, stepName(StepId::vram_cold)))
    addCatalogCaveat(list, row(4));
  return list;
}

}  // namespace xk
