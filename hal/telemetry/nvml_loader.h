// The NVIDIA management library, opened at run time: every entry point the program may use resolved
// by name into one table, the library initialised, and its version texts kept.
//
// A missing library or core entry point fails the load with one readable reason; a missing optional
// entry point stays null and the operations needing it answer not_supported, so every caller of an
// optional entry point tests it first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/telemetry/nvml_api.h"

namespace xk {

struct NvmlLibrary {
  NvmlLibrary() = default;
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;
  // Shuts the library down when it was initialised, then forgets the module.
  ~NvmlLibrary();

  std::string module;  // the name the library was loaded under; empty when none
  bool initialised = false;

  // In resolution order. The core entry points (init, shutdown, error string, count, handle by
  // index, name) must all be present; every other one may be null.
  nvml::FnInit nvmlInit_v2 = nullptr;
  nvml::FnShutdown nvmlShutdown = nullptr;
  nvml::FnErrorString nvmlErrorString = nullptr;
  nvml::FnSystemText nvmlSystemGetDriverVersion = nullptr;
  nvml::FnSystemText nvmlSystemGetNVMLVersion = nullptr;
  nvml::FnCount nvmlDeviceGetCount_v2 = nullptr;
  nvml::FnHandleByIndex nvmlDeviceGetHandleByIndex_v2 = nullptr;
  nvml::FnDeviceText nvmlDeviceGetName = nullptr;
  nvml::FnDeviceText nvmlDeviceGetSerial = nullptr;
  nvml::FnDeviceText nvmlDeviceGetUUID = nullptr;
  nvml::FnPciInfo nvmlDeviceGetPciInfo_v3 = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetArchitecture = nullptr;
  nvml::FnDeviceText nvmlDeviceGetVbiosVersion = nullptr;
  nvml::FnDeviceTwoI32 driverModel = nullptr;  // newer or older name
  nvml::FnDeviceI32 nvmlDeviceGetDisplayActive = nullptr;
  nvml::FnMemoryInfo nvmlDeviceGetMemoryInfo = nullptr;
  nvml::FnDeviceText nvmlDeviceGetBoardPartNumber = nullptr;
  nvml::FnInforomVersion nvmlDeviceGetInforomVersion = nullptr;
  nvml::FnDeviceI32 nvmlDeviceGetBrand = nullptr;
  nvml::FnBar1Memory nvmlDeviceGetBAR1MemoryInfo = nullptr;
  nvml::FnTemperatureV nvmlDeviceGetTemperatureV = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetPowerUsage = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetEnforcedPowerLimit = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetPowerManagementDefaultLimit = nullptr;
  nvml::FnDeviceTwoU32 nvmlDeviceGetPowerManagementLimitConstraints = nullptr;
  nvml::FnClockInfo nvmlDeviceGetClockInfo = nullptr;
  nvml::FnClockInfo nvmlDeviceGetMaxClockInfo = nullptr;
  nvml::FnSupportedClocks nvmlDeviceGetSupportedMemoryClocks = nullptr;
  nvml::FnSetLockedClocks nvmlDeviceSetMemoryLockedClocks = nullptr;
  nvml::FnResetLockedClocks nvmlDeviceResetMemoryLockedClocks = nullptr;
  nvml::FnUtilization nvmlDeviceGetUtilizationRates = nullptr;
  nvml::FnCodecUtilization nvmlDeviceGetEncoderUtilization = nullptr;
  nvml::FnCodecUtilization nvmlDeviceGetDecoderUtilization = nullptr;
  nvml::FnDeviceU64 currentClockEventReasons = nullptr;    // newer or older name
  nvml::FnDeviceU64 supportedClockEventReasons = nullptr;  // newer or older name
  nvml::FnViolationStatus nvmlDeviceGetViolationStatus = nullptr;
  nvml::FnDeviceI32 nvmlDeviceGetComputeMode = nullptr;
  nvml::FnDeviceI32 nvmlDeviceGetPersistenceMode = nullptr;
  nvml::FnDeviceTwoU32 nvmlDeviceGetMigMode = nullptr;
  nvml::FnRunningProcesses computeRunningProcesses = nullptr;   // newer or older name
  nvml::FnRunningProcesses graphicsRunningProcesses = nullptr;  // newer or older name
  nvml::FnTotalEccErrors nvmlDeviceGetTotalEccErrors = nullptr;
  nvml::FnDeviceTwoI32 nvmlDeviceGetEccMode = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetNumFans = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetFanSpeed = nullptr;
  nvml::FnFanSpeedRpm nvmlDeviceGetFanSpeedRPM = nullptr;
  nvml::FnTemperatureThreshold nvmlDeviceGetTemperatureThreshold = nullptr;
  nvml::FnRemappedRows nvmlDeviceGetRemappedRows = nullptr;
  nvml::FnRowRemapperHistogram nvmlDeviceGetRowRemapperHistogram = nullptr;
  nvml::FnSramEccStatus nvmlDeviceGetSramEccErrorStatus = nullptr;
  nvml::FnRetiredPages nvmlDeviceGetRetiredPages = nullptr;
  nvml::FnDeviceI32 nvmlDeviceGetRetiredPagesPendingStatus = nullptr;
  nvml::FnRepairStatus nvmlDeviceGetRepairStatus = nullptr;
  nvml::FnEventSetCreate nvmlEventSetCreate = nullptr;
  nvml::FnRegisterEvents nvmlDeviceRegisterEvents = nullptr;
  nvml::FnEventSetWait nvmlEventSetWait_v2 = nullptr;
  nvml::FnEventSetFree nvmlEventSetFree = nullptr;
  nvml::FnLinkI32 nvmlDeviceGetNvLinkState = nullptr;
  nvml::FnLinkU32 nvmlDeviceGetNvLinkVersion = nullptr;
  nvml::FnLinkErrorCounter nvmlDeviceGetNvLinkErrorCounter = nullptr;
  nvml::FnLinkRemotePci nvmlDeviceGetNvLinkRemotePciInfo_v2 = nullptr;
  nvml::FnLinkI32 nvmlDeviceGetNvLinkRemoteDeviceType = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetCurrPcieLinkGeneration = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetCurrPcieLinkWidth = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetMaxPcieLinkGeneration = nullptr;
  nvml::FnDeviceU32 nvmlDeviceGetMaxPcieLinkWidth = nullptr;
  nvml::FnFieldValues nvmlDeviceGetFieldValues = nullptr;

  std::string driver_version;  // empty until read
  std::string nvml_version;    // empty until read
};

// Where the libraries are looked for. Production code loads the sonames in order; a test names one
// absolute path instead (a relative name is refused, so the working directory is never searched).
struct NvidiaLibraryNames {
  std::vector<std::string> nvml{"libnvidia-ml.so.1", "libnvidia-ml.so"};
  std::vector<std::string> nvapi;  // nvapi has no library on this platform
};
NvidiaLibraryNames& nvidiaLibraryNames();

// Loads, resolves and initialises. Every failure is a driver_error with one line of text, and
// leaves nothing initialised behind.
Result<std::unique_ptr<NvmlLibrary>> loadNvmlLibrary();

// The text of a status code: the library's own message for it, else "nvml error <code>".
std::string nvmlErrorText(const NvmlLibrary& library, nvml::Return status);

}  // namespace xk
