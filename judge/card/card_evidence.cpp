/*
 * Builds a card's evidence in several passes over its view and can write the result as JSON. The
 * inventory pass sets the vendor, which the entry pass needs to match failures to proof rows; the
 * entry pass collects the failed entries, which the last pass turns into fault marks. Markers and
 * workers are read in between and do not depend on the failed entries. Flags start false and are
 * only ever raised, so several passes can contribute to the same one, as with a lost device.
 */
#include "judge/card/card_evidence.h"

#include <algorithm>
#include <utility>

#include "core/module_readers.h"
#include "judge/run/fault_explanation.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kDispositionOrder[] = {"device_lost",  "timeout",      "crashed",       "interrupted",
                                             "write_failed", "spawn_failed", "operator_stop", "missing"};

// Walks the fixed order first and then appends what it does not list, so {"crashed",
// "device_lost", "zzz"} comes out as device_lost, crashed, zzz. A new word needs no change here
// unless its rank matters.
std::vector<std::string> orderDispositions(const std::set<std::string>& seen) {
  std::vector<std::string> out;
  for (const char* known : kDispositionOrder) {
    if (seen.count(known)) out.emplace_back(known);
  }
  for (const std::string& d : seen) {  // std::set walks in ascending byte order
    if (std::find(std::begin(kDispositionOrder), std::end(kDispositionOrder), d) == std::end(kDispositionOrder)) {
      out.push_back(d);
    }
  }
  return out;
}

void readEntries(CardEvidence& ev, const RunView& card, const ProofTables& tables) {
  for (const StepView& module : card.steps) {
    const std::string& step = module.module;
    const std::string& stage = module.stage;
    // Overwritten by each module that has entries, so the last one stays; modules without entries
    // leave it alone.
    if (!module.entries.empty()) ev.last_step = step;
    for (const EntryView& entry : module.entries) {
      // The null test keeps the first match. The stage is stored together with the entry so that
      // the two always belong to each other.
      if (ev.burnin_entry == nullptr && isBurninLoadStep(step, stage)) {
        ev.burnin_entry = entry.source;
        ev.burnin_stage = stage;
      }
      if (ev.fan_stall_entry == nullptr && fanStalled(entry.metrics)) ev.fan_stall_entry = entry.source;
      if (entry.measured()) ev.any_measured = true;
      if (entry.failure && entry.failure->kind == FailureKind::cuda_error && mentionsDeviceLoss(entry.failure->context)) {
        ev.device_lost = true;
      }
      // Presence is tested apart from the value, so that an entry that never wrote the flag is not
      // taken for one that ran the stack.
      const bool stack_in_force = entry.metrics.has(metric::gemm_exact_stack_excluded_flag) &&
                                  entry.metrics.number(metric::gemm_exact_stack_excluded_flag) == 0;
      // Records one failure under the given step name, which also picks the proof row. It reads
      // ev.vendor, so the vendor must be set before this pass.
      const auto failed = [&](const std::string& name) {
        const CheckProofRow* row = pickProofRow(name, entry, tables, ev.vendor);
        ev.failed_entries.push_back({name, stage, entry.source, row, exactProofHolds(row, entry, ev.vendor, tables),
                                     showsMiscompute(entry, name), stack_in_force});
      };
      if (failedOnResults(entry, step)) failed(step);
      // Independent of the test above: a single entry can add one failure for its own step and
      // another for the codec, each with its own row.
      if (entry.metrics.number(metric::codec_hot_fail_flag) > 0) failed(stepName(StepId::codec));
    }
  }
}

void readMarkers(CardEvidence& ev, const RunView& card) {
  for (const MarkerRule& row : markerTable()) {
    if (std::string_view(row.effect) == "void") continue;
    bool found = false;
    for (const StepView& module : card.steps) {
      for (const EntryView& entry : module.entries) {
        if (!markerRaised(row, entry.metrics)) continue;
        ev.raised_markers.push_back({&row, entry.source, &entry, module.module, module.stage});
        found = true;
        // Leaves only the loop over entries; the found flag then ends the loop over modules, so a
        // marker row gives at most one hit however many entries raise it.
        break;
      }
      if (found) break;
    }
  }
}

void readWorkers(CardEvidence& ev, const RunView& card) {
  std::set<std::string> seen;
  for (const WorkerView& worker : card.run.partial.workers) {
    const std::string& disposition = worker.disposition;
    if (disposition == "ok") continue;
    // A worker with an empty disposition counts as trouble but adds no word to the list, so
    // worker_trouble can be true while worker_dispositions is empty.
    ev.worker_trouble = true;
    if (!disposition.empty()) seen.insert(disposition);
  }
  ev.worker_dispositions = orderDispositions(seen);
  if (seen.count("device_lost")) ev.device_lost = true;
}

// Whether a failed entry's check judges the card alone. Without a row, the step's rows decide: a
// step with no row judges the card, one with rows does when any of them does.
bool judgesCard(const FailedEntry& f, const ProofTables& tables) {
  // A matched row settles the question, even if other rows of the same step say otherwise.
  if (f.row != nullptr) return f.row->on_card;
  bool any_row = false;
  for (const CheckProofRow& row : tables.rows) {
    if (!isStep(f.step, row.step)) continue;
    any_row = true;
    if (row.on_card) return true;
  }
  return !any_row;
}

// Works only on ev.failed_entries, so it must run after readEntries. One failure can raise several
// marks, and marks from different failures add up.
void readFaultMarks(CardEvidence& ev, const ProofTables& tables) {
  for (const FailedEntry& f : ev.failed_entries) {
    const CheckProofRow* row = f.row;
    const bool compute = isComputeStep(f.step);
    const bool hot = compute && isLoadedStep(f.step, f.stage);
    const bool miss = f.miscompute;
    const bool proves = row != nullptr && (row->exact || row->fault_bearing);
    const bool exact = row != nullptr && row->exact;
    const bool has_sm_code = row != nullptr && row->sm_code_key[0] != '\0';
    // A failure without a row has exact false and so counts as a tolerance miss.
    if (hot && miss) (exact ? ev.hot_miss_exact : ev.hot_miss_tolerance) = true;
    if (compute && miss) {
      (has_sm_code && f.stack_in_force ? ev.stack_miss : ev.non_stack_miss) = true;
    }
    // This mark and the miss marks above are taken before the on-card test below, so they also
    // count failures that do not judge the card alone.
    if (hot && miss && proves && f.proof_holds) ev.thermal_dependent = true;
    if (!judgesCard(f, tables)) continue;
    ev.on_card_check_failed = true;
    if (!isVramStep(f.step) && row != nullptr) {
      // Block steps, hot compute steps and rows with an sm_code_key need a proof that holds; other
      // rows stand without one. For example, a failure on a fault-bearing row with no key, at a
      // compute step that is neither loaded nor a block step, sets thermal_throttle even when
      // proof_holds is false. VRAM steps never get here.
      const bool proof_needed = isBlockStep(f.step) || hot || has_sm_code;
      if (!proof_needed || f.proof_holds) {
        if (proves) ev.thermal_throttle = true;
        // An exact row also satisfies the line above, so heat_provoked is never set without
        // thermal_throttle.
        if (exact) ev.heat_provoked = true;
      }
    }
    if (isBlockStep(f.step) && proofCoversVendor(row, ev.vendor) && proves) {
      ev.block_fault = true;
      ev.block_fault_classes.insert(componentOfStep(f.step));
    }
  }
}

}  // namespace

CardEvidence gatherCardEvidence(const RunView& card, int32_t gpu_index, const RunFacts& facts,
                                const ProofTables& tables, std::vector<FiredClass> fired) {
  CardEvidence ev;
  ev.gpu_index = gpu_index;
  ev.view = card.source;
  ev.run = &card;
  ev.schema_version = card.schema_version;
  ev.kernel_log_status = card.host.kernel_log_status;
  ev.fired_classes = std::move(fired);
  ev.loaded = facts.loaded_gpus.count(gpu_index) > 0;
  // Takes the first element that is an object and skips the others. If there is none, the vendor
  // stays kNoVendor and the inventory entry null.
  for (const CardView& gpu : card.cards) {
    if (!gpu.is_object) continue;
    ev.inventory_entry = gpu.source;
    ev.vendor = parseVendor(gpu.vendor);
    break;
  }
  readEntries(ev, card, tables);
  readMarkers(ev, card);
  ev.unmeasured_steps = executionFailures(*card.modules);
  readWorkers(ev, card);
  readFaultMarks(ev, tables);
  return ev;
}

CardEvidence gatherCardEvidence(const RunView& card, int32_t gpu_index, const RunFacts& facts,
                                const ProofTables& tables) {
  std::vector<FiredClass> fired;
  for (auto& [name, summary] : explainEachClass(card)) fired.push_back({std::move(name), std::move(summary)});
  return gatherCardEvidence(card, gpu_index, facts, tables, std::move(fired));
}

CardEvidence gatherCardEvidence(RunView&& card, int32_t gpu_index, const RunFacts& facts, const ProofTables& tables,
                                std::vector<FiredClass> fired) {
  // The view is moved to its final place before anything is gathered, because the evidence holds
  // pointers into it. Moving it afterwards would leave pointers to the old object. Copies of the
  // evidence share this one view.
  auto owned = std::make_shared<const RunView>(std::move(card));
  // The dereferenced pointer is a const lvalue, so this picks the overload taking a const
  // reference and does not call itself.
  CardEvidence ev = gatherCardEvidence(*owned, gpu_index, facts, tables, std::move(fired));
  ev.owned = std::move(owned);
  return ev;
}

namespace {

// Where a reference points: its module, stage and ordinal among the view's per-GPU entries.
json entryRef(const RunView* run, const json* entry) {
  // Null means there was no reference, while an ordinal of -1 means the entry was not found in the
  // view.
  if (entry == nullptr) return nullptr;
  static const std::vector<StepView> kNoSteps;
  int32_t ordinal = 0;
  for (const StepView& module : run != nullptr ? run->steps : kNoSteps) {
    for (const EntryView& e : module.entries) {
      // Compares addresses, not contents, so two identical entries stay distinct. The ordinal runs
      // on across modules: after a module with two entries, the first entry of the next has
      // ordinal 2.
      if (e.source == entry) return {{"module", module.module}, {"stage", module.stage}, {"ordinal", ordinal}};
      ++ordinal;
    }
  }
  return {{"ordinal", -1}};
}

}  // namespace

json cardEvidenceJson(const CardEvidence& ev) {
  json fired = json::array();
  for (const FiredClass& c : ev.fired_classes) fired.push_back(c.name);
  json markers = json::array();
  for (const MarkerHit& m : ev.raised_markers) {
    markers.push_back({{"flag", m.rule->flag}, {"step", m.step}, {"stage", m.stage}, {"entry", entryRef(ev.run, m.entry)}});
  }
  json unmeasured = json::array();
  for (const ExecutionFailure& u : ev.unmeasured_steps) {
    unmeasured.push_back({{"step", u.module},
                          {"gpu_index", u.gpu},
                          {"context", u.context},
                          {"vram_undertested", u.vram_undertested},
                          {"kind", u.kind}});
  }
  json failed = json::array();
  for (const FailedEntry& f : ev.failed_entries) {
    failed.push_back({{"step", f.step},
                      {"stage", f.stage},
                      {"entry", entryRef(ev.run, f.entry)},
                      {"row", f.row != nullptr ? json(f.row->id) : json(nullptr)}});
  }
  // The inventory entry is written only as whether it was found, and the vendor as its enum
  // number, so renumbering that enum changes this output.
  return {{"gpu_index", ev.gpu_index},
          {"fired_classes", std::move(fired)},
          {"raised_markers", std::move(markers)},
          {"unmeasured_steps", std::move(unmeasured)},
          {"any_measured", ev.any_measured},
          {"worker_dispositions", ev.worker_dispositions},
          {"worker_trouble", ev.worker_trouble},
          {"failed_entries", std::move(failed)},
          {"burnin_entry", entryRef(ev.run, ev.burnin_entry)},
          {"burnin_stage", ev.burnin_stage},
          {"fan_stall_entry", entryRef(ev.run, ev.fan_stall_entry)},
          {"device_lost", ev.device_lost},
          {"inventory_entry", ev.inventory_entry != nullptr},
          {"vendor", static_cast<int32_t>(ev.vendor)},
          {"loaded", ev.loaded},
          {"last_step", ev.last_step},
          {"thermal_dependent", ev.thermal_dependent},
          {"hot_miss_exact", ev.hot_miss_exact},
          {"hot_miss_tolerance", ev.hot_miss_tolerance},
          {"stack_miss", ev.stack_miss},
          {"non_stack_miss", ev.non_stack_miss},
          {"block_fault_classes", ev.block_fault_classes},
          {"on_card_check_failed", ev.on_card_check_failed},
          {"thermal_throttle", ev.thermal_throttle},
          {"heat_provoked", ev.heat_provoked},
          {"block_fault", ev.block_fault}};
}

}  // namespace xk
