#include "hal/runtime/gpu_runtime.h"

#include <atomic>

#include "core/result.h"
#include "hal/runtime/card_stand_in.h"
#include "hal/runtime/cuda_gpu_runtime.h"

namespace xk {
namespace {

// The one HIP runtime library the program tries.
constexpr const char* kHipLibrary = "libamdhip64.so.7";

std::atomic<GpuRuntime*> g_override_nvidia{nullptr};
std::atomic<GpuRuntime*> g_override_amd{nullptr};

}  // namespace

std::string gpuErrorText(GpuRuntime& rt, int status) {
  std::string message = rt.errorString(status);
  return errorText(message.empty() ? nullptr : message.c_str(), "cuda", status);
}

GpuRuntime& cudaGpuRuntime() {
  static GpuRuntime* rt = makeCudaGpuRuntime().release();  // lives for the process
  return *rt;
}

GpuRuntime& hipGpuRuntime() {
  static GpuRuntime* rt = openHipRuntime(kHipLibrary).release();
  return *rt;
}

GpuRuntime& gpuRuntime(Vendor vendor) {
  bool amd = vendor == Vendor::AMD;
  if (GpuRuntime* o = (amd ? g_override_amd : g_override_nvidia).load()) return *o;
  if (CardStandIn* stand_in = activeCardStandIn()) return stand_in->runtime(vendor);
  return amd ? hipGpuRuntime() : cudaGpuRuntime();
}

void overrideGpuRuntime(Vendor vendor, GpuRuntime* rt) {
  (vendor == Vendor::AMD ? g_override_amd : g_override_nvidia).store(rt);
}

}  // namespace xk
