// The stand-in's nvapi lookup function, built into the same library as fake_nvml.cpp. The script's
// "nvapi" member holds {init, enum_status, missing: [ids], gpus: [{bus, bus_status, fail_bit,
// thermal_status, sensors {"9": raw}, microvolts, voltage_status}]}; a GPU answers a thermal request
// whose mask reaches fail_bit with a failure.
#include <cstdint>

#include "hal/telemetry/nvapi_sensors.h"
#include "tests/hal/telemetry/fake_nvml_state.h"

using fake::json;

namespace {

using fake::count;
using fake::g_last_nvapi_mask;
using fake::g_mutex;
using fake::script;

const json& nvapiScript() {
  static const json kEmpty = json::object();
  json& s = script();
  return s.contains("nvapi") ? s["nvapi"] : kEmpty;
}

const json* nvapiGpu(xk::nvapi::GpuHandle handle) {
  const auto index = reinterpret_cast<uintptr_t>(handle);
  const json& n = nvapiScript();
  if (index == 0 || !n.contains("gpus") || index > n["gpus"].size()) return nullptr;
  return &n["gpus"][index - 1];
}

int32_t nvapiInit() {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvapi.init");
  return nvapiScript().value("init", 0);
}
int32_t nvapiUnload() {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvapi.unload");
  return 0;
}
int32_t nvapiEnum(xk::nvapi::GpuHandle* handles, uint32_t* n) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  const json& s = nvapiScript();
  if (int32_t st = s.value("enum_status", 0); st != 0) return st;
  const size_t gpus = s.contains("gpus") ? s["gpus"].size() : 0;
  for (size_t i = 0; i < gpus && i < 64; ++i) handles[i] = reinterpret_cast<xk::nvapi::GpuHandle>(i + 1);
  *n = static_cast<uint32_t>(gpus);
  return 0;
}
int32_t nvapiBusId(xk::nvapi::GpuHandle h, uint32_t* bus) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  const json* g = nvapiGpu(h);
  if (!g || g->value("bus_status", 0) != 0) return -1;
  *bus = g->value("bus", 0u);
  return 0;
}
int32_t nvapiThermals(xk::nvapi::GpuHandle h, xk::nvapi::ThermalRequest* r) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvapi.thermals");
  const json* g = nvapiGpu(h);
  if (!g || r->version != xk::nvapi::kThermalRequestVersion) return -1;
  const uint32_t fail_bit = g->value("fail_bit", 32u);
  if (fail_bit < 32 && (r->mask >> fail_bit) != 0) return -1;
  if (int32_t st = g->value("thermal_status", 0); st != 0) return st;
  g_last_nvapi_mask = r->mask;
  if (g->contains("sensors")) {
    for (const auto& [key, raw] : (*g)["sensors"].items()) r->values[std::stoi(key)] = raw.get<int32_t>();
  }
  return 0;
}
int32_t nvapiVoltage(xk::nvapi::GpuHandle h, xk::nvapi::VoltageRequest* r) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  const json* g = nvapiGpu(h);
  if (!g || r->version != xk::nvapi::kVoltageRequestVersion) return -1;
  if (int32_t st = g->value("voltage_status", 0); st != 0) return st;
  r->microvolts = g->value("microvolts", 0u);
  return 0;
}

}  // namespace

extern "C" void* nvapi_QueryInterface(uint32_t id) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  const json& s = nvapiScript();
  if (s.contains("missing")) {
    for (const auto& m : s["missing"]) {
      if (m.get<uint32_t>() == id) return nullptr;
    }
  }
  switch (id) {
    case xk::nvapi::kInitialize: return reinterpret_cast<void*>(&nvapiInit);
    case xk::nvapi::kUnload: return reinterpret_cast<void*>(&nvapiUnload);
    case xk::nvapi::kEnumPhysicalGpus: return reinterpret_cast<void*>(&nvapiEnum);
    case xk::nvapi::kGpuBusId: return reinterpret_cast<void*>(&nvapiBusId);
    case xk::nvapi::kThermalSensors: return reinterpret_cast<void*>(&nvapiThermals);
    case xk::nvapi::kCoreVoltage: return reinterpret_cast<void*>(&nvapiVoltage);
    default: return nullptr;
  }
}
