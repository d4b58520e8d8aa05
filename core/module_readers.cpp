#include "core/module_readers.h"

#include <algorithm>

#include "core/bounded_json.h"
#include "core/json_fields.h"
#include "core/metric_value.h"

namespace xk {

using nlohmann::json;

std::optional<Status> parseStatus(const std::string& text) {
  if (text == "Pass") return Status::Pass;
  if (text == "Warning") return Status::Warning;
  if (text == "Fail") return Status::Fail;
  if (text == "Inconclusive") return Status::Inconclusive;
  return std::nullopt;
}

bool isExecutionFailureKind(const std::string& kind) {
  return kind == "driver_error" || kind == "cuda_error" || kind == "timeout" || kind == "crashed";
}

std::vector<std::string> unmeasuredMetricNames(const json& record) {
  std::vector<std::string> names;
  const std::string evidence = jsonString(record, "evidence").value_or("");
  const std::string phrase = kUnmeasuredPhrase;
  const std::size_t at = evidence.find(phrase);
  if (at == std::string::npos) return names;
  std::size_t pos = at + phrase.size();
  const std::size_t end = std::min(evidence.find("; ", pos), evidence.size());
  while (pos < end) {
    std::size_t comma = evidence.find(", ", pos);
    if (comma == std::string::npos || comma > end) comma = end;
    if (comma > pos) names.push_back(evidence.substr(pos, comma - pos));
    pos = comma + 2;
  }
  return names;
}

FailureKind parseFailureKind(const std::string& name) {
  static constexpr FailureKind kNamed[] = {FailureKind::unsupported, FailureKind::permission_denied,
                                           FailureKind::driver_error, FailureKind::cuda_error,
                                           FailureKind::timeout,      FailureKind::crashed};
  for (FailureKind kind : kNamed)
    if (name == failureKindName(kind)) return kind;
  return FailureKind::inconclusive;
}

GpuModuleResult readGpuStatusAndKind(const json& record) {
  GpuModuleResult r;
  if (!record.is_object()) return r;
  r.status = parseStatus(jsonString(record, "status").value_or("")).value_or(Status::Inconclusive);
  if (const json* failure = jsonMember(record, "failure"); failure != nullptr && failure->is_object()) {
    r.failure = Error{parseFailureKind(jsonString(*failure, "kind").value_or("")), ""};
  }
  return r;
}

std::vector<GpuModuleResult> readGpuStatuses(const json& per_gpu) {
  std::vector<GpuModuleResult> list;
  if (!per_gpu.is_array()) return list;
  for (const json& e : per_gpu) list.push_back(readGpuStatusAndKind(e));
  return list;
}

GpuModuleResult readGpuResult(const json& record) {
  GpuModuleResult r = readGpuStatusAndKind(record);
  if (!record.is_object()) return r;
  r.gpu_index = jsonIntOr(record, "gpu_index", -1);
  if (r.failure) r.failure->context = jsonString(*jsonMember(record, "failure"), "context").value_or("");
  if (const json* metrics = jsonMember(record, "metrics"); metrics != nullptr && metrics->is_object()) {
    for (const auto& [name, value] : metrics->items()) {
      double v = 0;
      if (readMetricValue(value, v)) r.metrics[name] = Measurement(v);
    }
  }
  return r;
}

ModuleResult readModuleResult(const json& record) {
  ModuleResult m;
  m.module = jsonString(record, "module").value_or("");
  m.stage = jsonString(record, "stage").value_or("");
  if (const json* per_gpu = jsonMember(record, "per_gpu"); per_gpu != nullptr && per_gpu->is_array()) {
    for (const json& e : *per_gpu) m.per_gpu.push_back(readGpuResult(e));
  }
  m.status = worstStatus(m.per_gpu);
  return m;
}

bool entryLacksMeasurement(const json& record) {
  if (!record.is_object() || jsonString(record, "status").value_or("") != "Fail") return false;
  const json* failure = jsonMember(record, "failure");
  if (failure == nullptr || !isExecutionFailureKind(jsonString(*failure, "kind").value_or(""))) return false;
  const json* metrics = jsonMember(record, "metrics");
  return metrics == nullptr || !metrics->is_object() || metrics->empty();
}

std::vector<ModuleResult> readModuleArray(const json& modules) {
  std::vector<ModuleResult> list;
  if (!modules.is_array()) return list;
  for (const json& element : modules) {
    if (!element.is_object()) continue;
    ModuleResult m = readModuleResult(element);
    if (const json* per_gpu = jsonMember(element, "per_gpu"); per_gpu != nullptr && per_gpu->is_array()) {
      for (std::size_t i = 0; i < per_gpu->size() && i < m.per_gpu.size(); ++i) {
        if (entryLacksMeasurement((*per_gpu)[i])) m.per_gpu[i].status = Status::Inconclusive;
      }
    }
    m.status = worstStatus(m.per_gpu);
    list.push_back(std::move(m));
  }
  return list;
}

std::vector<ModuleResult> readModuleResults(const std::vector<std::string>& documents) {
  std::vector<ModuleResult> joined;
  for (const std::string& text : documents) {
    json doc = parseJsonBounded(text);
    const json* modules = jsonMember(doc, "modules");
    if (modules == nullptr || !modules->is_array()) continue;
    for (const json& element : *modules) {
      if (!element.is_object()) continue;
      ModuleResult m = readModuleResult(element);
      ModuleResult* existing = nullptr;
      for (ModuleResult& j : joined) {
        if (j.module == m.module) {
          existing = &j;
          break;
        }
      }
      if (existing != nullptr) {
        existing->per_gpu.insert(existing->per_gpu.end(), m.per_gpu.begin(), m.per_gpu.end());
      } else {
        joined.push_back(std::move(m));
      }
    }
  }
  for (ModuleResult& m : joined) m.status = worstStatus(m.per_gpu);
  return joined;
}

}  // namespace xk
