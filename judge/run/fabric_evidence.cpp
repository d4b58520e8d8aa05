#include "judge/run/fabric_evidence.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"
#include "modules/module_queries.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kDeadContext = "this step ran on the dead context";

// The collective step reached a card that left no counter behind.
bool collectiveReached(const EntryView& entry) {
  if (entry.measured()) return true;
  if (!entry.failure) return false;
  const FailureKind kind = entry.failure->kind;
  if (kind == FailureKind::cuda_error || kind == FailureKind::timeout || kind == FailureKind::crashed) return true;
  return kind == FailureKind::driver_error && entry.failure->context.find(kDeadContext) != std::string::npos;
}

std::optional<FabricEvidence> rawRow(const StepView& step, const EntryView& entry) {
  const int32_t card = entry.gpu_index.value_or(-1);
  const metric::Id key = entry.metrics.has(metric::nvlink_fault_delta_count) ? metric::nvlink_fault_delta_count
                                                                            : metric::p2p_nvlink_fault_delta_count;
  if (entry.metrics.has(key)) {
    const std::optional<double> value = entry.metrics.finite(key);
    if (value && *value >= 0) return FabricEvidence{card, *value, key == metric::nvlink_fault_delta_count};
    return FabricEvidence{card, -1, false};
  }
  if (step.id == StepId::nccl && collectiveReached(entry)) return FabricEvidence{card, -1, false};
  return std::nullopt;
}

}  // namespace

std::vector<FabricEvidence> fabricFaultEvidence(const RunView& run) {
  std::vector<FabricEvidence> rows;
  for (const StepView& step : run.steps) {
    if (!step.is_object) continue;
    for (const EntryView& entry : step.entries) {
      if (!entry.is_object) continue;
      const std::optional<FabricEvidence> raw = rawRow(step, entry);
      if (!raw) continue;
      FabricEvidence* kept = nullptr;
      for (FabricEvidence& row : rows) {
        if (row.gpu_index == raw->gpu_index) kept = &row;
      }
      if (kept == nullptr) {
        rows.push_back(*raw);
      } else if (raw->delta >= 0) {
        kept->delta = std::max(kept->delta, 0.0) + raw->delta;
        kept->from_collective = kept->from_collective || raw->from_collective;
      }
    }
  }
  return rows;
}

std::vector<FabricEvidence> fabricFaultEvidence(const json& document) {
  return fabricFaultEvidence(readRunView(document));
}

}  // namespace xk
