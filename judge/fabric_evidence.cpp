/*
 * Gathers one row of NVLink fault evidence for each card index found in a run document. rawRow
 * reads a single entry, and fabricFaultEvidence merges the results of all steps, in the order in
 * which cards first appear. A delta of -1 means that the card was involved but left no usable
 * count.
 */
#include "judge/fabric_evidence.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/run_readers.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kCollectiveKey = "nvlink_fault_delta_count";
constexpr const char* kPeerCopyKey = "p2p_nvlink_fault_delta_count";
constexpr const char* kDeadContext = "this step ran on the dead context";

// The collective step reached a card that left no counter behind.
bool collectiveReached(const json& entry) {
  if (hasMeasurement(readGpuResult(entry))) return true;
  const json& failure = objectMember(entry, "failure");
  const std::string kind = stringMember(failure, "kind");
  if (kind == "cuda_error" || kind == "timeout" || kind == "crashed") return true;
  // A driver error counts only with this text in its context; other driver errors leave the entry
  // without evidence.
  return kind == "driver_error" && stringMember(failure, "context").find(kDeadContext) != std::string::npos;
}

std::optional<FabricEvidence> rawRow(const std::string& step, const json& entry) {
  const int32_t card = jsonIntOr(entry, "gpu_index", -1);
  const json& metrics = objectMember(entry, "metrics");
  // The collective counter wins when both are present. If it cannot be read, the peer-copy counter
  // is not tried and the row becomes -1.
  const char* key = hasMember(metrics, kCollectiveKey) ? kCollectiveKey
                    : hasMember(metrics, kPeerCopyKey) ? kPeerCopyKey
                                                       : nullptr;
  if (key != nullptr) {
    double value = 0;
    if (readMetric(metrics, key, value) && std::isfinite(value) && value >= 0) {
      return FabricEvidence{card, value, key == kCollectiveKey};
    }
    return FabricEvidence{card, -1, false};
  }
  // Without a counter, only the collective step can still show that the card was involved.
  if (isStep(step, StepId::nccl) && collectiveReached(entry)) return FabricEvidence{card, -1, false};
  return std::nullopt;
}

}  // namespace

std::vector<FabricEvidence> fabricFaultEvidence(const json& document) {
  std::vector<FabricEvidence> rows;
  for (const json& module : arrayMember(document, "modules")) {
    if (!module.is_object()) continue;
    const std::string step = stringMember(module, "module");
    for (const json& entry : arrayMember(module, "per_gpu")) {
      if (!entry.is_object()) continue;
      const std::optional<FabricEvidence> raw = rawRow(step, entry);
      if (!raw) continue;
      FabricEvidence* kept = nullptr;
      for (FabricEvidence& row : rows) {
        if (row.gpu_index == raw->gpu_index) kept = &row;
      }
      if (kept == nullptr) {
        rows.push_back(*raw);
      } else if (raw->delta >= 0) {
        // The max removes the -1 marker before adding: -1, then 3, then 2 gives 5. A later -1
        // never reaches this line, so it cannot erase a known count.
        kept->delta = std::max(kept->delta, 0.0) + raw->delta;
        kept->from_collective = kept->from_collective || raw->from_collective;
      }
    }
  }
  return rows;
}

}  // namespace xk
