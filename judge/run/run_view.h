// Reading the run document: the judge's first step. The document is read once, here, into typed
// records, and the rules work on their fields; this reader is the one place of the judge that knows
// the document's keys. It is lenient and bounded as every reader of stored input: a member that is
// missing or of another type reads as absent (an empty text, no value, an empty list), nothing
// throws, and a value that is not an object reads as an empty view.
//
// Each record keeps a pointer to the part of the document it was read from (`source`), valid while
// the document lives, for the rules that still read the document itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/metric_ids.h"
#include "core/result.h"
#include "core/step_spec.h"
#include "hal/inventory/card_authenticity.h"

namespace xk {

// The catalog id of a metric name, or none for a name the catalog does not hold.
std::optional<metric::Id> metricIdOf(std::string_view name);

// One stored metric value.
struct MetricReading {
  // Stored as a JSON number or as an object whose "v" is one: `raw` holds that number as stored.
  bool numeric = false;
  double raw = 0;
  // The value as the rules weigh it: finite and at least 0; a number written as decimal text is
  // read; anything else (negative, non-finite, unreadable) is 0.
  double number = 0;
};

// An entry's "metrics": the members of catalog ids by id, and the members of names the catalog does
// not hold (kept, and read by no rule).
class EntryMetrics {
 public:
  void add(std::string_view name, const MetricReading& reading);
  // The reading of a metric, or null when the entry does not hold it.
  const MetricReading* find(metric::Id id) const;
  // By name: a catalog name through its id, any other name among the unknown ones.
  const MetricReading* find(std::string_view name) const;
  bool has(metric::Id id) const { return find(id) != nullptr; }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return m_known.empty() && m_unknown.empty(); }
  // Some metric is stored as a number.
  bool anyNumeric() const;
  // The weighed number of the metric; 0 when absent.
  double number(metric::Id id) const;
  // The number as stored when it is a finite number; none otherwise.
  std::optional<double> finite(metric::Id id) const;
  double number(std::string_view name) const;
  // Every metric with its stored name, in the byte order of the names (the stored order).
  void forEach(const std::function<void(std::string_view name, const MetricReading& reading)>& fn) const;
  const std::vector<std::pair<metric::Id, MetricReading>>& known() const { return m_known; }
  const std::vector<std::pair<std::string, MetricReading>>& unknown() const { return m_unknown; }

 private:
  std::vector<std::pair<metric::Id, MetricReading>> m_known;  // ascending ids
  std::vector<std::pair<std::string, MetricReading>> m_unknown;
};

struct EntryFailure {
  FailureKind kind = FailureKind::inconclusive;  // parseFailureKind of the stored word
  std::string kind_word;                         // as stored
  std::string context;
};

// One card's result of one step (a per-GPU entry).
struct EntryView {
  bool is_object = false;
  std::optional<int32_t> gpu_index;  // "gpu_index" when it is a JSON number (cut toward zero)
  std::optional<Status> status;      // "status" when it is one of the four status words
  std::optional<EntryFailure> failure;  // when "failure" is an object
  EntryMetrics metrics;
  bool has_fault_units = false;  // "fault_units" is an array that is not empty
  // The metrics the entry's "evidence" names as left out for not being finite, in its order.
  std::vector<std::string> unmeasured;
  const nlohmann::json* source = nullptr;

  // A failure of kind driver_error, cuda_error, timeout or crashed.
  bool executionFailed() const;
  // The entry measured: with an execution failure, when it stores a number; otherwise when its
  // status is Pass, Warning or Fail.
  bool measured() const;
  // A Fail by an execution failure that stores no metric at all.
  bool lacksMeasurement() const;
};

// One step entry of "modules".
struct StepView {
  bool is_object = false;
  bool has_module = false;       // "module" is present, of any type
  std::string module;            // the step's name as stored
  std::optional<StepId> id;      // the registered step of that name
  bool has_stage = false;        // "stage" is present, of any type
  std::string stage;             // the stage kind's word as stored
  bool has_entries = false;      // "per_gpu" is an array (it may be empty)
  std::vector<EntryView> entries;  // "per_gpu", in stored order
  const nlohmann::json* source = nullptr;
};

// How a worker of the run ended ("run"."partial"."workers").
struct WorkerView {
  bool is_object = false;
  int32_t gpu_index = -1;   // -1 when missing
  std::string disposition;  // "ok", "operator_stop", "interrupted", "timeout", ...; empty when missing
  std::string detail;
  std::string host_boot;  // of a recovered run: "same", "restarted"; empty when not recorded
  std::vector<std::string> steps_left;  // the steps it never started (texts only)
  const nlohmann::json* source = nullptr;
  bool ok() const { return disposition == "ok"; }
};

struct PartialView {
  bool present = false;  // "partial" is present and neither null nor an empty object or array
  bool in_progress = false;  // the JSON boolean true
  bool incomplete = false;   // the JSON boolean true
  int32_t workers_total = 0;  // 0 when missing
  std::vector<WorkerView> workers;
  // "workers_total" and "in_progress" as stored, of any type, for the copies that keep them; null
  // when absent.
  const nlohmann::json* stored_workers_total = nullptr;
  const nlohmann::json* stored_in_progress = nullptr;
};

struct RunBlockView {
  std::string verdict;
  std::string profile;
  std::string command;
  bool driver_reset_detected = false;  // the JSON boolean true
  bool has_soak_override = false;      // "soak_override_s" is present, of any type
  std::optional<double> soak_override_s;  // a finite JSON number
  std::optional<double> soak_profile_s;   // a finite JSON number
  std::vector<std::string> fault_labels;  // "fault_label"."fault_classes": the operator's texts
  PartialView partial;
};

struct HostView {
  std::string vendor;
  std::string os;
  std::string container_kind;
  std::string kernel_log_status;  // "kernel_log"."status"
  // Unclean restarts of the computer while the run went, as its event log counted them (a finite
  // number; the log is read on Windows only).
  std::optional<double> dirty_reboots_during_run;
};

// One element of a card's "nvlink"."links".
struct NvlinkLinkView {
  bool is_object = false;
  int32_t index = -1;
  bool has_recovery_errors = false;  // present, of any type
  double recovery_errors = 0;        // a finite JSON number above 0, else 0
};

// A card's "nvlink" block: its lifetime recovery counters.
struct NvlinkView {
  bool present = false;  // an object with at least one member
  std::vector<NvlinkLinkView> links;
  bool has_recovery_errors = false;  // the card's own total is present, of any type
  bool recovery_errors_is_number = false;
  double recovery_errors = 0;   // finite and above 0, else 0
  double links_total = 0;       // finite and above 0, else 0
  double counted_recovery = 0;  // "counted_links"."recovery": finite and above 0, else 0
};

// One reliability finding of a card's "rma" block, as the inventory attached it.
struct RmaFindingView {
  std::string code;
  std::string detail;
  std::string level;  // a level name: "healthy", "monitor", "rma_eligible"
};

// A card's "retired_pages" block: a page list (single and double bit pages) or a bad-page table.
struct RetiredPagesView {
  std::optional<double> single_bit;  // finite JSON numbers
  std::optional<double> double_bit;
  bool table = false;  // the block holds "reserved": the bad-page table form
  std::optional<double> reserved;
  std::optional<double> pending_pages;
  std::optional<double> unreservable;
};

// One element of "gpus": a card of the inventory and its health blocks.
struct CardView {
  bool is_object = false;
  int32_t index = -1;         // "index", else the element's position
  int32_t stored_index = -1;  // "index", else -1
  bool has_vendor = false;
  std::string vendor;
  std::string model;
  std::string arch;
  std::string sm;  // written by older versions only
  std::string pci_bus_id;
  std::optional<double> vram_bytes;  // a JSON number
  bool has_idle = false;             // "idle" is an object with members
  bool idle_power_limit = false;     // "idle" holds "power_limit_w"
  std::optional<double> rt_cores;  // a JSON number
  std::string compute_capability;
  std::string memory_topology;
  bool simulated = false;                 // the JSON boolean true
  std::optional<double> max_sm_mhz;       // a finite JSON number
  std::map<std::string, std::string> capabilities;  // cell to its reading-state word (texts only)
  std::string rma_status;  // "rma"."status": a level name
  std::vector<RmaFindingView> rma_findings;  // in the card's order; elements that are not objects read empty
  double pcie_non_fatal = 0;  // "pcie" error counts, weighed as metrics
  double pcie_fatal = 0;
  std::optional<double> pcie_link_width_max;  // the link's widest lane count and fastest generation
  std::optional<double> pcie_link_gen_max;    // the card reports: finite JSON numbers
  NvlinkView nvlink;
  // The ECC counters ("ecc"), row remaps ("remap"), SRAM ECC ("sram_ecc"): finite JSON numbers.
  std::optional<double> ecc_aggregate_uncorrected;
  std::optional<double> ecc_volatile_uncorrected;
  std::optional<double> ecc_run_uncorrected;  // "ecc"."during_run"
  std::optional<double> ecc_run_corrected;
  std::optional<double> remap_uncorrected;
  std::optional<double> remap_banks_none;  // "remap"."banks"."none": banks with no remap left
  std::optional<double> sram_aggregate_uncorrected;
  RetiredPagesView retired_pages;
  std::string recovery_action;  // the action's name, empty when not read
  std::optional<bool> repair_channel;  // "repair_pending": JSON booleans
  std::optional<bool> repair_tpc;
  const nlohmann::json* source = nullptr;
};

struct RunView {
  bool is_object = false;
  std::string schema_version;
  RunBlockView run;
  HostView host;
  std::vector<CardView> cards;
  std::vector<StepView> steps;
  const nlohmann::json* source = nullptr;
  const nlohmann::json* modules = nullptr;  // the "modules" array; an empty array when absent
};

// A member that an earlier judgement of the document wrote ("assessment") or sealed ("integrity"):
// the judge reads neither.
bool isJudgementOutput(std::string_view key);
// The document is an object holding such a member.
bool holdsJudgementOutput(const nlohmann::json& document);
// A copy of the document without those members.
nlohmann::json withoutJudgementOutput(const nlohmann::json& document);

// The view of a run document (any JSON value; the document must outlive the view).
RunView readRunView(const nlohmann::json& document);
// The "run"."partial" block of a run document alone.
PartialView readRunPartial(const nlohmann::json& document);
// The run's verdict word ("run"."verdict") of a run document alone; empty when not stated.
std::string readRunVerdict(const nlohmann::json& document);
// The operator's fault labels of a run document (run.fault_label.fault_classes, texts only).
std::vector<std::string> readFaultLabels(const nlohmann::json& document);
// One element of "gpus" at that position (anything but an object reads as a card of no fields).
CardView readCardView(const nlohmann::json& gpu, std::size_t position = 0);
// One per-GPU entry (anything but an object reads as an entry of no fields).
EntryView readEntryView(const nlohmann::json& entry);
// An entry's "metrics" member (anything but an object holds no metric).
EntryMetrics readEntryMetrics(const nlohmann::json& metrics);
// What the steps measured of each card, by the entries' "gpu_index" (-1 for an entry without a
// numeric one): the best FP64 rate of the burn-in and the perf step, the silicon step's compute
// units, FP64 per unit clock and power headroom (its last entry holds), and the most rays of a
// passed ray-tracing step. A metric is read as stored (the number or its "v"), else 0.
CardMeasurementsByIndex readCardMeasurements(const nlohmann::json& document);

}  // namespace xk
