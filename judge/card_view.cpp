/*
 * Cuts a run document down to what concerns one card, and rolls up a card's status from such a
 * view. makeCardView copies the members it keeps, filters the module entries by card, and rewrites
 * the run section from the facts and the workers that cover the card. rollUpCardStatus then needs
 * only the view's modules and partial workers. The input document is left unchanged.
 */
#include <map>

#include "core/metric_value.h"
#include "judge/finding.h"
#include "judge/run_breakdown.h"
#include "judge/run_readers.h"
#include "modules/module_queries.h"

namespace xk {

using nlohmann::json;

namespace {

// Removes a member; nothing for a value that is not an object.
void eraseKey(json& value, const char* key) {
  if (value.is_object()) value.erase(key);
}

}  // namespace

// A worker without a card index, or with a negative one, covers every card. A stop or an
// interruption also reaches beyond its own card: a worker of card 2 that crashed does not concern
// card 0, but one that was interrupted does.
bool workerCoversCard(const json& worker, int32_t card) {
  const int g = jsonIntOr(worker, "gpu_index", -1);
  if (g == card || g < 0) return true;
  const std::string disposition = stringMember(worker, "disposition");
  return disposition == "operator_stop" || disposition == "interrupted";
}

json makeCardView(const json& document, int32_t card, const RunFacts& facts, const std::vector<StepEntry>& steps,
                  const std::set<int32_t>& voided_rows) {
  if (!document.is_object()) return document;
  // Built member by member rather than copied whole: the other cards' entries, most of a large
  // document, are never copied.
  json view = json::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() == "assessment" || it.key() == "integrity") continue;
    if (it.key() != "modules" || !it->is_array()) {
      view[it.key()] = it.value();
      continue;
    }
    // Entries of this card by position of their module in the document, with the voided rows left
    // out.
    std::map<int64_t, json> kept;
    for (const StepEntry& step : steps) {
      json& list = kept.try_emplace(step.module_ordinal, json::array()).first->second;
      if (step.gpu == card && !voided_rows.count(step.ordinal)) list.push_back(*step.entry);
    }
    json modules = json::array();
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& module = (*it)[i];
      const auto per_gpu = module.is_object() ? module.find("per_gpu") : module.end();
      // A module without a per_gpu array has nothing to divide by card and is copied as it is.
      if (!module.is_object() || per_gpu == module.end() || !per_gpu->is_array()) {
        modules.push_back(module);
        continue;
      }
      json copy = json::object();
      for (auto m = module.begin(); m != module.end(); ++m) {
        if (m.key() != "per_gpu") copy[m.key()] = m.value();
      }
      const auto found = kept.find(static_cast<int64_t>(i));
      // A module without entries for this card stays with an empty list, so a module keeps the
      // same position in the view as in the document. Each list is moved once, as each position is
      // visited once.
      copy["per_gpu"] = found != kept.end() ? std::move(found->second) : json::array();
      modules.push_back(std::move(copy));
    }
    view["modules"] = std::move(modules);
  }

  if (!facts.single && view.is_object() && view.contains("gpus") && view["gpus"].is_array()) {
    json mine = json::array();
    const json& gpus = view["gpus"];
    for (std::size_t j = 0; j < gpus.size(); ++j) {
      // A card without an index takes its position in the list, so the second one counts as card
      // 1. A negative index becomes -1 and matches no real card.
      int index = gpus[j].is_object() ? jsonIntOr(gpus[j], "index", static_cast<int>(j)) : static_cast<int>(j);
      if (index < 0) index = -1;
      if (index == card) mine.push_back(gpus[j]);
    }
    view["gpus"] = std::move(mine);
  }

  if (!view.is_object()) return view;
  if (!view.contains("run") || !view["run"].is_object()) view["run"] = json::object();
  json& run = view["run"];
  eraseKey(run, "fault_label");
  // The flag follows the facts, not the document: one copied from the document is removed when no
  // reset was signalled.
  if (facts.driver_reset_signalled) {
    run["driver_reset_detected"] = true;
  } else {
    eraseKey(run, "driver_reset_detected");
  }

  const json& document_run = objectMember(document, "run");
  const auto partial_it = document_run.find("partial");
  if (!facts.single && partial_it != document_run.end() && !isEmptyJsonValue(*partial_it)) {
    // "incomplete" is worked out again from the workers kept: if only the worker of card 1
    // crashed, card 0 gets false although the whole run was incomplete. A single-card run keeps
    // the section as copied.
    json partial = {{"incomplete", false}, {"workers", json::array()}};
    for (const json& worker : arrayMember(*partial_it, "workers")) {
      if (!workerCoversCard(worker, card)) continue;
      partial["workers"].push_back(worker);
      if (stringMember(worker, "disposition") != "ok") partial["incomplete"] = true;
    }
    if (partial_it->is_object()) {
      for (const char* key : {"workers_total", "in_progress"}) {
        if (partial_it->contains(key)) partial[key] = (*partial_it)[key];
      }
    }
    run["partial"] = std::move(partial);
  }
  return view;
}

Status rollUpCardStatus(const json& view) {
  Status status = worstStatusOfModules(arrayMember(view, "modules"));
  bool trouble = false, stop = false;
  for (const json& worker : arrayMember(objectMember(objectMember(view, "run"), "partial"), "workers")) {
    const std::string disposition = stringMember(worker, "disposition");
    if (disposition != "ok") trouble = true;
    if (disposition == "operator_stop") stop = true;
  }
  // Worker trouble lowers any status but Fail to Inconclusive, so a proven failure is not hidden
  // by a worker that died. An operator stop counts as trouble too, as its disposition is not "ok".
  if (trouble && status != Status::Fail) status = Status::Inconclusive;
  if (stop) status = failOrInconclusive(status);
  return status;
}

}  // namespace xk
