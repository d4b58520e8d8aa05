// A stand-in for the NVIDIA management library (fake_nvapi.cpp adds the nvapi lookup) that serves
// scripted answers, so the real loader and backend run without a driver.
//
// The script is JSON, given through xkFakeNvmlScript (merged into the current one) or, at first
// use, read from the file named by XK_FAKE_NVML_SCRIPT. Cards are an object keyed by index, so a
// test can patch one member of one card. Every entry point counts its calls (xkFakeNvmlCalls).
// A card member "status" maps entry point names to a status forced for that card; a query whose
// data the script leaves out answers 3 (not supported).
//
// Compiled once with the entry points of every variant, older names included, and linked three
// ways (fake_nvml.cmake): the full library; an older one exporting the older names of the five
// renamed entry points and no serial query; one lacking a core entry point.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "hal/telemetry/nvml_api.h"
#include "tests/hal/telemetry/fake_nvml_state.h"

using nlohmann::json;
namespace nv = xk::nvml;

namespace {

using fake::count;
using fake::g_calls;
using fake::g_last_nvapi_mask;
using fake::g_mutex;
using fake::script;

size_t cardCount() {
  json& s = script();
  if (s.contains("count")) return s["count"].get<size_t>();
  return s.contains("cards") ? s["cards"].size() : 0;
}

json* cardOf(nv::Device device) {
  const auto index = reinterpret_cast<uintptr_t>(device);
  if (index == 0) return nullptr;
  json& s = script();
  const std::string key = std::to_string(index - 1);
  if (!s.contains("cards") || !s["cards"].contains(key)) return nullptr;
  return &s["cards"][key];
}

// The status an entry point answers before looking at data: a forced one, or 0.
nv::Return forced(const json& card, const char* name) {
  if (card.contains("status") && card["status"].contains(name)) return card["status"][name].get<int>();
  return nv::kSuccess;
}

// Counts the call, finds the card and applies a forced status. Returns non-zero to answer at once.
#define ENTER(name, device)                                     \
  std::lock_guard<std::recursive_mutex> hold(g_mutex);          \
  count(name);                                                  \
  json* card = cardOf(device);                                  \
  if (card == nullptr) return 2; /* invalid argument */         \
  if (nv::Return f = forced(*card, name); f != nv::kSuccess) return f

nv::Return text(const json& card, const char* key, char* out, uint32_t size) {
  if (!card.contains(key)) return nv::kNotSupported;
  const std::string value = card[key].get<std::string>();
  if (value.size() + 1 > size) return nv::kInsufficientSize;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return nv::kSuccess;
}

template <typename T>
nv::Return number(const json& card, const char* key, T* out) {
  if (!card.contains(key)) return nv::kNotSupported;
  *out = card[key].get<T>();
  return nv::kSuccess;
}

// A member holding an object keyed by a number, for example "clocks": {"0": 1800}.
template <typename T>
nv::Return keyed(const json& card, const char* key, const std::string& sub, T* out) {
  if (!card.contains(key) || !card[key].contains(sub)) return nv::kNotSupported;
  *out = card[key][sub].get<T>();
  return nv::kSuccess;
}

nv::Return fillPci(const json& pci, nv::PciInfo* out) {
  std::memset(out, 0, sizeof *out);
  const std::string bus_id = pci.value("bus_id", "");
  std::memcpy(out->bus_id, bus_id.data(), std::min(bus_id.size(), sizeof out->bus_id - 1));
  std::memcpy(out->bus_id_legacy, bus_id.data(), std::min(bus_id.size(), sizeof out->bus_id_legacy - 1));
  out->bus = pci.value("bus", 0u);
  out->pci_device_id = pci.value("device_id", 0u);
  out->pci_subsystem_id = pci.value("subsystem_id", 0u);
  return nv::kSuccess;
}

nv::Return processes(const char* name, nv::Device device, uint32_t* count_io, nv::ProcessInfo* infos) {
  ENTER(name, device);
  const char* key = std::strstr(name, "Compute") ? "compute_processes" : "graphics_processes";
  if (!card->contains(key)) return nv::kNotSupported;
  const json& list = (*card)[key];
  if (infos == nullptr || *count_io < list.size()) {
    *count_io = static_cast<uint32_t>(list.size());
    return list.empty() && infos == nullptr ? nv::kSuccess : nv::kInsufficientSize;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    infos[i].pid = list[i][0].get<uint32_t>();
    infos[i].used_gpu_memory = list[i][1].get<uint64_t>();
  }
  *count_io = static_cast<uint32_t>(list.size());
  return nv::kSuccess;
}

}  // namespace

extern "C" {

// Test controls.
void xkFakeNvmlScript(const char* json_text) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  script().merge_patch(json::parse(json_text));
}
long xkFakeNvmlCalls(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  return g_calls[name];
}
uint32_t xkFakeNvapiLastMask() { return g_last_nvapi_mask; }

// Library and system.
nv::Return nvmlInit_v2() {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlInit_v2");
  return script().value("init", 0);
}
nv::Return nvmlShutdown() {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlShutdown");
  return nv::kSuccess;
}
const char* nvmlErrorString(nv::Return status) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  if (!script().value("error_strings", true)) return nullptr;
  switch (status) {
    case 3: return "Not Supported";
    case 4: return "Insufficient Permissions";
    case 9: return "Driver Not Loaded";
    default: return "Unknown Error";
  }
}
nv::Return nvmlSystemGetDriverVersion(char* out, uint32_t size) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  return text(script(), "driver_version", out, size);
}
nv::Return nvmlSystemGetNVMLVersion(char* out, uint32_t size) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  return text(script(), "nvml_version", out, size);
}
nv::Return nvmlDeviceGetCount_v2(uint32_t* count_out) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlDeviceGetCount_v2");
  if (nv::Return s = script().value("count_status", 0); s != 0) return s;
  *count_out = static_cast<uint32_t>(cardCount());
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetHandleByIndex_v2(uint32_t index, nv::Device* device) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlDeviceGetHandleByIndex_v2");
  const json& s = script();
  const std::string key = std::to_string(index);
  if (!s.contains("cards") || !s["cards"].contains(key)) return 2;
  if (nv::Return st = s["cards"][key].value("handle_status", 0); st != 0) return st;
  *device = reinterpret_cast<nv::Device>(static_cast<uintptr_t>(index) + 1);
  return nv::kSuccess;
}

// Identity.
nv::Return nvmlDeviceGetName(nv::Device d, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetName", d);
  return text(*card, "name", out, size);
}
nv::Return nvmlDeviceGetSerial(nv::Device d, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetSerial", d);
  return text(*card, "serial", out, size);
}
nv::Return nvmlDeviceGetUUID(nv::Device d, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetUUID", d);
  return text(*card, "uuid", out, size);
}
nv::Return nvmlDeviceGetVbiosVersion(nv::Device d, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetVbiosVersion", d);
  return text(*card, "vbios", out, size);
}
nv::Return nvmlDeviceGetBoardPartNumber(nv::Device d, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetBoardPartNumber", d);
  return text(*card, "part_number", out, size);
}
nv::Return nvmlDeviceGetInforomVersion(nv::Device d, int32_t object, char* out, uint32_t size) {
  ENTER("nvmlDeviceGetInforomVersion", d);
  return object == 0 ? text(*card, "inforom", out, size) : nv::kNotSupported;
}
nv::Return nvmlDeviceGetPciInfo_v3(nv::Device d, nv::PciInfo* pci) {
  ENTER("nvmlDeviceGetPciInfo_v3", d);
  return card->contains("pci") ? fillPci((*card)["pci"], pci) : nv::kNotSupported;
}
nv::Return nvmlDeviceGetArchitecture(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetArchitecture", d);
  return number(*card, "arch", v);
}
nv::Return nvmlDeviceGetBrand(nv::Device d, int32_t* v) {
  ENTER("nvmlDeviceGetBrand", d);
  return number(*card, "brand", v);
}
nv::Return nvmlDeviceGetBAR1MemoryInfo(nv::Device d, nv::Bar1Memory* m) {
  ENTER("nvmlDeviceGetBAR1MemoryInfo", d);
  if (!card->contains("bar1")) return nv::kNotSupported;
  m->total = (*card)["bar1"].get<uint64_t>();
  m->free = m->used = 0;
  return nv::kSuccess;
}
static nv::Return driverModel(nv::Device d, int32_t* current, int32_t* pending) {
  ENTER("driverModel", d);
  if (!card->contains("driver_model")) return nv::kNotSupported;
  *current = (*card)["driver_model"][0].get<int32_t>();
  *pending = (*card)["driver_model"][1].get<int32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetDriverModel(nv::Device d, int32_t* c, int32_t* p) { return driverModel(d, c, p); }
nv::Return nvmlDeviceGetDriverModel_v2(nv::Device d, int32_t* c, int32_t* p) { return driverModel(d, c, p); }
nv::Return nvmlDeviceGetDisplayActive(nv::Device d, int32_t* v) {
  ENTER("nvmlDeviceGetDisplayActive", d);
  return number(*card, "display_active", v);
}
nv::Return nvmlDeviceGetMemoryInfo(nv::Device d, nv::MemoryAmounts* m) {
  ENTER("nvmlDeviceGetMemoryInfo", d);
  if (!card->contains("memory")) return nv::kNotSupported;
  m->total = (*card)["memory"][0].get<uint64_t>();
  m->free = (*card)["memory"][1].get<uint64_t>();
  m->used = m->total - m->free;
  return nv::kSuccess;
}

// Sensors and limits.
nv::Return nvmlDeviceGetTemperatureV(nv::Device d, nv::TemperatureRequest* t) {
  ENTER("nvmlDeviceGetTemperatureV", d);
  if (t->version != nv::kTemperatureRequestVersion || t->sensor != 0) return 2;
  return number(*card, "temperature", &t->temperature);
}
nv::Return nvmlDeviceGetPowerUsage(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetPowerUsage", d);
  return number(*card, "power_mw", v);
}
nv::Return nvmlDeviceGetEnforcedPowerLimit(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetEnforcedPowerLimit", d);
  return number(*card, "enforced_mw", v);
}
nv::Return nvmlDeviceGetPowerManagementDefaultLimit(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetPowerManagementDefaultLimit", d);
  return number(*card, "default_mw", v);
}
nv::Return nvmlDeviceGetPowerManagementLimitConstraints(nv::Device d, uint32_t* lo, uint32_t* hi) {
  ENTER("nvmlDeviceGetPowerManagementLimitConstraints", d);
  if (!card->contains("constraints_mw")) return nv::kNotSupported;
  *lo = (*card)["constraints_mw"][0].get<uint32_t>();
  *hi = (*card)["constraints_mw"][1].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetClockInfo(nv::Device d, int32_t type, uint32_t* v) {
  ENTER("nvmlDeviceGetClockInfo", d);
  return keyed(*card, "clocks", std::to_string(type), v);
}
nv::Return nvmlDeviceGetMaxClockInfo(nv::Device d, int32_t type, uint32_t* v) {
  ENTER("nvmlDeviceGetMaxClockInfo", d);
  return keyed(*card, "max_clocks", std::to_string(type), v);
}
nv::Return nvmlDeviceGetSupportedMemoryClocks(nv::Device d, uint32_t* count_io, uint32_t* mhz) {
  ENTER("nvmlDeviceGetSupportedMemoryClocks", d);
  if (!card->contains("memory_clocks")) return nv::kNotSupported;
  const json& list = (*card)["memory_clocks"];
  if (mhz == nullptr || *count_io < list.size()) {
    *count_io = static_cast<uint32_t>(list.size());
    return nv::kInsufficientSize;
  }
  for (size_t i = 0; i < list.size(); ++i) mhz[i] = list[i].get<uint32_t>();
  *count_io = static_cast<uint32_t>(list.size());
  return nv::kSuccess;
}
nv::Return nvmlDeviceSetMemoryLockedClocks(nv::Device d, uint32_t lo, uint32_t hi) {
  ENTER("nvmlDeviceSetMemoryLockedClocks", d);
  (*card)["locked_memory_clock"] = json::array({lo, hi});
  return nv::kSuccess;
}
nv::Return nvmlDeviceResetMemoryLockedClocks(nv::Device d) {
  ENTER("nvmlDeviceResetMemoryLockedClocks", d);
  card->erase("locked_memory_clock");
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetUtilizationRates(nv::Device d, nv::Utilization* u) {
  ENTER("nvmlDeviceGetUtilizationRates", d);
  if (!card->contains("utilization")) return nv::kNotSupported;
  u->gpu = (*card)["utilization"][0].get<uint32_t>();
  u->memory = (*card)["utilization"][1].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetEncoderUtilization(nv::Device d, uint32_t* pct, uint32_t* period) {
  ENTER("nvmlDeviceGetEncoderUtilization", d);
  *period = 1000;
  return number(*card, "encoder", pct);
}
nv::Return nvmlDeviceGetDecoderUtilization(nv::Device d, uint32_t* pct, uint32_t* period) {
  ENTER("nvmlDeviceGetDecoderUtilization", d);
  *period = 1000;
  return number(*card, "decoder", pct);
}
static nv::Return currentReasons(nv::Device d, uint64_t* v) {
  ENTER("currentReasons", d);
  return number(*card, "reasons", v);
}
static nv::Return supportedReasons(nv::Device d, uint64_t* v) {
  ENTER("supportedReasons", d);
  return number(*card, "supported_reasons", v);
}
nv::Return nvmlDeviceGetCurrentClocksThrottleReasons(nv::Device d, uint64_t* v) { return currentReasons(d, v); }
nv::Return nvmlDeviceGetSupportedClocksThrottleReasons(nv::Device d, uint64_t* v) { return supportedReasons(d, v); }
nv::Return nvmlDeviceGetCurrentClocksEventReasons(nv::Device d, uint64_t* v) { return currentReasons(d, v); }
nv::Return nvmlDeviceGetSupportedClocksEventReasons(nv::Device d, uint64_t* v) { return supportedReasons(d, v); }
nv::Return nvmlDeviceGetViolationStatus(nv::Device d, int32_t policy, nv::ViolationTime* t) {
  ENTER("nvmlDeviceGetViolationStatus", d);
  const std::string key = std::to_string(policy);
  if (!card->contains("violation") || !(*card)["violation"].contains(key)) return nv::kNotSupported;
  t->reference_time = (*card)["violation"][key][0].get<uint64_t>();
  t->violation_time = (*card)["violation"][key][1].get<uint64_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetComputeMode(nv::Device d, int32_t* v) {
  ENTER("nvmlDeviceGetComputeMode", d);
  return number(*card, "compute_mode", v);
}
nv::Return nvmlDeviceGetPersistenceMode(nv::Device d, int32_t* v) {
  ENTER("nvmlDeviceGetPersistenceMode", d);
  return number(*card, "persistence", v);
}
nv::Return nvmlDeviceGetMigMode(nv::Device d, uint32_t* c, uint32_t* p) {
  ENTER("nvmlDeviceGetMigMode", d);
  if (!card->contains("mig")) return nv::kNotSupported;
  *c = (*card)["mig"][0].get<uint32_t>();
  *p = (*card)["mig"][1].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetComputeRunningProcesses_v2(nv::Device d, uint32_t* n, nv::ProcessInfo* p) {
  return processes("ComputeRunningProcesses", d, n, p);
}
nv::Return nvmlDeviceGetGraphicsRunningProcesses_v2(nv::Device d, uint32_t* n, nv::ProcessInfo* p) {
  return processes("GraphicsRunningProcesses", d, n, p);
}
nv::Return nvmlDeviceGetComputeRunningProcesses_v3(nv::Device d, uint32_t* n, nv::ProcessInfo* p) {
  return processes("ComputeRunningProcesses", d, n, p);
}
nv::Return nvmlDeviceGetGraphicsRunningProcesses_v3(nv::Device d, uint32_t* n, nv::ProcessInfo* p) {
  return processes("GraphicsRunningProcesses", d, n, p);
}

// Reliability.
nv::Return nvmlDeviceGetTotalEccErrors(nv::Device d, int32_t type, int32_t counter, uint64_t* v) {
  ENTER("nvmlDeviceGetTotalEccErrors", d);
  const std::string key = std::to_string(type) + ":" + std::to_string(counter);
  if (card->contains("ecc_status") && (*card)["ecc_status"].contains(key)) return (*card)["ecc_status"][key].get<int>();
  return keyed(*card, "ecc", key, v);
}
nv::Return nvmlDeviceGetEccMode(nv::Device d, int32_t* c, int32_t* p) {
  ENTER("nvmlDeviceGetEccMode", d);
  if (!card->contains("ecc_mode")) return nv::kNotSupported;
  *c = (*card)["ecc_mode"][0].get<int32_t>();
  *p = (*card)["ecc_mode"][1].get<int32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetNumFans(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetNumFans", d);
  if (!card->contains("fan_rpm")) return nv::kNotSupported;
  *v = static_cast<uint32_t>((*card)["fan_rpm"].size());
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetFanSpeed(nv::Device d, uint32_t* v) {
  ENTER("nvmlDeviceGetFanSpeed", d);
  return number(*card, "fan_percent", v);
}
nv::Return nvmlDeviceGetFanSpeedRPM(nv::Device d, nv::FanSpeedRequest* f) {
  ENTER("nvmlDeviceGetFanSpeedRPM", d);
  if (f->version != nv::kFanSpeedRequestVersion) return 2;
  if (!card->contains("fan_rpm") || f->fan >= (*card)["fan_rpm"].size()) return nv::kNotSupported;
  f->speed = (*card)["fan_rpm"][f->fan].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetTemperatureThreshold(nv::Device d, int32_t type, uint32_t* v) {
  ENTER("nvmlDeviceGetTemperatureThreshold", d);
  return keyed(*card, "thresholds", std::to_string(type), v);
}
nv::Return nvmlDeviceGetRemappedRows(nv::Device d, uint32_t* c, uint32_t* u, uint32_t* p, uint32_t* f) {
  ENTER("nvmlDeviceGetRemappedRows", d);
  if (!card->contains("remapped")) return nv::kNotSupported;
  const json& r = (*card)["remapped"];
  *c = r[0].get<uint32_t>(), *u = r[1].get<uint32_t>(), *p = r[2].get<uint32_t>(), *f = r[3].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetRowRemapperHistogram(nv::Device d, nv::RowRemapperHistogram* h) {
  ENTER("nvmlDeviceGetRowRemapperHistogram", d);
  if (!card->contains("histogram")) return nv::kNotSupported;
  const json& r = (*card)["histogram"];
  *h = {r[0].get<uint32_t>(), r[1].get<uint32_t>(), r[2].get<uint32_t>(), r[3].get<uint32_t>(), r[4].get<uint32_t>()};
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetSramEccErrorStatus(nv::Device d, nv::SramEccStatus* s) {
  ENTER("nvmlDeviceGetSramEccErrorStatus", d);
  if (s->version != nv::kSramEccStatusVersion) return 2;
  if (!card->contains("sram")) return nv::kNotSupported;
  const json& r = (*card)["sram"];  // volatile parity, volatile sec-ded, aggregate parity, aggregate sec-ded, threshold
  s->volatile_uncorrectable_parity = r[0].get<uint64_t>();
  s->volatile_uncorrectable_sec_ded = r[1].get<uint64_t>();
  s->aggregate_uncorrectable_parity = r[2].get<uint64_t>();
  s->aggregate_uncorrectable_sec_ded = r[3].get<uint64_t>();
  s->threshold_exceeded = r[4].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetRetiredPages(nv::Device d, int32_t cause, uint32_t* count_io, uint64_t*) {
  ENTER("nvmlDeviceGetRetiredPages", d);
  uint32_t pages = 0;
  if (nv::Return s = keyed(*card, "retired", std::to_string(cause), &pages); s != nv::kSuccess) return s;
  if (pages > *count_io) return nv::kInsufficientSize;
  *count_io = pages;
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetRetiredPagesPendingStatus(nv::Device d, int32_t* v) {
  ENTER("nvmlDeviceGetRetiredPagesPendingStatus", d);
  return number(*card, "retired_pending", v);
}
nv::Return nvmlDeviceGetRepairStatus(nv::Device d, nv::RepairStatusRequest* r) {
  ENTER("nvmlDeviceGetRepairStatus", d);
  if (r->version != nv::kRepairStatusVersion) return 2;
  if (!card->contains("repair")) return nv::kNotSupported;
  r->channel_repair_pending = (*card)["repair"][0].get<uint32_t>();
  r->tpc_repair_pending = (*card)["repair"][1].get<uint32_t>();
  return nv::kSuccess;
}

// Events: one set holds the card that registered last; its queue is the card's "events".
nv::Return nvmlEventSetCreate(nv::EventSet* set) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlEventSetCreate");
  if (nv::Return s = script().value("event_set_status", 0); s != 0) return s;
  *set = new nv::Device(nullptr);
  return nv::kSuccess;
}
nv::Return nvmlDeviceRegisterEvents(nv::Device d, uint64_t types, nv::EventSet set) {
  ENTER("nvmlDeviceRegisterEvents", d);
  if (types != nv::kEventXidCritical) return 2;
  *static_cast<nv::Device*>(set) = d;
  return nv::kSuccess;
}
nv::Return nvmlEventSetWait_v2(nv::EventSet set, nv::EventData* data, uint32_t) {
  nv::Device d = *static_cast<nv::Device*>(set);
  ENTER("nvmlEventSetWait_v2", d);
  if (!card->contains("events") || (*card)["events"].empty()) return nv::kTimeout;
  json& events = (*card)["events"];
  data->device = d;
  data->event_type = events[0][0].get<uint64_t>();
  data->event_data = events[0][1].get<uint64_t>();
  events.erase(0);
  return nv::kSuccess;
}
nv::Return nvmlEventSetFree(nv::EventSet set) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  count("nvmlEventSetFree");
  delete static_cast<nv::Device*>(set);
  return nv::kSuccess;
}

// NVLink: "nvlink" is a list of links {state, version, counters {"0": n...}, remote_bus, remote_type}.
static const json* linkOf(const json& card, uint32_t link) {
  if (!card.contains("nvlink") || link >= card["nvlink"].size()) return nullptr;
  return &card["nvlink"][link];
}
nv::Return nvmlDeviceGetNvLinkState(nv::Device d, uint32_t link, int32_t* v) {
  ENTER("nvmlDeviceGetNvLinkState", d);
  const json* l = linkOf(*card, link);
  return l ? number(*l, "state", v) : 2;
}
nv::Return nvmlDeviceGetNvLinkVersion(nv::Device d, uint32_t link, uint32_t* v) {
  ENTER("nvmlDeviceGetNvLinkVersion", d);
  const json* l = linkOf(*card, link);
  return l ? number(*l, "version", v) : 2;
}
nv::Return nvmlDeviceGetNvLinkErrorCounter(nv::Device d, uint32_t link, int32_t counter, uint64_t* v) {
  ENTER("nvmlDeviceGetNvLinkErrorCounter", d);
  const json* l = linkOf(*card, link);
  return l ? keyed(*l, "counters", std::to_string(counter), v) : 2;
}
nv::Return nvmlDeviceGetNvLinkRemotePciInfo_v2(nv::Device d, uint32_t link, nv::PciInfo* pci) {
  ENTER("nvmlDeviceGetNvLinkRemotePciInfo_v2", d);
  const json* l = linkOf(*card, link);
  if (!l || !l->contains("remote_bus")) return nv::kNotSupported;
  return fillPci(json{{"bus_id", (*l)["remote_bus"]}}, pci);
}
nv::Return nvmlDeviceGetNvLinkRemoteDeviceType(nv::Device d, uint32_t link, int32_t* v) {
  ENTER("nvmlDeviceGetNvLinkRemoteDeviceType", d);
  const json* l = linkOf(*card, link);
  return l ? number(*l, "remote_type", v) : 2;
}

// PCIe: "pcie" is [current generation, current width, max generation, max width].
static nv::Return pcieValue(nv::Device d, const char* name, size_t index, uint32_t* v) {
  ENTER(name, d);
  if (!card->contains("pcie")) return nv::kNotSupported;
  *v = (*card)["pcie"][index].get<uint32_t>();
  return nv::kSuccess;
}
nv::Return nvmlDeviceGetCurrPcieLinkGeneration(nv::Device d, uint32_t* v) {
  return pcieValue(d, "nvmlDeviceGetCurrPcieLinkGeneration", 0, v);
}
nv::Return nvmlDeviceGetCurrPcieLinkWidth(nv::Device d, uint32_t* v) {
  return pcieValue(d, "nvmlDeviceGetCurrPcieLinkWidth", 1, v);
}
nv::Return nvmlDeviceGetMaxPcieLinkGeneration(nv::Device d, uint32_t* v) {
  return pcieValue(d, "nvmlDeviceGetMaxPcieLinkGeneration", 2, v);
}
nv::Return nvmlDeviceGetMaxPcieLinkWidth(nv::Device d, uint32_t* v) {
  return pcieValue(d, "nvmlDeviceGetMaxPcieLinkWidth", 3, v);
}

// Fields: "fields" maps "id" or "id:scope" to [status, value type, value, timestamp]; a field the
// script leaves out answers status 3.
nv::Return nvmlDeviceGetFieldValues(nv::Device d, int32_t n, nv::FieldValue* values) {
  ENTER("nvmlDeviceGetFieldValues", d);
  for (int32_t i = 0; i < n; ++i) {
    nv::FieldValue& f = values[i];
    const std::string id = std::to_string(f.field_id);
    const std::string scoped = id + ":" + std::to_string(f.scope_id);
    const json* entry = nullptr;
    if (card->contains("fields")) {
      const json& fields = (*card)["fields"];
      if (fields.contains(scoped)) entry = &fields[scoped];
      else if (fields.contains(id)) entry = &fields[id];
    }
    if (entry == nullptr) {
      f.status = nv::kNotSupported;
      continue;
    }
    f.status = (*entry)[0].get<int>();
    f.value_type = (*entry)[1].get<int>();
    f.timestamp = entry->size() > 3 ? (*entry)[3].get<int64_t>() : 1;
    const json& v = (*entry)[2];
    switch (f.value_type) {
      case nv::kDouble: f.value.d = v.get<double>(); break;
      case nv::kSigned64: f.value.s64 = v.get<int64_t>(); break;
      case nv::kSigned32: f.value.s32 = v.get<int32_t>(); break;
      case nv::kUnsigned32: f.value.u32 = v.get<uint32_t>(); break;
      case nv::kUnsigned16: f.value.u16 = v.get<uint16_t>(); break;
      default: f.value.u64 = v.get<uint64_t>(); break;
    }
  }
  return nv::kSuccess;
}

}  // extern "C"
