// A stand-in for the AMD system-management library that serves scripted answers, so the real loader
// and backend run without a driver.
//
// The script is JSON, given through xkFakeAmdSmiScript (merged into the current one) or, at first
// use, read from the file named by XK_FAKE_AMDSMI_SCRIPT. "sockets" lists, per socket, the card
// indices of its processors; cards are an object keyed by index, so a test can patch one member of
// one card. Every entry point counts its calls (xkFakeAmdSmiCalls). A member "status" (top level for
// the enumeration calls, per card for the card queries) maps entry point names to a status forced
// for that call; a query whose data the script leaves out answers 2 (not supported).
//
// Compiled once and linked three ways (fake_amd_smi.cmake): the full library; one exporting only the
// four required entry points; one lacking the initialisation entry point.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "hal/telemetry/amd_smi_api.h"

using nlohmann::json;
namespace as = xk::amdsmi;

namespace {

std::recursive_mutex g_mutex;
json g_script = json::object();
bool g_loaded_from_env = false;
std::map<std::string, long> g_calls;

json& script() {
  if (!g_loaded_from_env) {
    g_loaded_from_env = true;
    if (const char* path = std::getenv("XK_FAKE_AMDSMI_SCRIPT")) {
      std::ifstream in(path);
      json loaded = json::parse(in, nullptr, false);
      if (loaded.is_object()) g_script.merge_patch(loaded);
    }
  }
  return g_script;
}

constexpr uintptr_t kSocketBase = 0x1000;

as::Status forced(const json& scope, const char* name) {
  if (scope.contains("status") && scope["status"].contains(name)) return scope["status"][name].get<int>();
  return as::kSuccess;
}

json* cardOf(as::Handle handle) {
  const auto index = reinterpret_cast<uintptr_t>(handle);
  if (index == 0 || index >= kSocketBase) return nullptr;
  json& s = script();
  const std::string key = std::to_string(index - 1);
  if (!s.contains("cards") || !s["cards"].contains(key)) return nullptr;
  return &s["cards"][key];
}

#define ENTER(name, handle)                               \
  std::lock_guard<std::recursive_mutex> hold(g_mutex);    \
  ++g_calls[name];                                        \
  json* card = cardOf(handle);                            \
  if (card == nullptr) return 1; /* invalid argument */   \
  if (as::Status f = forced(*card, name); f != as::kSuccess) return f

#define REQUIRE(key) \
  if (!card->contains(key)) return as::kNotSupported; \
  const json& data = (*card)[key]

template <size_t N>
void copyText(char (&out)[N], const json& data, const char* key) {
  const std::string value = data.value(key, std::string());
  std::strncpy(out, value.c_str(), N);  // a text of N bytes is written without its NUL, as the library may
}

}  // namespace

extern "C" {

void xkFakeAmdSmiScript(const char* text) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  json patch = json::parse(text, nullptr, false);
  if (patch.is_object()) script().merge_patch(patch);
}

long xkFakeAmdSmiCalls(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  auto it = g_calls.find(name);
  return it == g_calls.end() ? 0 : it->second;
}

as::Status amdsmi_init(uint64_t flags) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  ++g_calls["amdsmi_init"];
  if (flags != as::kInitAmdGpus) return 1;
  return forced(script(), "amdsmi_init");
}

as::Status amdsmi_shut_down() {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  ++g_calls["amdsmi_shut_down"];
  return as::kSuccess;
}

as::Status amdsmi_get_socket_handles(uint32_t* count, as::Handle* sockets) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  const char* name = sockets == nullptr ? "amdsmi_get_socket_handles" : "amdsmi_get_socket_handles (fetch)";
  ++g_calls[name];
  if (as::Status f = forced(script(), name); f != as::kSuccess) return f;
  const size_t n = script().contains("sockets") ? script()["sockets"].size() : 0;
  if (sockets == nullptr) {
    *count = static_cast<uint32_t>(n);
    return as::kSuccess;
  }
  for (size_t i = 0; i < n && i < *count; ++i) sockets[i] = reinterpret_cast<as::Handle>(kSocketBase + i);
  return as::kSuccess;
}

as::Status amdsmi_get_processor_handles(as::Handle socket, uint32_t* count, as::Handle* processors) {
  std::lock_guard<std::recursive_mutex> hold(g_mutex);
  ++g_calls["amdsmi_get_processor_handles"];
  const size_t index = reinterpret_cast<uintptr_t>(socket) - kSocketBase;
  json& s = script();
  if (!s.contains("sockets") || index >= s["sockets"].size()) return 1;
  const json& entry = s["sockets"][index];
  if (entry.is_number()) return entry.get<int>();  // a socket whose query fails with this status
  if (processors == nullptr) {
    *count = static_cast<uint32_t>(entry.size());
    return as::kSuccess;
  }
  for (size_t i = 0; i < entry.size() && i < *count; ++i) {
    processors[i] = reinterpret_cast<as::Handle>(entry[i].get<uintptr_t>() + 1);
  }
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_asic_info(as::Handle h, as::AsicInfo* out) {
  ENTER("amdsmi_get_gpu_asic_info", h);
  REQUIRE("asic");
  std::memset(out, 0, sizeof *out);
  copyText(out->market_name, data, "market_name");
  out->device_id = data.value("device_id", uint64_t{0});
  out->num_of_compute_units = data.value("compute_units", uint32_t{0});
  out->target_graphics_version = data.value("gfx_version", uint64_t{0});
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_board_info(as::Handle h, as::BoardInfo* out) {
  ENTER("amdsmi_get_gpu_board_info", h);
  REQUIRE("board");
  std::memset(out, 0, sizeof *out);
  copyText(out->product_name, data, "product_name");
  copyText(out->product_serial, data, "product_serial");
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_device_uuid(as::Handle h, uint32_t* length, char* uuid) {
  ENTER("amdsmi_get_gpu_device_uuid", h);
  REQUIRE("uuid");
  const std::string value = data.get<std::string>();
  if (value.size() + 1 > *length) return 3;
  std::memcpy(uuid, value.c_str(), value.size() + 1);
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_bdf_id(as::Handle h, uint64_t* bdf) {
  ENTER("amdsmi_get_gpu_bdf_id", h);
  REQUIRE("bdf");
  *bdf = data.get<uint64_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_vram_info(as::Handle h, as::VramInfo* out) {
  ENTER("amdsmi_get_gpu_vram_info", h);
  REQUIRE("vram");
  std::memset(out, 0, sizeof *out);
  out->vram_type = data.value("type", 0);
  out->vram_size = data.value("size_mb", uint64_t{0});
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_driver_info(as::Handle h, as::DriverInfo* out) {
  ENTER("amdsmi_get_gpu_driver_info", h);
  REQUIRE("driver");
  std::memset(out, 0, sizeof *out);
  copyText(out->driver_version, data, "version");
  return as::kSuccess;
}

as::Status amdsmi_get_temp_metric(as::Handle h, int32_t sensor, int32_t metric, int64_t* value) {
  ENTER("amdsmi_get_temp_metric", h);
  REQUIRE("temps");
  const std::string key = std::to_string(sensor);
  if (metric != as::kTempCurrent || !data.contains(key)) return as::kNotSupported;
  *value = data[key].get<int64_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_power_info(as::Handle h, as::PowerInfo* out) {
  ENTER("amdsmi_get_power_info", h);
  REQUIRE("power");
  std::memset(out, 0, sizeof *out);
  out->socket_power = data.value("socket", uint64_t{0});
  out->current_socket_power = data.value("current", uint32_t{0});
  out->average_socket_power = data.value("average", uint32_t{0});
  out->power_limit = data.value("limit", uint32_t{0});
  return as::kSuccess;
}

as::Status amdsmi_get_power_cap_info(as::Handle h, uint32_t sensor, as::PowerCapInfo* out) {
  ENTER("amdsmi_get_power_cap_info", h);
  REQUIRE("power_cap");
  if (sensor != 0) return 1;
  std::memset(out, 0, sizeof *out);
  out->default_power_cap = data.value("default", uint64_t{0});
  out->max_power_cap = data.value("max", uint64_t{0});
  return as::kSuccess;
}

as::Status amdsmi_get_clock_info(as::Handle h, int32_t clock, as::ClockInfo* out) {
  ENTER("amdsmi_get_clock_info", h);
  REQUIRE("clocks");
  const std::string key = std::to_string(clock);
  if (!data.contains(key)) return as::kNotSupported;
  std::memset(out, 0, sizeof *out);
  out->clk = data[key].get<uint32_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_activity(as::Handle h, as::EngineUsage* out) {
  ENTER("amdsmi_get_gpu_activity", h);
  REQUIRE("activity");
  std::memset(out, 0, sizeof *out);
  out->gfx_activity = data.value("gfx", 0u);
  out->umc_activity = data.value("umc", 0u);
  out->mm_activity = data.value("mm", 0u);
  return as::kSuccess;
}

// "fans": one entry per fan; a number is the speed, an object {"status": n} a failing query.
as::Status amdsmi_get_gpu_fan_rpms(as::Handle h, uint32_t fan, int64_t* speed) {
  ENTER("amdsmi_get_gpu_fan_rpms", h);
  REQUIRE("fans");
  if (fan >= data.size()) return as::kNotSupported;
  if (data[fan].is_object()) return data[fan].value("status", 1);
  *speed = data[fan].get<int64_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_total_ecc_count(as::Handle h, as::ErrorCount* out) {
  ENTER("amdsmi_get_gpu_total_ecc_count", h);
  REQUIRE("ecc_count");
  std::memset(out, 0, sizeof *out);
  out->correctable_count = data.value("correctable", uint64_t{0});
  out->uncorrectable_count = data.value("uncorrectable", uint64_t{0});
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_ecc_enabled(as::Handle h, uint64_t* mask) {
  ENTER("amdsmi_get_gpu_ecc_enabled", h);
  REQUIRE("ecc_enabled");
  *mask = data.get<uint64_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_bad_page_threshold(as::Handle h, uint32_t* threshold) {
  ENTER("amdsmi_get_gpu_bad_page_threshold", h);
  REQUIRE("bad_page_threshold");
  *threshold = data.get<uint32_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_gpu_virtualization_mode(as::Handle h, int32_t* mode) {
  ENTER("amdsmi_get_gpu_virtualization_mode", h);
  REQUIRE("virtualization");
  *mode = data.get<int32_t>();
  return as::kSuccess;
}

as::Status amdsmi_get_pcie_info(as::Handle h, as::PcieInfo* out) {
  ENTER("amdsmi_get_pcie_info", h);
  REQUIRE("pcie");
  std::memset(out, 0, sizeof *out);
  constexpr uint64_t kNone = ~uint64_t{0};
  out->pcie_metric.pcie_replay_count = data.value("replay", kNone);
  out->pcie_metric.pcie_replay_roll_over_count = data.value("replay_rollover", kNone);
  out->pcie_metric.pcie_l0_to_recovery_count = data.value("l0_to_recovery", kNone);
  out->pcie_metric.pcie_nak_sent_count = data.value("nak_sent", kNone);
  out->pcie_metric.pcie_nak_received_count = data.value("nak_received", kNone);
  return as::kSuccess;
}

}  // extern "C"
