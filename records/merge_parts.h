// One sealed run document out of several: the end of a run whose cards ran in worker processes, and
// the partial document of a run that stopped early (operator stop, lost card, crash recovery).
// Modules are joined by step name in order of first appearance; their per-GPU records are appended
// unchanged, durations add up, and each module's status is recomputed from its cards.
//
// Both merges write run.partial = {"incomplete", "workers", "workers_failed", "workers_total"}, which
// replaces whatever partial block a document held, so a merged document never says in_progress.
// "workers_failed" counts the workers listed other than those the operator stopped.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/inventory/inventory.h"
#include "records/run_document.h"

namespace xk {

// The accumulator of the joins.
struct ModuleMerge {
  nlohmann::json records = nlohmann::json::object();  // step name -> module record
  std::vector<std::string> order;                     // step names, first seen first
  bool driver_reset = false;  // some document's run.driver_reset_detected is the boolean true
};

// Folds one document's modules (and its driver-reset mark) into the accumulator. Elements without a
// step name and per-GPU elements that are not objects are dropped; a later element never changes a
// module's stage.
void mergePartModules(const nlohmann::json& document, ModuleMerge& merge);

// The sealed document of an isolated run: tool, run, host and gpus from the parent's own info and
// inventory; modules and the driver-reset mark from the parts (texts that do not parse are
// skipped); partial from the outcomes (every outcome not "ok" is listed). Signed when signing
// material is present. Returned as JSON text, indent 2.
std::string mergeWorkerParts(const RunInfo& info, const Inventory& inventory, const std::vector<std::string>& parts,
                             const std::vector<WorkerOutcome>& outcomes);
// The same document as its JSON value.
nlohmann::json mergeWorkerPartsJson(const RunInfo& info, const Inventory& inventory,
                                    const std::vector<std::string>& parts, const std::vector<WorkerOutcome>& outcomes);

// The sealed partial document of the given documents (only objects holding a "modules" array count;
// the first is the base) and one stop reason; empty text when none counts. Card records are joined by
// index: a card known only from a document without modules (an inventory part) is replaced by the
// first record of a document with modules. The verdict is "Fail" when a module failed, else
// "Inconclusive". sign allows the signature.
std::string mergePartialRun(const std::vector<std::string>& documents, const WorkerOutcome& stop, bool sign);

}  // namespace xk
