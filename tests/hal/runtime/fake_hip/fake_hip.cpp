// A stand-in for the HIP runtime library: two AMD devices answered from fixed values, so the
// loading path of the runtime layer is exercised without an AMD card. Built twice; the second
// build lacks hipMalloc to show how a missing entry point is reported.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "hal/runtime/hip_api.h"
#include "tests/hal/runtime/fake_hip/fake_hip_record.h"

using xk::hip::hipDeviceProp;
using xk::hip::hipError_t;

namespace {
thread_local int t_device = 0;
thread_local hipError_t t_last = 0;
char g_memory[4096];
bool g_taken = false;

hipError_t note(hipError_t e) {
  if (e) t_last = e;
  return e;
}
struct FakeModule {
  const char* image;
  size_t size;
};
struct FakeFunction {
  std::string symbol;
};
// The library owns what its handles point to, as the real runtime does: a program that keeps its
// modules for its lifetime leaks nothing.
template <typename T>
T* owned(T value) {
  static std::mutex mutex;
  static std::deque<std::unique_ptr<T>> objects;
  std::lock_guard lock(mutex);
  return objects.emplace_back(std::make_unique<T>(std::move(value))).get();
}

}  // namespace

extern "C" {

hipError_t hipGetDeviceCount(int* count) {
  *count = 2;
  return 0;
}

hipError_t hipGetDevicePropertiesR0600(hipDeviceProp* p, int device) {
  if (device < 0 || device > 1) return note(101);
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "Fake Radeon %d", device);
  std::snprintf(p->gcnArchName, sizeof p->gcnArchName, "%s", device == 0 ? "gfx1031:sramecc-:xnack-" : "gfx1030");
  p->totalGlobalMem = (device + 1) * (1ull << 30);
  p->multiProcessorCount = 40 + device;
  p->clockRate = 2600000;
  p->memoryClockRate = 1000000;
  p->l2CacheSize = 4 << 20;
  p->memoryBusWidth = 192;
  p->pciDomainID = 0;
  p->pciBusID = 0x0a + device;
  p->pciDeviceID = 0;
  p->major = 10;
  p->minor = 3;
  p->integrated = 0;
  return 0;
}

hipError_t hipDeviceGetAttribute(int* value, int attr, int device) {
  if (device < 0 || device > 1) return note(101);
  if (attr == xk::hip::kAttrHostNativeAtomicSupported) {
    *value = 1;
    return 0;
  }
  return note(1);
}

hipError_t hipRuntimeGetVersion(int* v) {
  *v = 60342134;
  return 0;
}
hipError_t hipSetDevice(int device) {
  if (device < 0 || device > 1) return note(101);
  t_device = device;
  return 0;
}
hipError_t hipGetDevice(int* device) {
  *device = t_device;
  return 0;
}
hipError_t hipDeviceSynchronize() { return 0; }
hipError_t hipGetLastError() {
  hipError_t e = t_last;
  t_last = 0;
  return e;
}
const char* hipGetErrorString(hipError_t e) {
  switch (e) {
    case 0: return "hipSuccess";
    case 1: return "invalid argument";
    case 98: return "invalid device function";
    case 101: return "invalid device ordinal";
    case 209: return "no kernel image is available for execution on the device";
  }
  return "unknown error";
}
#ifndef FAKE_HIP_WITHOUT_MALLOC
hipError_t hipMalloc(void** p, size_t bytes) {
  if (g_taken || bytes > sizeof g_memory) return note(2);
  g_taken = true;
  *p = g_memory;
  return 0;
}
#endif
hipError_t hipFree(void* p) {
  if (p != g_memory || !g_taken) return note(1);
  g_taken = false;
  return 0;
}
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, int) {
  std::memmove(dst, src, bytes);
  return 0;
}

// Modules: a loaded image is kept by address; a function is found when its symbol's text is in
// the image. Launches are recorded for the tests, which read them through fake_hip_record.
FakeHipRecord* fake_hip_record() {
  static FakeHipRecord record;
  return &record;
}

hipError_t hipModuleLoadData(void** module, const void* image) {
  // The stand-in's images are text: "image:<size>:" then the symbols it holds.
  const char* text = static_cast<const char*>(image);
  if (std::strncmp(text, "image:", 6) != 0) return note(200);  // invalid image
  fake_hip_record()->loads.emplace_back(t_device, image);
  *module = owned(FakeModule{text, std::strlen(text)});
  return 0;
}

hipError_t hipModuleGetFunction(void** function, void* module, const char* name) {
  const auto* m = static_cast<const FakeModule*>(module);
  std::string wanted = std::string(" ") + name + " ";
  if (std::string(m->image, m->size).find(wanted) == std::string::npos) return note(500);  // not found
  *function = owned(FakeFunction{name});
  return 0;
}

hipError_t hipModuleLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                 unsigned bz, unsigned shared_bytes, void* stream, void** params, void** extra) {
  if (params || !extra || extra[0] != reinterpret_cast<void*>(1) || extra[2] != reinterpret_cast<void*>(2) ||
      extra[4] != reinterpret_cast<void*>(3)) {
    return note(1);
  }
  const auto* bytes = static_cast<const unsigned char*>(extra[1]);
  size_t size = *static_cast<size_t*>(extra[3]);
  fake_hip_record()->launches.push_back(FakeHipLaunch{static_cast<FakeFunction*>(function)->symbol,
                                                      {gx, gy, gz}, {bx, by, bz}, shared_bytes, stream,
                                                      std::vector<unsigned char>(bytes, bytes + size)});
  return 0;
}

}  // extern "C"
