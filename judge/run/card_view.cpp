#include <map>

#include "core/metric_value.h"
#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"
#include "judge/run/run_readers.h"
#include "modules/module_queries.h"

namespace xk {

using nlohmann::json;

bool workerCoversCard(const WorkerView& worker, int32_t card) {
  const int32_t g = worker.gpu_index;
  if (g == card || g < 0) return true;
  return worker.disposition == "operator_stop" || worker.disposition == "interrupted";
}

namespace {

// The document's "modules" with only the card's entries outside voided_rows in each step's list.
json cardModules(const RunView& run, int32_t card, const std::vector<StepEntry>& steps,
                 const std::set<int32_t>& voided_rows) {
  std::map<int64_t, json> kept;
  for (const StepEntry& step : steps) {
    json& list = kept.try_emplace(step.module_ordinal, json::array()).first->second;
    if (step.gpu == card && !voided_rows.count(step.ordinal)) list.push_back(*step.entry);
  }
  json modules = json::array();
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const StepView& step = run.steps[i];
    if (!step.is_object || !step.has_entries) {
      modules.push_back(*step.source);
      continue;
    }
    json copy = json::object();
    for (auto m = step.source->begin(); m != step.source->end(); ++m) {
      if (m.key() != "per_gpu") copy[m.key()] = m.value();
    }
    const auto found = kept.find(static_cast<int64_t>(i));
    copy["per_gpu"] = found != kept.end() ? std::move(found->second) : json::array();
    modules.push_back(std::move(copy));
  }
  return modules;
}

// The card's own elements of "gpus".
json cardGpus(const RunView& run, int32_t card) {
  json mine = json::array();
  for (const CardView& gpu : run.cards) {
    if ((gpu.index < 0 ? -1 : gpu.index) == card) mine.push_back(*gpu.source);
  }
  return mine;
}

// The run's partial block cut down to the workers that cover the card.
json cardPartial(const PartialView& partial, int32_t card) {
  json workers = json::array();
  bool incomplete = false;
  for (const WorkerView& worker : partial.workers) {
    if (!workerCoversCard(worker, card)) continue;
    workers.push_back(*worker.source);
    if (!worker.ok()) incomplete = true;
  }
  json out = {{"incomplete", incomplete}, {"workers", std::move(workers)}};
  if (partial.stored_workers_total != nullptr) out["workers_total"] = *partial.stored_workers_total;
  if (partial.stored_in_progress != nullptr) out["in_progress"] = *partial.stored_in_progress;
  return out;
}

}  // namespace

json makeCardView(const RunView& run, int32_t card, const RunFacts& facts, const std::vector<StepEntry>& steps,
                  const std::set<int32_t>& voided_rows) {
  if (!run.is_object) return *run.source;
  // Built member by member rather than copied whole: the other cards' entries, most of a large
  // document, are never copied.
  json view = json::object();
  // The run block, written last with what the card's view changes in it; an object in every view.
  json block = json::object();
  for (auto it = run.source->begin(); it != run.source->end(); ++it) {
    const std::string& key = it.key();
    if (isJudgementOutput(key)) continue;
    if (key == "run") {
      if (it->is_object()) block = it.value();
    } else if (key == "modules" && it->is_array()) {
      view[key] = cardModules(run, card, steps, voided_rows);
    } else if (key == "gpus" && it->is_array() && !facts.single) {
      view[key] = cardGpus(run, card);
    } else {
      view[key] = it.value();
    }
  }
  block.erase("fault_label");
  if (facts.driver_reset_signalled) {
    block["driver_reset_detected"] = true;
  } else {
    block.erase("driver_reset_detected");
  }
  if (!facts.single && run.run.partial.present) block["partial"] = cardPartial(run.run.partial, card);
  view["run"] = std::move(block);
  return view;
}

Status rollUpCardStatus(const RunView& view) {
  Status status = worstStatusOfModules(*view.modules);
  bool trouble = false, stop = false;
  for (const WorkerView& worker : view.run.partial.workers) {
    if (worker.disposition != "ok") trouble = true;
    if (worker.disposition == "operator_stop") stop = true;
  }
  if (trouble && status != Status::Fail) status = Status::Inconclusive;
  if (stop) status = failOrInconclusive(status);
  return status;
}

Status rollUpCardStatus(const json& view) { return rollUpCardStatus(readRunView(view)); }

}  // namespace xk
