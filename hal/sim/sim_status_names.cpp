/*
 * Turns a status number into two fixed strings, its message and its name, through two switches
 * that list the same statuses. The functions share no state, and the strings are literals that
 * stay valid for the whole run and are not freed by the caller. A status added to one switch needs
 * its case in the other, or the two answers disagree about whether it is known.
 */
#include "hal/sim/sim_status_names.h"

#include "hal/runtime/gpu_types.h"

namespace xk {

// Success is the literal 0; the other cases take their numbers from `gpu_status`. Two of those
// constants with one value would not compile here, since a switch allows no duplicate case.
const char* simStatusMessage(int status) {
  switch (status) {
    case 0: return "no error";
    case gpu_status::kInvalidValue: return "invalid argument";
    case gpu_status::kOutOfMemory: return "out of memory";
    case gpu_status::kInvalidConfiguration: return "invalid configuration argument";
    case gpu_status::kInvalidDeviceFunction: return "invalid device function";
    case gpu_status::kNoDevice: return "no GPU device is detected";
    case gpu_status::kInvalidDevice: return "invalid device ordinal";
    case gpu_status::kNoKernelImage: return "no kernel image is available for execution on the device";
    case gpu_status::kPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case gpu_status::kInvalidResourceHandle: return "invalid resource handle";
    case gpu_status::kNotReady: return "device not ready";
    case gpu_status::kIllegalAddress: return "an illegal memory access was encountered";
    case gpu_status::kPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case gpu_status::kPeerAccessNotEnabled: return "peer access has not been enabled";
    case gpu_status::kLaunchFailure: return "unspecified launch failure";
    case gpu_status::kNotSupported: return "operation not supported";
    case gpu_status::kUnknown: return "unknown error";
  }
  // A number without a case gets null, not a general text, so a caller can tell an unlisted status
  // from `kUnknown`, and must check before printing.
  return nullptr;
}

// The vendor prefix is left to the caller, so one table serves both runtimes: with the prefix
// "cuda", `kNotReady` becomes "cudaErrorNotReady".
const char* simStatusName(int status) {
  switch (status) {
    case 0: return "Success";
    case gpu_status::kInvalidValue: return "ErrorInvalidValue";
    case gpu_status::kOutOfMemory: return "ErrorMemoryAllocation";
    case gpu_status::kInvalidConfiguration: return "ErrorInvalidConfiguration";
    case gpu_status::kInvalidDeviceFunction: return "ErrorInvalidDeviceFunction";
    case gpu_status::kNoDevice: return "ErrorNoDevice";
    case gpu_status::kInvalidDevice: return "ErrorInvalidDevice";
    case gpu_status::kNoKernelImage: return "ErrorNoKernelImageForDevice";
    case gpu_status::kPeerAccessUnsupported: return "ErrorPeerAccessUnsupported";
    case gpu_status::kInvalidResourceHandle: return "ErrorInvalidResourceHandle";
    case gpu_status::kNotReady: return "ErrorNotReady";
    case gpu_status::kIllegalAddress: return "ErrorIllegalAddress";
    case gpu_status::kPeerAccessAlreadyEnabled: return "ErrorPeerAccessAlreadyEnabled";
    case gpu_status::kPeerAccessNotEnabled: return "ErrorPeerAccessNotEnabled";
    case gpu_status::kLaunchFailure: return "ErrorLaunchFailure";
    case gpu_status::kNotSupported: return "ErrorNotSupported";
    case gpu_status::kUnknown: return "ErrorUnknown";
  }
  // Null marks a status outside the table, as in `simStatusMessage`.
  return nullptr;
}

}  // namespace xk
