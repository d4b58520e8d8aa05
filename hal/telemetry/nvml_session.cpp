// The NVIDIA session: the libraries, one telemetry object per card, and the chip tables.
#include <cstring>

#include "hal/telemetry/nvml_telemetry.h"

#include "core/local_store.h"
#include "hal/telemetry/memory_clock_lock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk {
namespace {

struct ChipRow {
  uint16_t device_id;
  const char* chip;
  uint32_t rops;  // 0 not listed
};

constexpr ChipRow kChips[] = {
    {0x1E84, "TU104", 64},        {0x1EC2, "TU104", 64},        {0x1EC7, "TU104", 64},
    {0x20B0, "GA100", 0},         {0x20B1, "GA100", 0},         {0x20B2, "GA100", 0},
    {0x20B5, "GA100", 0},         {0x20F1, "GA100", 0},         {0x2204, "GA102", 112},
    {0x2206, "GA102", 96},        {0x2208, "GA102", 112},       {0x2216, "GA102", 0},
    {0x2330, "GH100", 0},         {0x2331, "GH100", 0},         {0x2484, "GA104", 96},
    {0x2486, "GA104", 80},        {0x2488, "GA104 (LHR)", 96},  {0x2489, "GA104 (LHR)", 80},
    {0x2503, "GA106", 48},        {0x2504, "GA106 (LHR)", 48},  {0x2507, "GA107", 0},
    {0x2508, "GA107", 0},         {0x2684, "AD102", 176},       {0x2704, "AD103", 112},
    {0x2705, "AD103", 112},       {0x2782, "AD104", 80},        {0x2783, "AD104", 0},
    {0x2786, "AD104", 0},         {0x2788, "AD104", 0},         {0x2803, "AD106", 48},
    {0x2805, "AD106", 0},         {0x2882, "AD107", 0},         {0x28A0, "AD107", 0},
};

const ChipRow* chipRow(uint16_t device_id) {
  for (const auto& row : kChips) {
    if (row.device_id == device_id) return &row;
  }
  return nullptr;
}

Error refused(const std::string& reason) { return makeError(FailureKind::driver_error, reason); }

}  // namespace

std::string nvmlChipName(uint16_t device_id) {
  const ChipRow* row = chipRow(device_id);
  return row ? row->chip : "";
}

uint32_t nvmlRopCount(uint16_t device_id) {
  const ChipRow* row = chipRow(device_id);
  return row ? row->rops : 0;
}

Result<DeviceProps> UnopenedNvmlDevice::identity() { return refused(m_reason); }
Result<MemoryInfo> UnopenedNvmlDevice::memory() { return refused(m_reason); }
Reading UnopenedNvmlDevice::temperature() { return {0, ReadingState::unavailable}; }
PowerReading UnopenedNvmlDevice::power() { return nvml::stateOnly<PowerReading>(ReadingState::unavailable); }
ClockReading UnopenedNvmlDevice::clocks() { return nvml::stateOnly<ClockReading>(ReadingState::unavailable); }
UtilizationReading UnopenedNvmlDevice::utilization() {
  return nvml::stateOnly<UtilizationReading>(ReadingState::unavailable);
}
ThrottleReasons UnopenedNvmlDevice::throttleReasons() {
  ThrottleReasons r;
  r.known = true;  // the NVIDIA vocabulary, even unread
  r.state = ReadingState::unavailable;
  return r;
}
EccCounters UnopenedNvmlDevice::eccCounters() { return nvml::stateOnly<EccCounters>(ReadingState::unavailable); }
RowRemapReading UnopenedNvmlDevice::rowRemap() { return nvml::stateOnly<RowRemapReading>(ReadingState::unavailable); }
SramEccReading UnopenedNvmlDevice::sramEcc() { return nvml::stateOnly<SramEccReading>(ReadingState::unavailable); }
RetiredPagesReading UnopenedNvmlDevice::retiredPages() {
  return [] { RetiredPagesReading r; r.retirement_counts = true; r.state = ReadingState::unavailable; return r; }();
}
XidEvents UnopenedNvmlDevice::xidEvents() { return XidEvents{{}, ReadingState::unavailable}; }
NvLinkReading UnopenedNvmlDevice::nvlink() { return nvml::stateOnly<NvLinkReading>(ReadingState::unavailable); }

Result<TelemetryDevices> openNvmlDevices(NvmlLibrary& library, NvapiLibrary* nvapi) {
  uint32_t count = 0;
  const nvml::Return status = library.nvmlDeviceGetCount_v2(&count);
  if (status != nvml::kSuccess) {
    return makeError(FailureKind::driver_error, "nvmlDeviceGetCount: " + nvmlErrorText(library, status));
  }
  TelemetryDevices devices;
  bool any_handle = false;
  for (uint32_t i = 0; i < count; ++i) {
    nvml::Device device = nullptr;
    const nvml::Return s = library.nvmlDeviceGetHandleByIndex_v2(i, &device);
    if (s == nvml::kSuccess) {
      any_handle = true;
      nvml::PciInfo pci{};
      uint32_t bus = 0;
      if (library.nvmlDeviceGetPciInfo_v3 && library.nvmlDeviceGetPciInfo_v3(device, &pci) == nvml::kSuccess) {
        bus = pci.bus;
      }
      devices.push_back(std::make_unique<NvmlTelemetry>(library, device, nvapi, bus));
    } else if (s != nvml::kNoPermission) {
      devices.push_back(std::make_unique<UnopenedNvmlDevice>("nvmlDeviceGetHandleByIndex(" + std::to_string(i) +
                                                             "): " + nvmlErrorText(library, s)));
    }
  }
  if (count > 0 && !any_handle) {
    return makeError(FailureKind::driver_error,
                     "nvmlDeviceGetHandleByIndex failed for all " + std::to_string(count) + " device(s)");
  }
  return devices;
}

Result<NvmlSession> openNvmlTelemetry() {
  if (simGpusRequested()) return simulatedNvmlSession();  // simulated cards keep the mock backend
  auto loaded = loadNvmlLibrary();
  if (!loaded) return std::move(loaded).error();
  std::shared_ptr<NvmlLibrary> library = std::move(loaded).value();
  std::shared_ptr<NvapiLibrary> nvapi = openNvapiLibrary();

  NvmlSession session;
  session.host.vendor = Vendor::NVIDIA;
  session.host.driver_version = library->driver_version;
  session.host.nvml_version = library->nvml_version;
  auto devices = openNvmlDevices(*library, nvapi.get());
  if (!devices) return std::move(devices).error();
  session.devices = std::move(devices).value();
  // A run of ours that died holding a memory clock lock left a marker; undo its lock now.
  if (auto store = dataDir()) {
    std::vector<IGpuTelemetry*> cards;
    for (const auto& device : session.devices) cards.push_back(device.get());
    resetLeftoverMemoryClockLocks(*store, cards);
  }
  session.library = std::move(library);
  session.nvapi = std::move(nvapi);
  return session;
}

}  // namespace xk
