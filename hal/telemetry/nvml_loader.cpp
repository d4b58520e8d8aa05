#include "hal/telemetry/nvml_loader.h"

#include <cstring>

#include "core/platform_utils.h"

namespace xk {
namespace {

// One slot of the table: the newer name, the older name tried when the newer is missing (or null),
// and where the address goes.
struct Entry {
  const char* name;
  const char* older;
  void** slot;
};

template <typename Fn>
void** slotOf(Fn& fn) {
  return reinterpret_cast<void**>(&fn);
}

std::vector<Entry> entryTable(NvmlLibrary& l) {
  return {
      {"nvmlInit_v2", nullptr, slotOf(l.nvmlInit_v2)},
      {"nvmlShutdown", nullptr, slotOf(l.nvmlShutdown)},
      {"nvmlErrorString", nullptr, slotOf(l.nvmlErrorString)},
      {"nvmlSystemGetDriverVersion", nullptr, slotOf(l.nvmlSystemGetDriverVersion)},
      {"nvmlSystemGetNVMLVersion", nullptr, slotOf(l.nvmlSystemGetNVMLVersion)},
      {"nvmlDeviceGetCount_v2", nullptr, slotOf(l.nvmlDeviceGetCount_v2)},
      {"nvmlDeviceGetHandleByIndex_v2", nullptr, slotOf(l.nvmlDeviceGetHandleByIndex_v2)},
      {"nvmlDeviceGetName", nullptr, slotOf(l.nvmlDeviceGetName)},
      {"nvmlDeviceGetSerial", nullptr, slotOf(l.nvmlDeviceGetSerial)},
      {"nvmlDeviceGetUUID", nullptr, slotOf(l.nvmlDeviceGetUUID)},
      {"nvmlDeviceGetPciInfo_v3", nullptr, slotOf(l.nvmlDeviceGetPciInfo_v3)},
      {"nvmlDeviceGetArchitecture", nullptr, slotOf(l.nvmlDeviceGetArchitecture)},
      {"nvmlDeviceGetVbiosVersion", nullptr, slotOf(l.nvmlDeviceGetVbiosVersion)},
      {"nvmlDeviceGetDriverModel_v2", "nvmlDeviceGetDriverModel", slotOf(l.driverModel)},
      {"nvmlDeviceGetDisplayActive", nullptr, slotOf(l.nvmlDeviceGetDisplayActive)},
      {"nvmlDeviceGetMemoryInfo", nullptr, slotOf(l.nvmlDeviceGetMemoryInfo)},
      {"nvmlDeviceGetBoardPartNumber", nullptr, slotOf(l.nvmlDeviceGetBoardPartNumber)},
      {"nvmlDeviceGetInforomVersion", nullptr, slotOf(l.nvmlDeviceGetInforomVersion)},
      {"nvmlDeviceGetBrand", nullptr, slotOf(l.nvmlDeviceGetBrand)},
      {"nvmlDeviceGetBAR1MemoryInfo", nullptr, slotOf(l.nvmlDeviceGetBAR1MemoryInfo)},
      {"nvmlDeviceGetTemperatureV", nullptr, slotOf(l.nvmlDeviceGetTemperatureV)},
      {"nvmlDeviceGetPowerUsage", nullptr, slotOf(l.nvmlDeviceGetPowerUsage)},
      {"nvmlDeviceGetEnforcedPowerLimit", nullptr, slotOf(l.nvmlDeviceGetEnforcedPowerLimit)},
      {"nvmlDeviceGetPowerManagementDefaultLimit", nullptr, slotOf(l.nvmlDeviceGetPowerManagementDefaultLimit)},
      {"nvmlDeviceGetPowerManagementLimitConstraints", nullptr,
       slotOf(l.nvmlDeviceGetPowerManagementLimitConstraints)},
      {"nvmlDeviceGetClockInfo", nullptr, slotOf(l.nvmlDeviceGetClockInfo)},
      {"nvmlDeviceGetMaxClockInfo", nullptr, slotOf(l.nvmlDeviceGetMaxClockInfo)},
      {"nvmlDeviceGetSupportedMemoryClocks", nullptr, slotOf(l.nvmlDeviceGetSupportedMemoryClocks)},
      {"nvmlDeviceSetMemoryLockedClocks", nullptr, slotOf(l.nvmlDeviceSetMemoryLockedClocks)},
      {"nvmlDeviceResetMemoryLockedClocks", nullptr, slotOf(l.nvmlDeviceResetMemoryLockedClocks)},
      {"nvmlDeviceGetUtilizationRates", nullptr, slotOf(l.nvmlDeviceGetUtilizationRates)},
      {"nvmlDeviceGetEncoderUtilization", nullptr, slotOf(l.nvmlDeviceGetEncoderUtilization)},
      {"nvmlDeviceGetDecoderUtilization", nullptr, slotOf(l.nvmlDeviceGetDecoderUtilization)},
      {"nvmlDeviceGetCurrentClocksEventReasons", "nvmlDeviceGetCurrentClocksThrottleReasons",
       slotOf(l.currentClockEventReasons)},
      {"nvmlDeviceGetSupportedClocksEventReasons", "nvmlDeviceGetSupportedClocksThrottleReasons",
       slotOf(l.supportedClockEventReasons)},
      {"nvmlDeviceGetViolationStatus", nullptr, slotOf(l.nvmlDeviceGetViolationStatus)},
      {"nvmlDeviceGetComputeMode", nullptr, slotOf(l.nvmlDeviceGetComputeMode)},
      {"nvmlDeviceGetPersistenceMode", nullptr, slotOf(l.nvmlDeviceGetPersistenceMode)},
      {"nvmlDeviceGetMigMode", nullptr, slotOf(l.nvmlDeviceGetMigMode)},
      {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetComputeRunningProcesses_v2",
       slotOf(l.computeRunningProcesses)},
      {"nvmlDeviceGetGraphicsRunningProcesses_v3", "nvmlDeviceGetGraphicsRunningProcesses_v2",
       slotOf(l.graphicsRunningProcesses)},
      {"nvmlDeviceGetTotalEccErrors", nullptr, slotOf(l.nvmlDeviceGetTotalEccErrors)},
      {"nvmlDeviceGetEccMode", nullptr, slotOf(l.nvmlDeviceGetEccMode)},
      {"nvmlDeviceGetNumFans", nullptr, slotOf(l.nvmlDeviceGetNumFans)},
      {"nvmlDeviceGetFanSpeed", nullptr, slotOf(l.nvmlDeviceGetFanSpeed)},
      {"nvmlDeviceGetFanSpeedRPM", nullptr, slotOf(l.nvmlDeviceGetFanSpeedRPM)},
      {"nvmlDeviceGetTemperatureThreshold", nullptr, slotOf(l.nvmlDeviceGetTemperatureThreshold)},
      {"nvmlDeviceGetRemappedRows", nullptr, slotOf(l.nvmlDeviceGetRemappedRows)},
      {"nvmlDeviceGetRowRemapperHistogram", nullptr, slotOf(l.nvmlDeviceGetRowRemapperHistogram)},
      {"nvmlDeviceGetSramEccErrorStatus", nullptr, slotOf(l.nvmlDeviceGetSramEccErrorStatus)},
      {"nvmlDeviceGetRetiredPages", nullptr, slotOf(l.nvmlDeviceGetRetiredPages)},
      {"nvmlDeviceGetRetiredPagesPendingStatus", nullptr, slotOf(l.nvmlDeviceGetRetiredPagesPendingStatus)},
      {"nvmlDeviceGetRepairStatus", nullptr, slotOf(l.nvmlDeviceGetRepairStatus)},
      {"nvmlEventSetCreate", nullptr, slotOf(l.nvmlEventSetCreate)},
      {"nvmlDeviceRegisterEvents", nullptr, slotOf(l.nvmlDeviceRegisterEvents)},
      {"nvmlEventSetWait_v2", nullptr, slotOf(l.nvmlEventSetWait_v2)},
      {"nvmlEventSetFree", nullptr, slotOf(l.nvmlEventSetFree)},
      {"nvmlDeviceGetNvLinkState", nullptr, slotOf(l.nvmlDeviceGetNvLinkState)},
      {"nvmlDeviceGetNvLinkVersion", nullptr, slotOf(l.nvmlDeviceGetNvLinkVersion)},
      {"nvmlDeviceGetNvLinkErrorCounter", nullptr, slotOf(l.nvmlDeviceGetNvLinkErrorCounter)},
      {"nvmlDeviceGetNvLinkRemotePciInfo_v2", nullptr, slotOf(l.nvmlDeviceGetNvLinkRemotePciInfo_v2)},
      {"nvmlDeviceGetNvLinkRemoteDeviceType", nullptr, slotOf(l.nvmlDeviceGetNvLinkRemoteDeviceType)},
      {"nvmlDeviceGetCurrPcieLinkGeneration", nullptr, slotOf(l.nvmlDeviceGetCurrPcieLinkGeneration)},
      {"nvmlDeviceGetCurrPcieLinkWidth", nullptr, slotOf(l.nvmlDeviceGetCurrPcieLinkWidth)},
      {"nvmlDeviceGetMaxPcieLinkGeneration", nullptr, slotOf(l.nvmlDeviceGetMaxPcieLinkGeneration)},
      {"nvmlDeviceGetMaxPcieLinkWidth", nullptr, slotOf(l.nvmlDeviceGetMaxPcieLinkWidth)},
      {"nvmlDeviceGetFieldValues", nullptr, slotOf(l.nvmlDeviceGetFieldValues)},
  };
}

// A version text read into a zeroed 96-byte buffer; empty when the query is absent or fails.
std::string systemText(nvml::FnSystemText fn) {
  if (fn == nullptr) return {};
  char text[96] = {};
  if (fn(text, sizeof text) != nvml::kSuccess) return {};
  return std::string(text, ::strnlen(text, sizeof text));
}

}  // namespace

NvmlLibrary::~NvmlLibrary() {
  // The platform keeps a loaded library for the life of the process; only the shutdown is ours.
  if (initialised && nvmlShutdown != nullptr) nvmlShutdown();
}

NvidiaLibraryNames& nvidiaLibraryNames() {
  static NvidiaLibraryNames names;
  return names;
}

Result<std::unique_ptr<NvmlLibrary>> loadNvmlLibrary() {
  auto library = std::make_unique<NvmlLibrary>();
  for (const auto& name : nvidiaLibraryNames().nvml) {
    if (loadLibrary(name)) {
      library->module = name;
      break;
    }
  }
  if (library->module.empty()) {
    return makeError(FailureKind::driver_error,
                     "NVML library (libnvidia-ml.so.1) not found; is the NVIDIA driver installed?");
  }

  for (const Entry& e : entryTable(*library)) {
    *e.slot = librarySymbol(library->module, e.name);
    if (*e.slot == nullptr && e.older != nullptr) *e.slot = librarySymbol(library->module, e.older);
  }
  if (!library->nvmlInit_v2 || !library->nvmlShutdown || !library->nvmlErrorString ||
      !library->nvmlDeviceGetCount_v2 || !library->nvmlDeviceGetHandleByIndex_v2 || !library->nvmlDeviceGetName) {
    return makeError(FailureKind::driver_error,
                     "NVML loaded but core symbols are missing; driver/NVML version mismatch");
  }

  const nvml::Return status = library->nvmlInit_v2();
  if (status != nvml::kSuccess) {
    return makeError(FailureKind::driver_error, "nvmlInit failed: " + nvmlErrorText(*library, status));
  }
  library->initialised = true;
  library->driver_version = systemText(library->nvmlSystemGetDriverVersion);
  library->nvml_version = systemText(library->nvmlSystemGetNVMLVersion);
  return library;
}

std::string nvmlErrorText(const NvmlLibrary& library, nvml::Return status) {
  const char* message = library.nvmlErrorString ? library.nvmlErrorString(status) : nullptr;
  if (message != nullptr && *message == '\0') message = nullptr;
  return errorText(message, "nvml", status);
}

}  // namespace xk
