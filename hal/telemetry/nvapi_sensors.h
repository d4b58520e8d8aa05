// The NVIDIA driver interface library as an auxiliary sensor source: hotspot, memory and precise
// edge temperatures and the core voltage, answered estimated because they pass only range checks.
//
// The library's functions are obtained by number through its one exported lookup function. Nothing
// here reports an error: an absent library, function or card makes the readings not_supported, a
// failing sensor call makes that reading unavailable. The library has no build for this platform,
// so production loads find it absent; tests name a stand-in through nvidiaLibraryNames().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal/telemetry/telemetry.h"

namespace xk {

namespace nvapi {

inline constexpr uint32_t kInitialize = 0x0150E828;
inline constexpr uint32_t kUnload = 0xD22BDD7E;
inline constexpr uint32_t kEnumPhysicalGpus = 0xE5AC921F;
inline constexpr uint32_t kGpuBusId = 0x1BE0B8E5;
inline constexpr uint32_t kThermalSensors = 0x65FE3AAD;
inline constexpr uint32_t kCoreVoltage = 0x465F9BCF;

inline constexpr int kMaxGpus = 64;
inline constexpr int kSensorCount = 40;

using GpuHandle = void*;

// Zero-filled before each call. Values are in 1/256 degree C.
struct ThermalRequest {
  uint32_t version;  // kThermalRequestVersion
  uint32_t mask;     // the sensors asked for
  int32_t values[kSensorCount];
};
inline constexpr uint32_t kThermalRequestVersion = 0x000200A8;  // size 168, version 2

struct VoltageRequest {
  uint32_t version;  // kVoltageRequestVersion
  uint8_t reserved1[36];
  uint32_t microvolts;  // at byte 40
  uint8_t reserved2[32];
};
inline constexpr uint32_t kVoltageRequestVersion = 0x0001004C;  // size 76, version 1

static_assert(sizeof(ThermalRequest) == 168);
static_assert(sizeof(VoltageRequest) == 76);

using FnQueryInterface = void* (*)(uint32_t);
using FnNoArgs = int32_t (*)();
using FnEnumGpus = int32_t (*)(GpuHandle*, uint32_t*);
using FnBusId = int32_t (*)(GpuHandle, uint32_t*);
using FnThermals = int32_t (*)(GpuHandle, ThermalRequest*);
using FnVoltage = int32_t (*)(GpuHandle, VoltageRequest*);

}  // namespace nvapi

struct NvapiGpu {
  nvapi::GpuHandle handle = nullptr;
  uint32_t bus = 0;          // PCI bus number: how a telemetry object finds its card
  uint32_t sensor_mask = 0;  // the sensors to request
};

struct NvapiLibrary {
  NvapiLibrary() = default;
  NvapiLibrary(const NvapiLibrary&) = delete;
  NvapiLibrary& operator=(const NvapiLibrary&) = delete;
  // Calls the unload function when it is set (never after a refused initialisation).
  ~NvapiLibrary();

  std::string module;  // the name the library was loaded under; empty when none
  nvapi::FnNoArgs unload = nullptr;
  nvapi::FnThermals thermals = nullptr;
  nvapi::FnVoltage voltage = nullptr;
  std::vector<NvapiGpu> gpus;  // at most 64
  bool ready = false;          // at least one GPU was found
  std::mutex mutex;            // serialises every sensor call and the dump
};

// Never fails: a library that could not be loaded or initialised comes back not ready.
std::unique_ptr<NvapiLibrary> openNvapiLibrary();

Reading nvapiHotspot(NvapiLibrary& library, uint32_t bus);            // sensor 9
Reading nvapiMemoryTemperature(NvapiLibrary& library, uint32_t bus);  // sensor 15
// The valid sensor closest to edge_c within allowed_c; on equal distance the later sensor.
Reading nvapiPreciseEdge(NvapiLibrary& library, uint32_t bus, float edge_c, float allowed_c);
// mV, accepted from 300 to 1500.
UintReading nvapiCoreVoltage(NvapiLibrary& library, uint32_t bus);
// not_supported without the library, collected when ready, unavailable when loaded but not ready.
ReadingState nvapiState(const NvapiLibrary& library);
// A diagnostic listing: the library's state and every GPU's non-zero sensor values.
std::string nvapiDump(NvapiLibrary& library);

}  // namespace xk
