/*
 * Condenses a run view into judge facts in passes that build on each other. The per-GPU entries
 * are walked first, setting flags, card sets and NVLink tallies from step metrics; the cards
 * follow and add lifetime counters only where no step metric reported faulty links. Fabric
 * evidence is then compared with those tallies to separate cards whose faults rose during the run
 * from cards with only a past record. The remaining functions derive single facts such as the stop
 * reason, and one writes the record as JSON.
 */
#include "judge/run/judge_facts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/device_props.h"
#include "core/metric_value.h"
#include "core/module_readers.h"
#include "core/vendor.h"
#include "judge/catalogs/marker_sentences.h"
#include "judge/run/fabric_evidence.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

// A count cut toward zero and held within the int32 range.
int32_t truncated(double value) {
  // Written as a negated comparison so that NaN also gives 0. Casting NaN or an out-of-range
  // double to an integer is undefined, hence both guards: 2.9 gives 2, 3e9 gives 2147483647.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

std::vector<int32_t> ascending(const std::set<int32_t>& cards) { return {cards.begin(), cards.end()}; }

// The leading decimal integer of a compute capability text ("12.1" gives 12); 0 when none.
int leadingInteger(const std::string& text) {
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Capped at every digit, so a long digit string cannot overflow: the largest intermediate
    // value is 1000000 * 10 + 9.
    value = std::min(value * 10 + (c - '0'), 1000000);
  }
  return value;
}

// An NVIDIA card whose host link is NVLink-C2C: coherent memory, or unified memory on compute
// capability 12 or more. Its PCIe counters say nothing about a PCIe link.
bool cardOnNvlinkC2c(const CardView& card) {
  if (parseVendor(card.vendor) != Vendor::NVIDIA) return false;
  const MemoryTopology topology = parseMemoryTopology(card.memory_topology);
  // Unified memory alone is not enough: "9.0" reads as 9 and fails the test, "12.1" reads as 12
  // and passes. Coherent memory needs no capability check.
  return topology == MemoryTopology::coherent ||
         (topology == MemoryTopology::unified && leadingInteger(card.compute_capability) >= 12);
}

// Totals of one walk over all entries, kept outside the facts because they serve only to decide
// whether a "Fail" verdict stands.
struct EntryCounts {
  int32_t failed = 0;      // entries with status "Fail"
  int32_t unmeasured = 0;  // of those, failed by an execution failure without metrics
};

// Folds one entry into the facts. Flags are only ever set and cards only added, so for those the
// order of entries does not matter; the fault class code and stall Xid instead keep the last
// raised value.
void walkEntry(JudgeFacts& f, EntryCounts& counts, const std::string& step, const std::string& stage,
               const EntryView& entry) {
  const int32_t card = entry.gpu_index.value_or(-1);
  const EntryMetrics& metrics = entry.metrics;
  const bool execution_failure = entry.executionFailed();
  const bool failed = entry.status == Status::Fail;
  const auto raised = [&](metric::Id id) { return metrics.number(id) > 0; };

  if (failed) {
    ++counts.failed;
    // Counted only within failed entries, so unmeasured can never exceed failed and equality means
    // that no failed entry measured anything.
    if (entry.lacksMeasurement()) ++counts.unmeasured;
  }
  if (entry.status == Status::Inconclusive && !execution_failure) ++f.nothing_to_test_count;

  if (raised(metric::compute_noexec_flag)) f.compute_noexec = true;
  if (raised(metric::graphics_verify_mismatches_count)) f.graphics_mismatch = true;
  if (raised(metric::graphics_verify_injected_flag)) f.graphics_injected = true;
  if (raised(metric::graphics_verify_compute_only_flag)) f.graphics_compute_only = true;
  if (raised(metric::graphics_verify_reproduced_flag)) f.graphics_reproduced = true;
  if (raised(metric::graphics_verify_tiles_disagree_count)) f.tiles_disagree = true;
  if (raised(metric::graphics_verify_tile_injected_flag)) f.tile_injected = true;
  if (raised(metric::codec_hot_fail_flag)) f.block_codec = true;
  if (raised(metric::soak_vram_mismatches_count) || raised(metric::memory_window_vram_mismatches_count)) {
    f.vram_soak_mismatch = true;
  }
  if (raised(metric::throttled_thermal_flag)) f.throttled_gpus.insert(card);

  // A later entry that raises the metric overwrites the code, while one that does not raise it
  // leaves the earlier code in place.
  if (raised(metric::vram_fault_class_code)) f.vram_fault_class_code = truncated(metrics.number(metric::vram_fault_class_code));
  if (raised(metric::soak_stall_fault_xid_code)) f.stall_xid = truncated(metrics.number(metric::soak_stall_fault_xid_code));
  const double xid_peak = metrics.number(metric::xid_critical_count_peak);
  if (xid_peak > 0) {
    f.xid_gpus.insert(card);
    // The peak is stored truncated, so a reading of 0.5 lists the card in xid_gpus but leaves the
    // peak at 0.
    if (xid_peak > f.xid_critical_peak) f.xid_critical_peak = truncated(xid_peak);
  }

  // An entry that failed to execute says nothing about the hardware block it was meant to test, so
  // only other failures blame the block.
  if (failed && !execution_failure) {
    if (isStep(step, StepId::raytrace)) f.block_raytrace = true;
    if (isStep(step, StepId::codec)) f.block_codec = true;
    if (isStep(step, StepId::sparse)) f.block_sparse = true;
    if (isStep(step, StepId::nccl)) f.block_nccl = true;
    if (isStep(step, StepId::bandwidth)) f.block_bandwidth = true;
    if (isStep(step, StepId::interconnect)) f.block_interconnect = true;
  }

  const bool vram = isVramStep(step);
  const bool cold = isPerformanceStage(stage);
  if (vram && cold) {
    // Tested before measured(), so an entry with a doubtful cold result does not count as a cold
    // measurement. Different entries can still set both flags in one run.
    if (raised(metric::vram_noexec_flag) || raised(metric::vram_residency_unproven_flag)) {
      f.vram_cold_not_credible = true;
    } else if (entry.measured()) {
      f.vram_cold_measured = true;
    }
  }

  const MetricReading* links_with_faults = metrics.find(metric::nvlink_links_with_faults_count);
  // The raw value must be finite as well as positive; an infinite reading would otherwise be
  // recorded as a huge link count.
  if (links_with_faults != nullptr && links_with_faults->numeric && std::isfinite(links_with_faults->raw) &&
      links_with_faults->raw > 0) {
    // Membership here also makes walkCard skip this card's lifetime counters, so the two sources
    // are not added together in one tally.
    f.links_faulted_gpus.insert(card);
    NvlinkLifetime& tally = f.nvlink_lifetime[card];
    tally.faulted_links += truncated(links_with_faults->number);
    tally.has_record = true;
    const double worst = metrics.number(metric::nvlink_worst_link_faults_count_peak);
    // A count without a link number is ignored, which keeps worst_count and worst_link describing
    // the same link. On a tie the earlier entry stays.
    if (worst > tally.worst_count && metrics.has(metric::nvlink_worst_link_code)) {
      tally.worst_count = worst;
      tally.worst_link = metrics.number(metric::nvlink_worst_link_code);
    }
  }

  const bool miscompute = showsMiscompute(entry, step);
  // A miscompute marks the card as failing whatever the entry's status; a plain failure counts
  // only if the entry did execute.
  if (miscompute || (failed && !execution_failure)) f.failing_gpus.insert(card);
  if (miscompute) {
    f.fault_seen = true;
    if (vram) {
      f.vram_fault = true;
      if (cold) f.vram_cold_fault = true;
      if (raised(metric::vram_alias_offset_bytes)) f.vram_aliased = true;
    }
    // Only these three steps feed the compute flags. Localization is taken from a miscompute at
    // any stage, the cold fault only from a performance stage.
    if (isStep(step, StepId::sm_check) || isStep(step, StepId::sm_check_cold) || isStep(step, StepId::gemm)) {
      if (cold) f.compute_cold_fault = true;
      if (entry.has_fault_units) f.compute_localized = true;
    }
  }
}

// The lifetime recovery counters of one card's "nvlink" object, merged into its tally.
void addLifetimeCounters(JudgeFacts& f, int32_t card, const NvlinkView& nvlink) {
  int32_t faulted = 0;
  // The -1 start separates "no counter read" from "read and zero". Links reading 0, 3 and 5 give
  // recoveries 8, counted 3, faulted 2 and a worst count of 5.
  double recoveries = -1, counted = 0, total = 0, worst_link = -1, worst_count = 0;
  bool raised = false, key_seen = false;
  const std::vector<NvlinkLinkView>& links = nvlink.links;
  for (const NvlinkLinkView& link : links) {
    if (!link.is_object || !link.has_recovery_errors) continue;
    key_seen = true;
    const double r = link.recovery_errors;
    // Lifting the -1 start to 0 before adding keeps the sum exact: a first reading of 3 gives 3,
    // not 2.
    recoveries = std::max(recoveries, 0.0) + r;
    counted += 1;
    if (r > 0) {
      raised = true;
      ++faulted;
      if (r > worst_count) {
        worst_count = r;
        worst_link = link.index;
      }
    }
  }
  // The card-wide sum is used only when no links are listed, so links already summed are not
  // counted twice. It names no link, so faulted and worst_link stay as they were and only raised
  // can mark a record.
  if (links.empty() && nvlink.recovery_errors_is_number) {
    recoveries = nvlink.recovery_errors;
    const double listed = nvlink.links_total;
    const double answered = nvlink.counted_recovery;
    // Answers are held to the number of links reported: 6 links with 8 answers count as 6. When
    // the link total is 0, the answers stand as they are.
    counted = listed > 0 && listed < answered ? listed : answered;
    raised = recoveries > 0;
  }
  // Without any recovery data the total stays 0, so a card that merely has links does not look
  // like one whose links failed to answer.
  if (nvlink.has_recovery_errors || key_seen) {
    total = nvlink.links_total;
    if (total == 0) total = static_cast<double>(links.size());
  }
  // Indexing creates the tally even for a card without faults, so presence in the map proves
  // nothing; has_record does. Values are added because several card objects may share one index.
  NvlinkLifetime& tally = f.nvlink_lifetime[card];
  tally.faulted_links += faulted;
  if (recoveries >= 0) tally.recoveries = std::max(tally.recoveries, 0.0) + recoveries;
  tally.counted_links += counted;
  tally.total_links += total;
  if (worst_link >= 0 && worst_count > tally.worst_count) {
    tally.worst_link = worst_link;
    tally.worst_count = worst_count;
  }
  if (raised) tally.has_record = true;
}

void walkCard(JudgeFacts& f, const CardView& card) {
  if (card.rma_status == "rma_eligible") f.rma_eligible = true;
  if (!cardOnNvlinkC2c(card)) {
    if (card.pcie_non_fatal > 0 || card.pcie_fatal > 0) f.pcie_aer = true;
  }
  const int32_t index = card.stored_index;
  // Step metrics take precedence over lifetime counters, which requires all entries to be walked
  // before any card. The RMA and PCIe checks stand above this return so that they still run for
  // such cards.
  if (f.links_faulted_gpus.count(index)) return;
  if (card.nvlink.present) addLifetimeCounters(f, index, card.nvlink);
}

}  // namespace

std::string runStoppedBy(const RunView& run) {
  std::set<std::string> words;
  for (const WorkerView& worker : run.run.partial.workers) {
    if (!worker.is_object) continue;
    const std::string& word = worker.disposition;
    if (!word.empty() && word != "ok") words.insert(word);
  }
  // Array order is the priority, not the order of the workers: one "crashed" and one "timeout"
  // worker give "timeout". Words outside the list matter only when none of these is present.
  for (const char* word : {"device_lost", "timeout", "crashed", "interrupted", "write_failed", "spawn_failed",
                           "operator_stop", "missing"}) {
    if (words.count(word)) return word;
  }
  return words.empty() ? std::string() : *words.begin();
}

std::string firstMarkerSentence(const RunView& run) {
  const RaisedMarkers raised = raisedMarkerEntries(run);
  // The table is walked rather than the raised markers, so its row order picks the sentence when
  // several markers are raised.
  for (const MarkerRule& row : markerTable()) {
    const auto it = raised.find(row.flag);
    if (it != raised.end()) return markerSentence(row, *it->second);
  }
  return {};
}

std::vector<int32_t> stalledFanCards(const RunView& run) {
  std::set<int32_t> cards;
  for (const StepView& module : run.steps) {
    for (const EntryView& entry : module.entries) {
      if (entry.is_object && fanStalled(entry.metrics)) cards.insert(entry.gpu_index.value_or(-1));
    }
  }
  return ascending(cards);
}

bool allCardsApple(const RunView& run) {
  // all_of is true for an empty range, so a run without cards would otherwise pass as all Apple.
  if (run.cards.empty()) return false;
  return std::all_of(run.cards.begin(), run.cards.end(),
                     [](const CardView& card) { return card.is_object && parseVendor(card.vendor) == Vendor::APPLE; });
}

JudgeFacts deriveFaultClass(const RunView& run) {
  JudgeFacts f;
  // Set before the object check, so even facts of an invalid run lead back to their view.
  f.run = &run;
  if (!run.is_object) return f;
  f.signals = collectSignals(run);
  f.verdict = run.run.verdict;
  f.stopped_by = runStoppedBy(run);
  f.not_certifiable = firstMarkerSentence(run);
  f.driver_reset = f.signals.count("driver_reset") > 0;
  f.thermal_dependent = f.signals.count("thermal_dependent") > 0;
  f.hot_fail_untested_cold = f.signals.count("hot_fail_untested_cold") > 0;
  f.vram_marginal = f.signals.count("vram_marginal") > 0;
  f.vrm_marginal = f.signals.count("vrm_marginal_flag") > 0;
  f.fan_stalled_gpus = stalledFanCards(run);
  f.soc_only = allCardsApple(run);
  // The modules pointer is dereferenced here and on the next line, so a view marked as an object
  // must have it set.
  f.unmeasured = executionFailures(*run.modules);
  f.entries = summarizeGpuEntries(*run.modules);

  EntryCounts counts;
  for (const StepView& module : run.steps) {
    if (!module.is_object) continue;
    f.entry_count += static_cast<int32_t>(std::min<std::size_t>(module.entries.size(), std::numeric_limits<int32_t>::max()));
    for (const EntryView& entry : module.entries) {
      if (entry.is_object) walkEntry(f, counts, module.module, module.stage, entry);
    }
  }

  // With 3 failed entries, 3 unmeasured turn the verdict into "Inconclusive" while 2 leave it at
  // "Fail". At least one failure is required because 0 == 0 would also demote a "Fail" that no
  // entry explains.
  if (f.verdict == "Fail" && counts.failed >= 1 && counts.unmeasured == counts.failed) f.verdict = "Inconclusive";
  // Must follow the demotion above, or a run whose failures measured nothing would count as having
  // shown a fault.
  if (!f.fault_seen && f.verdict == "Fail") f.fault_seen = true;

  for (const CardView& card : run.cards) {
    if (card.is_object) walkCard(f, card);
  }
  // The map is ordered by card, so lifetime_gpus comes out ascending, as do the lists split from
  // it below.
  for (const auto& [card, tally] : f.nvlink_lifetime) {
    if (tally.has_record) f.lifetime_gpus.push_back(card);
  }

  // Nested sets: every card with evidence is listed, those with a delta of 0 or more are read, and
  // those above 0 rose. A negative delta means no usable reading and leaves the card in listed
  // alone.
  std::set<int32_t> listed, read, rose;
  for (const FabricEvidence& row : fabricFaultEvidence(run)) {
    listed.insert(row.gpu_index);
    if (row.delta < 0) continue;
    read.insert(row.gpu_index);
    if (row.delta > 0) rose.insert(row.gpu_index);
    if (f.retrain_peak < 0) f.retrain_peak = 0;
    // The strict comparison keeps the first row on a tie, and all three fields come from that row.
    // Deltas of -1, 0, 4 on GPU 2 and 4 on GPU 3 give peak 4, GPU 2 and a card count of 2.
    if (row.delta > f.retrain_peak) {
      f.retrain_peak = row.delta;
      f.retrain_peak_gpu = row.gpu_index;
      f.retrain_peak_with_collective = row.from_collective;
    }
  }
  f.retrain_card_count = static_cast<int32_t>(rose.size());
  f.retrain_gpus = ascending(rose);

  for (const StepView& module : run.steps) {
    if (module.id == StepId::nccl && !module.entries.empty()) f.collective_ran = true;
  }

  // Splits the cards with a past record but no during-run reading. With records on 0, 1 and 2,
  // evidence rows for 0 and 1, and a reading for 0 only, card 1 becomes unmeasured, card 2 not
  // run, and both are lifetime-only.
  for (int32_t card : f.lifetime_gpus) {
    if (read.count(card)) continue;
    f.lifetime_only_gpus.push_back(card);
    (listed.count(card) ? f.lifetime_unmeasured_gpus : f.lifetime_not_run_gpus).push_back(card);
  }

  for (int32_t card : f.throttled_gpus) {
    if (f.failing_gpus.count(card)) f.throttled_failing_gpus.push_back(card);
  }
  return f;
}

JudgeFacts deriveFaultClass(const json& document) {
  // The view is placed on the heap so that its address survives the return. Storing the shared
  // pointer in the facts keeps `run` valid for them and their copies; without it the pointer would
  // dangle.
  auto owned = std::make_shared<const RunView>(readRunView(document));
  JudgeFacts f = deriveFaultClass(*owned);
  f.owned = std::move(owned);
  return f;
}

// The `run` and `owned` pointers are left out, and the entry summary is flattened into separate
// count and list fields.
json judgeFactsJson(const JudgeFacts& f) {
  json unmeasured = json::array();
  for (const ExecutionFailure& u : f.unmeasured) {
    unmeasured.push_back({{"step", u.module},
                          {"gpu_index", u.gpu},
                          {"context", u.context},
                          {"vram_undertested", u.vram_undertested},
                          {"kind", u.kind}});
  }
  json lifetime = json::object();
  for (const auto& [card, t] : f.nvlink_lifetime) {
    // JSON object keys are strings, so card 0 appears under "0" and a card without an index under
    // "-1".
    lifetime[std::to_string(card)] = {{"faulted_links", t.faulted_links}, {"recoveries", t.recoveries},
                                      {"counted_links", t.counted_links}, {"total_links", t.total_links},
                                      {"worst_link", t.worst_link},       {"worst_count", t.worst_count},
                                      {"has_record", t.has_record}};
  }
  return {{"signals", f.signals},
          {"verdict", f.verdict},
          {"stopped_by", f.stopped_by},
          {"not_certifiable", f.not_certifiable},
          {"rma_eligible", f.rma_eligible},
          {"driver_reset", f.driver_reset},
          {"fan_stalled_gpus", f.fan_stalled_gpus},
          {"thermal_dependent", f.thermal_dependent},
          {"hot_fail_untested_cold", f.hot_fail_untested_cold},
          {"vram_marginal", f.vram_marginal},
          {"vrm_marginal", f.vrm_marginal},
          {"pcie_aer", f.pcie_aer},
          {"entry_count", f.entry_count},
          {"nothing_to_test_count", f.nothing_to_test_count},
          {"unmeasured", std::move(unmeasured)},
          {"measured_count", f.entries.measured},
          {"verify_skipped_count", f.entries.verify_skipped},
          {"checked_count", f.entries.stage_ran},
          {"measured_steps", f.entries.modules},
          {"unchecked_gpus", f.entries.unstaged_gpus},
          {"vram_fault", f.vram_fault},
          {"compute_cold_fault", f.compute_cold_fault},
          {"compute_localized", f.compute_localized},
          {"fault_seen", f.fault_seen},
          {"vram_cold_fault", f.vram_cold_fault},
          {"vram_cold_measured", f.vram_cold_measured},
          {"vram_cold_not_credible", f.vram_cold_not_credible},
          {"failing_gpus", ascending(f.failing_gpus)},
          {"throttled_gpus", ascending(f.throttled_gpus)},
          {"throttled_failing_gpus", f.throttled_failing_gpus},
          {"xid_critical_peak", f.xid_critical_peak},
          {"stall_xid", f.stall_xid},
          {"xid_gpus", ascending(f.xid_gpus)},
          {"compute_noexec", f.compute_noexec},
          {"vram_soak_mismatch", f.vram_soak_mismatch},
          {"vram_fault_class_code", f.vram_fault_class_code},
          {"vram_aliased", f.vram_aliased},
          {"soc_only", f.soc_only},
          {"nvlink_lifetime", std::move(lifetime)},
          {"lifetime_gpus", f.lifetime_gpus},
          {"links_faulted_gpus", ascending(f.links_faulted_gpus)},
          {"retrain_peak", f.retrain_peak},
          {"retrain_peak_gpu", f.retrain_peak_gpu},
          {"retrain_card_count", f.retrain_card_count},
          {"retrain_gpus", f.retrain_gpus},
          {"lifetime_only_gpus", f.lifetime_only_gpus},
          {"lifetime_unmeasured_gpus", f.lifetime_unmeasured_gpus},
          {"lifetime_not_run_gpus", f.lifetime_not_run_gpus},
          {"collective_ran", f.collective_ran},
          {"retrain_peak_with_collective", f.retrain_peak_with_collective},
          {"graphics_mismatch", f.graphics_mismatch},
          {"graphics_injected", f.graphics_injected},
          {"graphics_compute_only", f.graphics_compute_only},
          {"graphics_reproduced", f.graphics_reproduced},
          {"block_raytrace", f.block_raytrace},
          {"block_codec", f.block_codec},
          {"block_sparse", f.block_sparse},
          {"block_nccl", f.block_nccl},
          {"block_bandwidth", f.block_bandwidth},
          {"block_interconnect", f.block_interconnect},
          {"tiles_disagree", f.tiles_disagree},
          {"tile_injected", f.tile_injected}};
}

}  // namespace xk
