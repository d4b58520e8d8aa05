// A runtime that cannot be used: every call fails with one status and one message. Stands in for
// a runtime that is not built in, a library that does not load, or an unreadable simulated machine.
#pragma once

#include <memory>
#include <string>

#include "hal/runtime/gpu_runtime.h"

namespace xk {

std::unique_ptr<GpuRuntime> makeUnavailableGpuRuntime(Vendor vendor, const char* family, int status,
                                                      std::string message);

}  // namespace xk
