// A stand-in for the HIP runtime library: two AMD devices answered from fixed values, so the
// loading path of the runtime layer is exercised without an AMD card. Built twice; the second
// build lacks hipMalloc to show how a missing entry point is reported.
#include <cstdio>
#include <cstring>

#include "hal/runtime/hip_api.h"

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

}  // extern "C"
