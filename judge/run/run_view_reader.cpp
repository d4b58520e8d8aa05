// Reading the run document into the run view (run_view.h): every key the judge reads of the
// document is named here and nowhere else.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/json_fields.h"
#include "core/metric_catalog.h"
#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/card/finding.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

// Turns a stored run document into typed records and answers a few narrower questions straight
// from the JSON. readRunView goes top down: run block, host, cards by position, then steps with
// their per-card entries. Each level hands its sub-objects to a smaller reader, and the readers
// for a single block can also be called alone. Metrics pass through readEntryMetrics into
// EntryMetrics, whose sorted lists depend on the catalog's name order. Records keep pointers into
// the document, so it must outlive them. readCardMeasurements bypasses the view and folds the raw
// entries into one record per card index.
std::optional<StepId> stepIdOf(const std::string& name) {
  const StepSpec* spec = findStepSpec(name);
  if (spec == nullptr) return std::nullopt;
  return spec->id;
}

}  // namespace

EntryView readEntryView(const json& entry) {
  EntryView out;
  out.source = &entry;
  out.is_object = entry.is_object();
  if (!out.is_object) return out;
  // Tested for a number first, so that a missing index stays without a value instead of becoming
  // -1, which a caller could take for a stored index.
  if (const auto it = entry.find("gpu_index"); it != entry.end() && it->is_number())
    out.gpu_index = jsonIntOr(entry, "gpu_index", -1);
  out.status = parseStatus(stringMember(entry, "status"));
  if (const auto it = entry.find("failure"); it != entry.end() && it->is_object()) {
    // The word is kept beside the parsed kind, so the stored text survives whatever kind it parses
    // to.
    EntryFailure failure;
    failure.kind_word = stringMember(*it, "kind");
    failure.kind = parseFailureKind(failure.kind_word);
    failure.context = stringMember(*it, "context");
    out.failure = std::move(failure);
  }
  out.metrics = readEntryMetrics(objectMember(entry, "metrics"));
  out.has_fault_units = !arrayMember(entry, "fault_units").empty();
  out.unmeasured = unmeasuredMetricNames(entry);
  return out;
}

bool EntryView::executionFailed() const { return failure && isExecutionFailure(failure->kind); }

// An execution failure is weighed before the status: a Pass or Fail that timed out counts as
// measured only if some number was stored. Without such a failure, a missing status equals none of
// the three words and the entry is unmeasured.
bool EntryView::measured() const {
  if (executionFailed()) return metrics.anyNumeric();
  return status == Status::Pass || status == Status::Warning || status == Status::Fail;
}

// Not the opposite of measured(): this asks for no metric at all, that one for a numeric metric. A
// Fail by timeout whose single metric is the text "n/a" is neither measured nor lacking a
// measurement.
bool EntryView::lacksMeasurement() const { return status == Status::Fail && executionFailed() && metrics.empty(); }

namespace {

StepView readStep(const json& module) {
  StepView out;
  out.source = &module;
  out.is_object = module.is_object();
  out.has_module = hasMember(module, "module");
  out.module = stringMember(module, "module");
  out.id = stepIdOf(out.module);
  out.has_stage = hasMember(module, "stage");
  out.stage = stringMember(module, "stage");
  // Separates a step that stored an empty list from one that stored none, since both leave
  // `entries` empty: "per_gpu": [] gives true with zero entries.
  if (const auto it = out.is_object ? module.find("per_gpu") : module.end(); out.is_object && it != module.end())
    out.has_entries = it->is_array();
  // Elements that are not objects are kept as empty entries, so positions here match those in the
  // document.
  for (const json& entry : arrayMember(module, "per_gpu")) out.entries.push_back(readEntryView(entry));
  return out;
}

PartialView readPartial(const json& run) {
  PartialView out;
  // Presence is judged on the raw member, before objectMember reduces it to an object. "partial":
  // true therefore reads as present, while the fields below keep their defaults.
  if (const auto it = run.is_object() ? run.find("partial") : run.end(); run.is_object() && it != run.end())
    out.present = !isEmptyJsonValue(*it);
  const json& partial = objectMember(run, "partial");
  out.in_progress = jsonBool(partial, "in_progress").value_or(false);
  out.incomplete = jsonBool(partial, "incomplete").value_or(false);
  out.workers_total = jsonIntOr(partial, "workers_total", 0);
  // These point at the stored values whatever their type. With "workers_total": "4" the count
  // above reads 0, yet the pointer still leads to the text.
  if (const auto it = partial.find("workers_total"); it != partial.end()) out.stored_workers_total = &*it;
  if (const auto it = partial.find("in_progress"); it != partial.end()) out.stored_in_progress = &*it;
  // A worker that is not an object still gets a record, with index -1 and an empty disposition, so
  // ok() is false for it and the number of workers stays as stored.
  for (const json& worker : arrayMember(partial, "workers")) {
    WorkerView w;
    w.source = &worker;
    w.is_object = worker.is_object();
    w.gpu_index = jsonIntOr(worker, "gpu_index", -1);
    w.disposition = stringMember(worker, "disposition");
    w.detail = stringMember(worker, "detail");
    w.host_boot = stringMember(worker, "host_boot");
    for (const json& left : arrayMember(worker, "steps_left"))
      if (left.is_string()) w.steps_left.push_back(left.get<std::string>());
    out.workers.push_back(std::move(w));
  }
  return out;
}

// Expects an object, as objectMember gives it. The counters fold missing, unreadable and zero into
// 0, and the flags tell them apart: a stored 0 sets both has_recovery_errors and
// recovery_errors_is_number, a stored text just the first, a missing member neither.
NvlinkView readNvlink(const json& nvlink) {
  NvlinkView out;
  out.present = !nvlink.empty();
  for (const json& link : arrayMember(nvlink, "links")) {
    NvlinkLinkView l;
    l.is_object = link.is_object();
    l.index = jsonIntOr(link, "index", -1);
    l.has_recovery_errors = hasMember(link, "recovery_errors");
    l.recovery_errors = positiveNumber(link, "recovery_errors");
    out.links.push_back(l);
  }
  out.has_recovery_errors = hasMember(nvlink, "recovery_errors");
  if (const auto it = nvlink.find("recovery_errors"); it != nvlink.end()) out.recovery_errors_is_number = it->is_number();
  out.recovery_errors = positiveNumber(nvlink, "recovery_errors");
  out.links_total = positiveNumber(nvlink, "links_total");
  out.counted_recovery = positiveNumber(objectMember(nvlink, "counted_links"), "recovery");
  return out;
}

void readHealth(CardView& card, const json& gpu) {
  card.simulated = jsonBool(gpu, "simulated").value_or(false);
  card.max_sm_mhz = finiteNumberAt(gpu, "max_sm_mhz");
  const json& capabilities = objectMember(gpu, "capabilities");
  for (auto it = capabilities.begin(); it != capabilities.end(); ++it) {
    if (it->is_string()) card.capabilities[it.key()] = it->get<std::string>();
  }
  const json& rma = objectMember(gpu, "rma");
  card.rma_status = stringMember(rma, "status");
  for (const json& element : arrayMember(rma, "findings")) {
    // Filled by position, in the order code, detail, level of RmaFindingView. All three are
    // strings, so reordering the struct's fields would mix them up without a compile error.
    card.rma_findings.push_back(
        {stringMember(element, "code"), stringMember(element, "detail"), stringMember(element, "level")});
  }
  const json& ecc = objectMember(gpu, "ecc");
  // The counters stay optional so that one that was not read is distinct from one that reads 0.
  card.ecc_aggregate_uncorrected = finiteNumberAt(ecc, "aggregate_uncorrected");
  card.ecc_volatile_uncorrected = finiteNumberAt(ecc, "volatile_uncorrected");
  card.ecc_run_uncorrected = finiteNumberAt(objectMember(ecc, "during_run"), "uncorrected");
  card.ecc_run_corrected = finiteNumberAt(objectMember(ecc, "during_run"), "corrected");
  const json& remap = objectMember(gpu, "remap");
  card.remap_uncorrected = finiteNumberAt(remap, "uncorrected");
  card.remap_banks_none = finiteNumberAt(objectMember(remap, "banks"), "none");
  card.sram_aggregate_uncorrected = finiteNumberAt(objectMember(gpu, "sram_ecc"), "aggregate_uncorrected");
  const json& pages = objectMember(gpu, "retired_pages");
  card.retired_pages.single_bit = finiteNumberAt(pages, "single_bit");
  card.retired_pages.double_bit = finiteNumberAt(pages, "double_bit");
  card.retired_pages.table = hasMember(pages, "reserved");
  card.retired_pages.reserved = finiteNumberAt(pages, "reserved");
  card.retired_pages.pending_pages = finiteNumberAt(pages, "pending_pages");
  card.retired_pages.unreservable = finiteNumberAt(pages, "unreservable");
  card.recovery_action = stringMember(gpu, "recovery_action");
  const json& repair = objectMember(gpu, "repair_pending");
  // Three states are kept here: true, false and not reported. `simulated` above folds the last two
  // into false.
  card.repair_channel = jsonBool(repair, "channel");
  card.repair_tpc = jsonBool(repair, "tpc");
}

}  // namespace

CardView readCardView(const json& gpu, std::size_t position) {
  CardView card;
  card.source = &gpu;
  card.is_object = gpu.is_object();
  // `index` falls back to the position so that a card can be addressed, while `stored_index` shows
  // whether the document named one. The third element without "index" gets index 2 and
  // stored_index -1.
  card.index = card.is_object ? jsonIntOr(gpu, "index", static_cast<int>(position)) : static_cast<int32_t>(position);
  card.stored_index = jsonIntOr(gpu, "index", -1);
  card.has_vendor = hasMember(gpu, "vendor");
  card.vendor = stringMember(gpu, "vendor");
  card.model = stringMember(gpu, "model");
  card.arch = stringMember(gpu, "arch");
  card.sm = stringMember(gpu, "sm");
  card.pci_bus_id = stringMember(gpu, "pci_bus_id");
  // Byte counts are held as a double, which is exact for whole numbers up to 2^53.
  if (const auto it = card.is_object ? gpu.find("vram_bytes") : gpu.end(); card.is_object && it != gpu.end() &&
                                                                              it->is_number())
    card.vram_bytes = it->get<double>();
  const json& idle = objectMember(gpu, "idle");
  card.has_idle = !idle.empty();
  card.idle_power_limit = hasMember(idle, "power_limit_w");
  if (const auto it = card.is_object ? gpu.find("rt_cores") : gpu.end(); card.is_object && it != gpu.end() &&
                                                                            it->is_number())
    card.rt_cores = it->get<double>();
  card.compute_capability = stringMember(gpu, "compute_capability");
  card.memory_topology = stringMember(gpu, "memory_topology");
  card.rma_status = stringMember(objectMember(gpu, "rma"), "status");
  const json& pcie = objectMember(gpu, "pcie");
  // Weighed like metrics, so a missing or negative error count becomes 0, whereas the link limits
  // below stay without a value when absent.
  card.pcie_non_fatal = metricNumber(pcie, "non_fatal");
  card.pcie_fatal = metricNumber(pcie, "fatal");
  card.pcie_link_width_max = finiteNumberAt(pcie, "link_width_max");
  card.pcie_link_gen_max = finiteNumberAt(pcie, "link_gen_max");
  card.nvlink = readNvlink(objectMember(gpu, "nvlink"));
  readHealth(card, gpu);
  return card;
}

namespace {

// Shared by the full view and readFaultLabels, so both give the same list. Labels that are not
// text are dropped, which can shift the positions of those after them.
std::vector<std::string> faultLabelsOf(const json& run) {
  std::vector<std::string> labels;
  for (const json& label : arrayMember(objectMember(run, "fault_label"), "fault_classes")) {
    if (label.is_string()) labels.push_back(label.get<std::string>());
  }
  return labels;
}

RunBlockView readRun(const json& run) {
  RunBlockView out;
  out.verdict = stringMember(run, "verdict");
  out.profile = stringMember(run, "profile");
  out.command = stringMember(run, "command");
  out.driver_reset_detected = jsonBool(run, "driver_reset_detected").value_or(false);
  // Kept apart from the value: an override stored as the text "60" is present but has no usable
  // number.
  out.has_soak_override = hasMember(run, "soak_override_s");
  out.soak_override_s = finiteNumberAt(run, "soak_override_s");
  out.soak_profile_s = finiteNumberAt(run, "soak_profile_s");
  out.fault_labels = faultLabelsOf(run);
  out.partial = readPartial(run);
  return out;
}

}  // namespace

// Binary search over the catalog, where a name's position is its id. It requires the catalog names
// to be in ascending byte order; a name out of place could be missed and end up among the unknown
// metrics.
std::optional<metric::Id> metricIdOf(std::string_view name) {
  uint16_t lo = 0, hi = kMetricCount;
  // The candidates are the half-open range [lo, hi). With five names and a match at 3: mid 2 is
  // too low, so lo becomes 3; mid 4 is too high, so hi becomes 4; mid 3 matches.
  while (lo < hi) {
    const uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
    const int c = name.compare(metricName(mid));
    if (c == 0) return static_cast<metric::Id>(mid);
    if (c < 0) {
      hi = mid;
    } else {
      // Stepping past mid is what ends the loop: with one candidate left mid equals lo, and
      // setting lo to mid would repeat forever.
      lo = static_cast<uint16_t>(mid + 1);
    }
  }
  return std::nullopt;
}

// Known metrics are inserted at their sorted place and a repeated id replaces the earlier reading.
// Unknown ones are appended as they come, without a check for repeats, so callers must add them in
// byte order of their names for forEach to give its promised order.
void EntryMetrics::add(std::string_view name, const MetricReading& reading) {
  if (const std::optional<metric::Id> id = metricIdOf(name)) {
    const auto at = std::lower_bound(m_known.begin(), m_known.end(), *id,
                                     [](const auto& item, metric::Id key) { return item.first < key; });
    if (at != m_known.end() && at->first == *id) {
      at->second = reading;
    } else {
      m_known.insert(at, {*id, reading});
    }
    return;
  }
  m_unknown.emplace_back(std::string(name), reading);
}

// The pointer leads into the vector, so a later add() can invalidate it.
const MetricReading* EntryMetrics::find(metric::Id id) const {
  const auto at = std::lower_bound(m_known.begin(), m_known.end(), id,
                                   [](const auto& item, metric::Id key) { return item.first < key; });
  return at != m_known.end() && at->first == id ? &at->second : nullptr;
}

// A catalog name is looked up by id alone and never among the unknown metrics, matching where
// add() puts it.
const MetricReading* EntryMetrics::find(std::string_view name) const {
  if (const std::optional<metric::Id> id = metricIdOf(name)) return find(*id);
  for (const auto& [key, reading] : m_unknown) {
    if (key == name) return &reading;
  }
  return nullptr;
}

// Merges two sorted lists. Ascending ids are also ascending names, because the catalog is sorted
// by name. Known "a" and "c" with unknown "b" come out as a, b, c.
void EntryMetrics::forEach(const std::function<void(std::string_view, const MetricReading&)>& fn) const {
  auto known = m_known.begin();
  auto unknown = m_unknown.begin();
  while (known != m_known.end() || unknown != m_unknown.end()) {
    // The end checks come before the comparison so that neither iterator is read past its list.
    // The names cannot be equal, as a catalog name goes to the known list.
    const bool take_known =
        unknown == m_unknown.end() ||
        (known != m_known.end() && std::string_view(metricName(known->first)) < std::string_view(unknown->first));
    if (take_known) {
      fn(metricName(known->first), known->second);
      ++known;
    } else {
      fn(unknown->first, unknown->second);
      ++unknown;
    }
  }
}

// Looks at how a value was stored, not at its weight, so a negative number counts, and so does one
// under a name the catalog lacks.
bool EntryMetrics::anyNumeric() const {
  for (const auto& item : m_known) {
    if (item.second.numeric) return true;
  }
  for (const auto& item : m_unknown) {
    if (item.second.numeric) return true;
  }
  return false;
}

double EntryMetrics::number(metric::Id id) const {
  const MetricReading* r = find(id);
  return r != nullptr ? r->number : 0;
}

// Works from the raw number, so it can differ from number(): a stored -5 gives -5 here and 0
// there, while the text "12.5" gives no value here and 12.5 there.
std::optional<double> EntryMetrics::finite(metric::Id id) const {
  const MetricReading* r = find(id);
  if (r == nullptr || !r->numeric || !std::isfinite(r->raw)) return std::nullopt;
  return r->raw;
}

double EntryMetrics::number(std::string_view name) const {
  const MetricReading* r = find(name);
  return r != nullptr ? r->number : 0;
}

EntryMetrics readEntryMetrics(const json& metrics) {
  EntryMetrics out;
  if (!metrics.is_object()) return out;
  // nlohmann::json iterates object members in key order, which supplies the order add() needs for
  // unknown names.
  for (auto it = metrics.begin(); it != metrics.end(); ++it) {
    MetricReading reading;
    reading.numeric = readMetricValue(it.value(), reading.raw);
    // Read again from the member instead of derived from `raw`, because decimal text has a weighed
    // number but no raw one.
    reading.number = metricNumber(metrics, it.key());
    out.add(it.key(), reading);
  }
  return out;
}

// The result holds pointers into the document, so a temporary must not be passed if they are to be
// used afterwards.
PartialView readRunPartial(const json& document) { return readPartial(objectMember(document, "run")); }

std::string readRunVerdict(const json& document) { return stringMember(objectMember(document, "run"), "verdict"); }

std::vector<std::string> readFaultLabels(const json& document) {
  return faultLabelsOf(objectMember(document, "run"));
}

namespace {

// The one list behind the test, the search and the removal below; a key added here takes effect in
// all three.
constexpr const char* kJudgementOutput[] = {"assessment", "integrity"};

}  // namespace

bool isJudgementOutput(std::string_view key) {
  for (const char* output : kJudgementOutput) {
    if (key == output) return true;
  }
  return false;
}

// Presence alone counts, so a member holding null is found too.
bool holdsJudgementOutput(const json& document) {
  if (!document.is_object()) return false;
  for (const char* output : kJudgementOutput) {
    if (document.find(output) != document.end()) return true;
  }
  return false;
}

json withoutJudgementOutput(const json& document) {
  json copy = document;
  // erase by key throws on a value that is not an object; on an object, a key that is absent is
  // simply ignored.
  if (copy.is_object()) {
    for (const char* output : kJudgementOutput) copy.erase(output);
  }
  return copy;
}

RunView readRunView(const json& document) {
  // Static, so that `modules` can point at it after the return and is never null, even for a
  // document that is not an object.
  static const json kNoModules = json::array();
  RunView view;
  view.source = &document;
  view.modules = &kNoModules;
  view.is_object = document.is_object();
  if (!view.is_object) return view;
  view.schema_version = stringMember(document, "schema_version");
  view.run = readRun(objectMember(document, "run"));
  const json& host = objectMember(document, "host");
  view.host.vendor = stringMember(host, "vendor");
  view.host.os = stringMember(host, "os");
  view.host.container_kind = stringMember(objectMember(host, "container"), "kind");
  view.host.kernel_log_status = stringMember(objectMember(host, "kernel_log"), "status");
  view.host.dirty_reboots_during_run =
      finiteNumberAt(objectMember(objectMember(host, "os_event_log"), "during_run"), "host_dirty_reboot_count");
  const json& gpus = arrayMember(document, "gpus");
  for (std::size_t j = 0; j < gpus.size(); ++j) view.cards.push_back(readCardView(gpus[j], j));
  view.modules = &arrayMember(document, "modules");
  // One step per element, objects or not, so steps[i] always describes modules[i].
  for (const json& module : *view.modules) view.steps.push_back(readStep(module));
  return view;
}

CardMeasurementsByIndex readCardMeasurements(const json& document) {
  CardMeasurementsByIndex out;
  const json* modules = jsonMember(document, "modules");
  if (modules == nullptr || !modules->is_array()) return out;
  static const json kEmpty = json::object();
  for (const json& module : *modules) {
    const std::optional<StepId> step = stepIdOf(jsonString(module, "module").value_or(""));
    const json* per_gpu = jsonMember(module, "per_gpu");
    if (per_gpu == nullptr || !per_gpu->is_array()) continue;
    for (const json& entry : *per_gpu) {
      const json* gpu_index = jsonMember(entry, "gpu_index");
      // Entries without a numeric index share the record at -1.
      const int64_t index = (gpu_index == nullptr ? std::nullopt : jsonTruncatedInt32(*gpu_index)).value_or(-1);
      const json* m = jsonMember(entry, "metrics");
      const json& metrics = m != nullptr && m->is_object() ? *m : kEmpty;
      auto metric = [&metrics](const char* key) {
        const json* v = jsonMember(metrics, key);
        return v == nullptr ? 0.0 : metricValue(*v);
      };
      // Taken before the step is examined, so a card seen just in other steps still gets a record
      // with default values.
      CardMeasurements& card = out[index];
      if (step == StepId::burnin || step == StepId::perf) {
        // The best rate over both steps is kept: 1.2 from one and 1.4 from the other leave 1.4. An
        // entry without the metric changes nothing.
        if (metrics.contains("gemm_tflops_best_of_fp64"))
          card.fp64_tflops = std::max(card.fp64_tflops, metric("gemm_tflops_best_of_fp64"));
      } else if (step == StepId::silicon) {
        // Plain assignments, so a later silicon entry of the same card replaces all three values,
        // with 0, 0 and false if it lacks the metrics. Wrapping the number in json lets the shared
        // conversion to an integer be used.
        card.compute_units = jsonTruncatedInt32(json(metric("silicon_compute_units_count"))).value_or(0);
        card.fp64_per_unit_clock = metric("silicon_fp64_flops_per_unit_clock_ratio_median");
        card.power_headroom = metric("silicon_power_headroom_flag") == 1;
      } else if (step == StepId::raytrace) {
        // Rays of an entry with any other status are ignored, however many it stored.
        if (jsonString(entry, "status").value_or("") == "Pass" && metrics.contains("raytrace_rays_count"))
          card.rays = std::max(card.rays, metric("raytrace_rays_count"));
      }
    }
  }
  return out;
}

}  // namespace xk
