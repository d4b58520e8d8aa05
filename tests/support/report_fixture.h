// Card results built from metric names and values, and the text a console report prints for them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk::test {

using MetricValues = std::map<std::string, double>;

inline GpuModuleResult cardResult(int32_t index, const MetricValues& metrics, std::string evidence = "",
                                  std::optional<std::string> error = std::nullopt, Status status = Status::Pass) {
  GpuModuleResult g;
  g.gpu_index = index;
  g.status = status;
  for (const auto& [name, value] : metrics) g.metrics[name] = Measurement(value);
  g.evidence = std::move(evidence);
  if (error) g.failure = Error{FailureKind::cuda_error, *error};
  return g;
}

inline ModuleResult stepResult(const std::string& step, std::vector<GpuModuleResult> cards) {
  ModuleResult r;
  r.module = step;
  r.per_gpu = std::move(cards);
  r.status = worstStatus(r.per_gpu);
  return r;
}

// Cards 0, 1, ... named by `models`, of the vendor.
inline Inventory namedCards(const std::vector<std::string>& models, Vendor vendor = Vendor::NVIDIA) {
  Inventory inventory;
  for (size_t i = 0; i < models.size(); ++i) {
    GpuInfo card;
    card.ctx.index = static_cast<int32_t>(i);
    card.ctx.props.model = models[i];
    card.ctx.props.vendor = vendor;
    inventory.gpus.push_back(card);
  }
  return inventory;
}

// What the report prints for the result.
template <typename Report>
std::string printed(Report report, const ModuleResult& result, const Inventory& inventory) {
  testing::internal::CaptureStdout();
  report(result, inventory);
  return testing::internal::GetCapturedStdout();
}

}  // namespace xk::test
