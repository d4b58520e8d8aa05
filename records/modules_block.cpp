#include "records/modules_block.h"

#include <cmath>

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
    evidence += kUnmeasuredPhrase + unmeasured;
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

}  // namespace xk
