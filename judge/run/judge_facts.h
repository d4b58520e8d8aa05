// The run condensed into one flat record, the judge facts, on which every fault class stands: the
// verdict and stop reason, the signal words, flags, counts and card lists drawn from every step's
// per-GPU entries, and the NVLink tallies of every card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"
#include "modules/module_queries.h"

namespace xk {

// One card's NVLink fault tally: from the step metrics, or else from its lifetime counters.
struct NvlinkLifetime {
  int32_t faulted_links = 0;  // links with faults or a lifetime recovery count above 0
  double recoveries = -1;     // summed lifetime recovery counters; -1 while none was read
  double counted_links = 0;   // links whose recovery counter was read
  double total_links = 0;     // links the card reports
  double worst_link = -1;     // link number of the worst link; -1 when none
  double worst_count = 0;     // that link's fault or recovery count
  bool has_record = false;    // a fault is on record for the card
};

// A card below is a GPU index as the document writes it (-1 when missing). Ascending lists hold
// each card once.
struct JudgeFacts {
  // The document as read: the view the facts were derived from, which must outlive them, or
  // `owned` when they were derived from the document itself. Null for facts built by hand.
  const RunView* run = nullptr;
  std::shared_ptr<const RunView> owned;
  std::set<std::string> signals;
  std::string verdict;  // run.verdict, "Fail" made "Inconclusive" when no failed entry measured
  std::string stopped_by;
  std::string not_certifiable;  // the sentence of the first raised marker; empty when none
  bool rma_eligible = false;
  bool driver_reset = false;
  std::vector<int32_t> fan_stalled_gpus;
  bool thermal_dependent = false;
  bool hot_fail_untested_cold = false;
  bool vram_marginal = false;
  bool vrm_marginal = false;
  bool pcie_aer = false;  // a card not attached by NVLink-C2C reports PCIe AER errors
  int32_t entry_count = 0;  // per-GPU entries of all steps, objects or not
  int32_t nothing_to_test_count = 0;  // "Inconclusive" without an execution failure
  std::vector<ExecutionFailure> unmeasured;  // entries that could not measure
  GpuEntrySummary entries;  // measured, verify-skipped and checked entries, steps, unchecked cards
  bool vram_fault = false;
  bool compute_cold_fault = false;
  bool compute_localized = false;
  bool fault_seen = false;
  bool vram_cold_fault = false;
  bool vram_cold_measured = false;
  bool vram_cold_not_credible = false;
  std::set<int32_t> failing_gpus;
  std::set<int32_t> throttled_gpus;
  std::vector<int32_t> throttled_failing_gpus;
  int32_t xid_critical_peak = 0;
  int32_t stall_xid = 0;
  std::set<int32_t> xid_gpus;
  bool compute_noexec = false;
  bool vram_soak_mismatch = false;
  int32_t vram_fault_class_code = 0;
  bool vram_aliased = false;
  bool soc_only = false;
  std::map<int32_t, NvlinkLifetime> nvlink_lifetime;
  std::vector<int32_t> lifetime_gpus;
  std::set<int32_t> links_faulted_gpus;
  double retrain_peak = -1;  // highest during-run fault delta; 0 when read and none rose
  int32_t retrain_peak_gpu = -1;
  int32_t retrain_card_count = 0;
  std::vector<int32_t> retrain_gpus;
  std::vector<int32_t> lifetime_only_gpus;
  std::vector<int32_t> lifetime_unmeasured_gpus;
  std::vector<int32_t> lifetime_not_run_gpus;
  bool collective_ran = false;
  bool retrain_peak_with_collective = false;
  bool graphics_mismatch = false;
  bool graphics_injected = false;
  bool graphics_compute_only = false;
  bool graphics_reproduced = false;
  bool block_raytrace = false;
  bool block_codec = false;
  bool block_sparse = false;
  bool block_nccl = false;
  bool block_bandwidth = false;
  bool block_interconnect = false;
  bool tiles_disagree = false;
  bool tile_injected = false;
};

// The facts of a run document (or of one card's view of it). Members of the wrong type read as
// absent; never throws. Anything but an object gives facts with nothing set but `run`.
JudgeFacts deriveFaultClass(const RunView& run);
JudgeFacts deriveFaultClass(const nlohmann::json& document);
// The facts point into their document, so a temporary one is refused.
JudgeFacts deriveFaultClass(const nlohmann::json&& document) = delete;

// Why a partial run stopped: of its workers' dispositions (empty and "ok" left out) the first of
// "device_lost", "timeout", "crashed", "interrupted", "write_failed", "spawn_failed", "operator_stop", "missing";
// else the smallest word; else empty.
std::string runStoppedBy(const RunView& run);
// The sentence of the first marker-table row that some entry raises, from its first raising
// entry; empty when none is raised.
std::string firstMarkerSentence(const RunView& run);
// Cards whose entry shows a fan commanded to spin with a tachometer reading 0, ascending.
std::vector<int32_t> stalledFanCards(const RunView& run);
// The document lists cards and every one is an Apple GPU.
bool allCardsApple(const RunView& run);

// The facts as JSON, every field under its own name (for judge_fixture and diagnostics).
nlohmann::json judgeFactsJson(const JudgeFacts& facts);

}  // namespace xk
