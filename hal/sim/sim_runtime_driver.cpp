/*
 * Offers a small set of CUDA driver functions by name and keeps the contexts they create. The
 * functions are static and receive no runtime, so driverEntryPoint stores one in a thread-local
 * pointer that they read; a thread must look up an entry point before calling one. Created
 * contexts sit in the runtime's locked set until destroyed and on the creating thread's stack
 * until popped, and the thread's selected device follows creation and popping.
 */
#include "hal/sim/sim_gpu_runtime.h"

#include <algorithm>

namespace xk {

// Null until this thread has asked for an entry point, which is what the driver functions report
// as not initialized.
thread_local SimGpuRuntime* SimGpuRuntime::t_driver_runtime = nullptr;
thread_local std::vector<SimGpuRuntime::DriverContext*> SimGpuRuntime::t_context_stack;

void* SimGpuRuntime::driverEntryPoint(const char* name, int version) {
  if (name == nullptr || !m_machine.spec().driver.entry_points) return nullptr;
  // Set before the name is matched, so even a lookup that ends in null binds this thread to the
  // runtime.
  t_driver_runtime = this;
  const std::string n = name;
  // Each name has a lowest version it is served for; an older request, such as cuCtxCreate with
  // 3010, gets null.
  if (n == "cuDeviceGet" && version >= 2000) return reinterpret_cast<void*>(&driverDeviceGet);
  if (n == "cuCtxCreate" && version >= 3020) return reinterpret_cast<void*>(&driverCtxCreate);
  if (n == "cuCtxPopCurrent" && version >= 4000) return reinterpret_cast<void*>(&driverCtxPopCurrent);
  if (n == "cuCtxDestroy" && version >= 4000) return reinterpret_cast<void*>(&driverCtxDestroy);
  if (n == "cuInit" && version >= 2000) return reinterpret_cast<void*>(&driverInit);
  if (n == "cuCtxGetCurrent" && version >= 4000) return reinterpret_cast<void*>(&driverCtxGetCurrent);
  if (n == "cuGetErrorString" && version >= 6000) return reinterpret_cast<void*>(&driverGetErrorString);
  return nullptr;
}

// The port gives a profiler the card as an opaque pointer with two callbacks that take it back.
// The caller owns the returned context.
SimGpuRuntime::DriverContext* SimGpuRuntime::newContext(SimCard* card, int device, int previous) {
  auto* ctx = new DriverContext;
  ctx->port = XkSimProfilerPort{XK_SIM_PROFILER_PORT_MAGIC, card, &portPartitionCount, &portDramReadBytes};
  ctx->device = device;
  ctx->previous = previous;
  return ctx;
}

int SimGpuRuntime::portPartitionCount(void* card) { return static_cast<SimCard*>(card)->partitionCount(); }

// Writes no more than count values and returns how many were written: with 4 counters and a count
// of 2, the first 2 are copied and 2 is returned.
int SimGpuRuntime::portDramReadBytes(void* card, double* per_partition, int count) {
  const std::vector<double> bytes = static_cast<SimCard*>(card)->dramReadCounters();
  int n = 0;
  for (; n < count && static_cast<size_t>(n) < bytes.size(); ++n) per_partition[n] = bytes[static_cast<size_t>(n)];
  return n;
}

int SimGpuRuntime::driverInit(unsigned flags) {
  if (t_driver_runtime == nullptr) return kDriverNotInitialized;
  return flags == 0 ? 0 : kDriverInvalidValue;
}

int SimGpuRuntime::driverCtxGetCurrent(void** context) {
  SimGpuRuntime* rt = t_driver_runtime;
  if (rt == nullptr) return kDriverNotInitialized;
  if (context == nullptr) return kDriverInvalidValue;
  // A context pushed by this thread takes precedence over the device's primary context.
  if (!t_context_stack.empty()) {
    *context = t_context_stack.back();
    return 0;
  }
  const int device = rt->state().device;
  SimCard* card = rt->cardAt(device);
  // A selected device without a card is not an error here: the call succeeds with a null context.
  if (card == nullptr) {
    *context = nullptr;
    return 0;
  }
  std::lock_guard<std::mutex> lock(rt->m_mu);
  std::unique_ptr<DriverContext>& primary = rt->m_primary[device];
  // Made on first request and reused afterwards, under the lock because threads share the map. It
  // never enters m_contexts, so driverCtxDestroy rejects it.
  if (!primary) primary.reset(newContext(card, device, device));
  *context = primary.get();
  return 0;
}

int SimGpuRuntime::driverGetErrorString(int error, const char** text) {
  if (text == nullptr) return kDriverInvalidValue;
  switch (error) {
    case 0: *text = "no error"; return 0;
    case kDriverInvalidValue: *text = "invalid argument"; return 0;
    case kDriverOutOfMemory: *text = "out of memory"; return 0;
    case kDriverNotInitialized: *text = "initialization error"; return 0;
    case kDriverInvalidDevice: *text = "invalid device ordinal"; return 0;
    case kDriverInvalidContext: *text = "invalid device context"; return 0;
    default: *text = nullptr; return kDriverInvalidValue;
  }
}

int SimGpuRuntime::driverDeviceGet(int* device, int ordinal) {
  SimGpuRuntime* rt = t_driver_runtime;
  if (rt == nullptr) return kDriverNotInitialized;
  if (device == nullptr) return kDriverInvalidValue;
  if (rt->cardAt(ordinal) == nullptr) return kDriverInvalidDevice;
  *device = ordinal;
  return 0;
}

int SimGpuRuntime::driverCtxCreate(void** context, unsigned, int device) {
  SimGpuRuntime* rt = t_driver_runtime;
  if (rt == nullptr) return kDriverNotInitialized;
  if (context == nullptr) return kDriverInvalidValue;
  *context = nullptr;
  if (rt->cardAt(device) == nullptr) return kDriverInvalidDevice;
  if (!rt->m_machine.spec().driver.contexts) return kDriverOutOfMemory;
  // The selected device is saved before it changes. A thread on device 0 that creates a context on
  // device 1 stores 0 as previous, works on 1, and returns to 0 when it pops.
  auto* ctx = newContext(rt->cardAt(device), device, rt->state().device);
  {
    std::lock_guard<std::mutex> lock(rt->m_mu);
    rt->m_contexts.insert(ctx);
  }
  t_context_stack.push_back(ctx);
  rt->state().device = device;
  *context = ctx;
  return 0;
}

// Takes the context off the stack without destroying it: it stays in m_contexts, and in the leak
// report, until driverCtxDestroy.
int SimGpuRuntime::driverCtxPopCurrent(void** context) {
  SimGpuRuntime* rt = t_driver_runtime;
  if (rt == nullptr) return kDriverNotInitialized;
  if (t_context_stack.empty()) return kDriverInvalidContext;
  DriverContext* ctx = t_context_stack.back();
  t_context_stack.pop_back();
  rt->state().device = ctx->previous;
  if (context != nullptr) *context = ctx;
  return 0;
}

int SimGpuRuntime::driverCtxDestroy(void* context) {
  SimGpuRuntime* rt = t_driver_runtime;
  if (rt == nullptr) return kDriverNotInitialized;
  auto* ctx = static_cast<DriverContext*>(context);
  {
    std::lock_guard<std::mutex> lock(rt->m_mu);
    // Membership is checked by pointer value before anything is read through it, so an unknown or
    // already destroyed context is refused without being touched.
    if (rt->m_contexts.erase(ctx) == 0) return kDriverInvalidContext;
  }
  auto& stack = t_context_stack;
  // A context may be destroyed while still current, so it is removed from this thread's stack
  // before deletion. The selected device is not restored here; only a pop does that.
  stack.erase(std::remove(stack.begin(), stack.end(), ctx), stack.end());
  delete ctx;
  return 0;
}

}  // namespace xk
