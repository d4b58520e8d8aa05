#include "records/merge_parts.h"

#include <algorithm>
#include <map>

#include "judge/assessment.h"
#include "records/integrity/integrity.h"
#include "records/metric_readers.h"
#include "records/modules_block.h"
#include "records/run_queries.h"

namespace xk {
namespace {

using nlohmann::json;

json parseQuietly(const std::string& text) { return json::parse(text, nullptr, false); }

// The merged modules array; rank receives the highest run-order rank of its modules.
json mergedModules(const ModuleMerge& merge, int* rank) {
  json modules = json::array();
  for (const std::string& name : merge.order) {
    json record = merge.records.at(name);
    ModuleResult joined;
    joined.module = name;
    joined.per_gpu = readGpuStatuses(record["per_gpu"]);
    joined.status = worstStatus(joined.per_gpu);
    record["status"] = statusName(joined.status);
    if (rank != nullptr) *rank = std::max(*rank, runOrderRank(joined));
    modules.push_back(std::move(record));
  }
  return modules;
}

// workers_failed counts the workers that did not end well: an operator's stop is no failure.
json partialBlock(bool incomplete, std::size_t total, const json& workers) {
  std::size_t failed = 0;
  for (const json& worker : workers) {
    if (!worker.is_object() || worker.value("disposition", "") != "operator_stop") ++failed;
  }
  return {{"incomplete", incomplete}, {"workers", workers}, {"workers_failed", failed}, {"workers_total", total}};
}

void assessAndSeal(json& document, bool sign) {
  document["assessment"] = buildAssessment(document);
  sealRunDocument(document, sign);
}

std::string finish(json& document, bool sign) {
  assessAndSeal(document, sign);
  return document.dump(2, ' ', false, json::error_handler_t::strict);
}

}  // namespace

void mergePartModules(const json& document, ModuleMerge& merge) {
  if (document.is_object()) {
    const auto run = document.find("run");
    if (run != document.end() && run->is_object()) {
      const auto reset = run->find("driver_reset_detected");
      if (reset != run->end() && reset->is_boolean() && reset->get<bool>()) merge.driver_reset = true;
    }
  }
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) return;
  for (const json& element : document["modules"]) {
    std::string name;
    if (element.is_object()) {
      const auto m = element.find("module");
      if (m != element.end() && m->is_string()) name = m->get<std::string>();
    }
    if (name.empty()) continue;
    if (!merge.records.contains(name)) {
      json record = {{"module", name}, {"per_gpu", json::array()}};
      const auto stage = element.find("stage");
      if (stage != element.end() && stage->is_string()) record["stage"] = *stage;
      merge.records[name] = std::move(record);
      merge.order.push_back(name);
    }
    json& record = merge.records[name];
    const auto seconds = element.find("seconds");
    if (seconds != element.end() && seconds->is_number()) {
      const double before = record.contains("seconds") ? record["seconds"].get<double>() : 0.0;
      record["seconds"] = before + seconds->get<double>();
    }
    const auto per_gpu = element.find("per_gpu");
    if (per_gpu != element.end() && per_gpu->is_array()) {
      for (const json& entry : *per_gpu) {
        if (entry.is_object()) record["per_gpu"].push_back(entry);
      }
    }
  }
}

json mergeWorkerPartsJson(const RunInfo& info, const Inventory& inventory, const std::vector<std::string>& parts,
                          const std::vector<WorkerOutcome>& outcomes) {
  json document = json::parse(buildRunDocument(info, inventory, {}));
  document["schema_version"] = kRunDocumentSchema;
  ModuleMerge merge;
  for (const std::string& text : parts) {
    const json part = parseQuietly(text);
    if (part.is_object()) mergePartModules(part, merge);
  }
  if (merge.driver_reset) document["run"]["driver_reset_detected"] = true;
  document["modules"] = mergedModules(merge, nullptr);
  json workers = json::array();
  for (const WorkerOutcome& outcome : outcomes) {
    if (outcome.kind != WorkerEnd::ok) workers.push_back(workerOutcomeToJson(outcome));
  }
  document["run"]["partial"] = partialBlock(!workers.empty(), outcomes.size(), workers);
  assessAndSeal(document, true);
  return document;
}

std::string mergeWorkerParts(const RunInfo& info, const Inventory& inventory, const std::vector<std::string>& parts,
                             const std::vector<WorkerOutcome>& outcomes) {
  return mergeWorkerPartsJson(info, inventory, parts, outcomes).dump(2, ' ', false, json::error_handler_t::strict);
}

std::string mergePartialRun(const std::vector<std::string>& documents, const WorkerOutcome& stop, bool sign) {
  json result;
  bool considered = false;
  ModuleMerge merge;
  json gpus = json::array();
  std::map<int, bool> seen;  // index -> first record came from a document without modules
  for (const std::string& text : documents) {
    const json doc = parseQuietly(text);
    if (!doc.is_object() || !doc.contains("modules") || !doc["modules"].is_array()) continue;
    if (!considered) {
      result = doc;
      considered = true;
    }
    const bool without_modules = doc["modules"].empty();
    const auto cards = doc.find("gpus");
    if (cards != doc.end() && cards->is_array()) {
      for (const json& card : *cards) {
        if (!card.is_object()) continue;
        const int index = jsonIntOr(card, "index", -1);
        if (index < 0) {
          gpus.push_back(card);
          continue;
        }
        const auto known = seen.find(index);
        if (known == seen.end()) {
          gpus.push_back(card);
          seen[index] = without_modules;
        } else if (known->second && !without_modules) {
          for (json& kept : gpus) {
            if (kept.is_object() && jsonIntOr(kept, "index", -1) == index) kept = card;
          }
          known->second = false;
        }
      }
    }
    mergePartModules(doc, merge);
  }
  if (!considered) return {};

  int rank = 0;
  result["modules"] = mergedModules(merge, &rank);
  result["gpus"] = std::move(gpus);
  if (!result.contains("run") || !result["run"].is_object()) result["run"] = json::object();
  if (merge.driver_reset) result["run"]["driver_reset_detected"] = true;
  result["run"]["verdict"] = rank == 4 ? "Fail" : "Inconclusive";
  result["run"]["partial"] = partialBlock(true, 1, json::array({workerOutcomeToJson(stop)}));
  return finish(result, sign);
}

}  // namespace xk
