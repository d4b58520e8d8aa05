#include "records/modules_block.h"

#include <cmath>

#include "core/bounded_json.h"
#include "core/json_fields.h"
#include "records/metric_readers.h"

namespace xk {

using nlohmann::json;

namespace {

bool allFinite(const std::vector<double>& values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

json perGpuToJson(const GpuModuleResult& r) {
  json record = json::object();
  record["gpu_index"] = r.gpu_index;
  record["status"] = statusName(r.status);

  json metrics = json::object();
  std::string unmeasured;
  for (const auto& [name, m] : r.metrics) {
    if (!std::isfinite(m.v)) {
      unmeasured += unmeasured.empty() ? name : ", " + name;
      continue;
    }
    metrics[name] = measurementToJson(m);
  }
  record["metrics"] = std::move(metrics);

  std::string evidence = r.evidence;
  if (!unmeasured.empty()) {
    if (!evidence.empty()) evidence += "; ";
    evidence += "could not be measured (not a finite value): " + unmeasured;
  }
  if (!evidence.empty()) record["evidence"] = evidence;

  if (!r.fault_units.empty()) {
    json units = json::array();
    for (const FaultUnit& u : r.fault_units) units.push_back({{"unit", u.unit}, {"errors", u.errors}});
    record["fault_units"] = std::move(units);
  }
  if (!r.mismatches.empty()) {
    json list = json::array();
    for (const MismatchRecord& mm : r.mismatches) {
      json item = {{"index", mm.index},     {"xor", mm.xor_},  {"flipped_to_1", mm.flipped_to_1},
                   {"pattern", mm.pattern}, {"leg", mm.leg},   {"pass", mm.pass}};
      if (std::isfinite(mm.t_s)) item["t_s"] = mm.t_s;
      list.push_back(std::move(item));
    }
    record["mismatches"] = std::move(list);
  }
  if (r.failure) {
    record["failure"] = {{"kind", failureKindName(r.failure->kind)}, {"context", r.failure->context}};
  } else {
    record["failure"] = nullptr;
  }
  return record;
}

Status parseStatus(const json& record) {
  std::string text = jsonString(record, "status").value_or("");
  if (text == "Pass") return Status::Pass;
  if (text == "Warning") return Status::Warning;
  if (text == "Fail") return Status::Fail;
  return Status::Inconclusive;
}

bool isExecutionFailureName(const std::string& kind) {
  return kind == "driver_error" || kind == "cuda_error" || kind == "timeout" || kind == "crashed";
}

}  // namespace

bool isBareMeasurement(const Measurement& m) { return m.plain(); }

bool hasSampleSeries(const Measurement& m) { return m.w.size() >= 2; }

json measurementToJson(const Measurement& m) {
  if (isBareMeasurement(m)) return m.v;
  json o = json::object();
  o["v"] = m.v;
  if (m.n > 0) o["n"] = m.n;
  if (m.sd >= 0 && std::isfinite(m.sd)) o["sd"] = m.sd;
  if (m.thermal != ThermalPhase::none) o["thermal"] = thermalPhaseName(m.thermal);
  if (m.load != LoadPhase::none) o["load"] = loadPhaseName(m.load);
  if (!m.window.empty()) o["window"] = m.window;
  // A series with a value that is not finite is left out whole: its positions carry meaning.
  if (hasSampleSeries(m) && allFinite(m.w)) o["w"] = m.w;
  return o;
}

json moduleResultToJson(const ModuleResult& result) {
  json per_gpu = json::array();
  for (const GpuModuleResult& r : result.per_gpu) per_gpu.push_back(perGpuToJson(r));
  json record = json::object();
  record["module"] = result.module;
  if (!result.stage.empty()) record["stage"] = result.stage;
  record["status"] = statusName(result.status);
  if (result.seconds > 0 && std::isfinite(result.seconds)) record["seconds"] = result.seconds;
  record["per_gpu"] = std::move(per_gpu);
  return record;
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
  r.status = parseStatus(record);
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
  if (failure == nullptr || !isExecutionFailureName(jsonString(*failure, "kind").value_or(""))) return false;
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
