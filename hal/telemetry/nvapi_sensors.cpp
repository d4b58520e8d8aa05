#include "hal/telemetry/nvapi_sensors.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/platform_utils.h"
#include "hal/telemetry/nvml_loader.h"

namespace xk {
namespace {

constexpr int kHotspotSensor = 9;
constexpr int kMemorySensor = 15;

template <typename Fn>
Fn lookUp(nvapi::FnQueryInterface query, uint32_t id) {
  return reinterpret_cast<Fn>(query(id));
}

int32_t readThermals(NvapiLibrary& library, const NvapiGpu& gpu, nvapi::ThermalRequest& request) {
  std::memset(&request, 0, sizeof request);
  request.version = nvapi::kThermalRequestVersion;
  request.mask = gpu.sensor_mask;
  return library.thermals(gpu.handle, &request);
}

const NvapiGpu* findGpu(const NvapiLibrary& library, uint32_t bus) {
  for (const auto& gpu : library.gpus) {
    if (gpu.bus == bus) return &gpu;
  }
  return nullptr;
}

bool validDegrees(float v) { return v > 0.0f && v < 255.0f; }

float degreesOf(int32_t raw) { return static_cast<float>(raw) / 256.0f; }

Reading sensorReading(NvapiLibrary& library, uint32_t bus, int sensor) {
  if (!library.ready) return {0, ReadingState::not_supported};
  std::lock_guard<std::mutex> hold(library.mutex);
  const NvapiGpu* gpu = findGpu(library, bus);
  if (gpu == nullptr) return {0, ReadingState::not_supported};
  nvapi::ThermalRequest request;
  if (readThermals(library, *gpu, request) != 0) return {0, ReadingState::unavailable};
  const float v = degreesOf(request.values[sensor]);
  if (!validDegrees(v)) return {0, ReadingState::not_supported};
  return {v, ReadingState::estimated};
}

// The mask of the sensors the GPU answers: the bits below the first that fails on its own.
uint32_t probeSensorMask(const NvapiLibrary& library, nvapi::GpuHandle handle) {
  for (uint32_t j = 0; j < 32; ++j) {
    nvapi::ThermalRequest request{};
    request.version = nvapi::kThermalRequestVersion;
    request.mask = 1u << j;
    if (library.thermals(handle, &request) != 0) return (1u << j) - 1u;
  }
  return ~0u;
}

void initialise(NvapiLibrary& library) {
  const auto& names = nvidiaLibraryNames().nvapi;
  for (const auto& name : names) {
    if (loadLibrary(name)) {
      library.module = name;
      break;
    }
  }
  if (library.module.empty()) return;
  auto query = reinterpret_cast<nvapi::FnQueryInterface>(librarySymbol(library.module, "nvapi_QueryInterface"));
  if (query == nullptr) return;

  auto init = lookUp<nvapi::FnNoArgs>(query, nvapi::kInitialize);
  library.unload = lookUp<nvapi::FnNoArgs>(query, nvapi::kUnload);
  auto enumerate = lookUp<nvapi::FnEnumGpus>(query, nvapi::kEnumPhysicalGpus);
  auto busId = lookUp<nvapi::FnBusId>(query, nvapi::kGpuBusId);
  library.thermals = lookUp<nvapi::FnThermals>(query, nvapi::kThermalSensors);
  library.voltage = lookUp<nvapi::FnVoltage>(query, nvapi::kCoreVoltage);
  if (init == nullptr || enumerate == nullptr || busId == nullptr || library.thermals == nullptr) {
    library.unload = nullptr;  // nothing was initialised, so there is nothing to undo
    return;
  }
  if (init() != 0) {
    library.unload = nullptr;
    return;
  }

  nvapi::GpuHandle handles[nvapi::kMaxGpus] = {};
  uint32_t count = 0;
  if (enumerate(handles, &count) != 0) return;
  for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(nvapi::kMaxGpus); ++i) {
    uint32_t bus = 0;
    if (busId(handles[i], &bus) != 0) continue;
    library.gpus.push_back(NvapiGpu{handles[i], bus, probeSensorMask(library, handles[i])});
  }
  library.ready = !library.gpus.empty();
}

}  // namespace

NvapiLibrary::~NvapiLibrary() {
  if (unload != nullptr) unload();
}

std::unique_ptr<NvapiLibrary> openNvapiLibrary() {
  auto library = std::make_unique<NvapiLibrary>();
  initialise(*library);
  return library;
}

Reading nvapiHotspot(NvapiLibrary& library, uint32_t bus) { return sensorReading(library, bus, kHotspotSensor); }

Reading nvapiMemoryTemperature(NvapiLibrary& library, uint32_t bus) {
  return sensorReading(library, bus, kMemorySensor);
}

Reading nvapiPreciseEdge(NvapiLibrary& library, uint32_t bus, float edge_c, float allowed_c) {
  if (!library.ready) return {0, ReadingState::not_supported};
  std::lock_guard<std::mutex> hold(library.mutex);
  const NvapiGpu* gpu = findGpu(library, bus);
  if (gpu == nullptr) return {0, ReadingState::not_supported};
  nvapi::ThermalRequest request;
  if (readThermals(library, *gpu, request) != 0) return {0, ReadingState::unavailable};
  bool taken = false;
  float best = 0;
  float distance = allowed_c;
  for (int32_t raw : request.values) {
    const float v = degreesOf(raw);
    if (!validDegrees(v) || std::fabs(v - edge_c) > distance) continue;
    best = v;
    distance = std::fabs(v - edge_c);
    taken = true;
  }
  if (!taken) return {0, ReadingState::not_supported};
  return {best, ReadingState::estimated};
}

UintReading nvapiCoreVoltage(NvapiLibrary& library, uint32_t bus) {
  if (!library.ready || library.voltage == nullptr) return {0, ReadingState::not_supported};
  std::lock_guard<std::mutex> hold(library.mutex);
  const NvapiGpu* gpu = findGpu(library, bus);
  if (gpu == nullptr) return {0, ReadingState::not_supported};
  nvapi::VoltageRequest request;
  std::memset(&request, 0, sizeof request);
  request.version = nvapi::kVoltageRequestVersion;
  if (library.voltage(gpu->handle, &request) != 0) return {0, ReadingState::unavailable};
  const uint32_t mv = request.microvolts / 1000;
  if (mv < 300 || mv > 1500) return {0, ReadingState::not_supported};
  return {mv, ReadingState::estimated};
}

ReadingState nvapiState(const NvapiLibrary& library) {
  if (library.module.empty()) return ReadingState::not_supported;
  return library.ready ? ReadingState::collected : ReadingState::unavailable;
}

std::string nvapiDump(NvapiLibrary& library) {
  std::string out = "nvapi: lib=";
  out += library.module.empty() ? "ABSENT" : "loaded";
  out += " getThermals=";
  out += library.thermals != nullptr ? "yes" : "no";
  out += " ready=";
  out += library.ready ? "yes" : "no";
  out += " gpus=" + std::to_string(library.gpus.size()) + "\n";

  std::lock_guard<std::mutex> hold(library.mutex);
  char line[96];
  for (const auto& gpu : library.gpus) {
    std::snprintf(line, sizeof line, "  gpu bus=0x%02x valid_mask=0x%08x:\n", gpu.bus, gpu.sensor_mask);
    out += line;
    nvapi::ThermalRequest request;
    if (readThermals(library, gpu, request) != 0) {
      out += "    read FAILED\n";
      continue;
    }
    for (int i = 0; i < nvapi::kSensorCount; ++i) {
      const int32_t raw = request.values[i];
      if (raw == 0) continue;
      std::snprintf(line, sizeof line, "    values[%d] = %.2f C (raw %d)\n", i, raw / 256.0, raw);
      out += line;
    }
  }
  return out;
}

}  // namespace xk
