// The HIP runtime behind the GPU runtime layer, opened by name on first use with its entry points
// resolved one by one. Kernels with an AMD side are launched from the program's embedded code
// objects: the object of the card's architecture is loaded as a module once per card and
// process, and each kernel is found in it by its symbol. A kernel without an AMD side answers
// the runtime's "invalid device function" status; a card whose architecture has no code object
// answers "no kernel image", naming its architecture.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "hal/runtime/hip_device.h"

#include "hal/runtime/device_properties_copy.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/hip_api.h"
#include "hal/runtime/unavailable_gpu_runtime.h"

namespace xk {
namespace {

using namespace xk::hip;

// Statuses this layer raises itself are kept per thread and answered by the next last-error call,
// as the runtime would.
thread_local std::unordered_map<const void*, int> t_own_errors;

int hipAttr(DeviceAttr attr) {
  switch (attr) {
    case DeviceAttr::ComputeCapabilityMajor: return kAttrComputeCapabilityMajor;
    case DeviceAttr::ComputeCapabilityMinor: return kAttrComputeCapabilityMinor;
    case DeviceAttr::MultiProcessorCount: return kAttrMultiprocessorCount;
    case DeviceAttr::ClockRateKhz: return kAttrClockRate;
    case DeviceAttr::MemoryClockRateKhz: return kAttrMemoryClockRate;
    case DeviceAttr::MemoryBusWidth: return kAttrMemoryBusWidth;
    case DeviceAttr::L2CacheSize: return kAttrL2CacheSize;
    case DeviceAttr::KernelExecTimeout: return kAttrKernelExecTimeout;
    case DeviceAttr::Integrated: return kAttrIntegrated;
    case DeviceAttr::HostNativeAtomicSupported: return kAttrHostNativeAtomicSupported;
    case DeviceAttr::PageableMemoryAccessUsesHostPageTables: return kAttrPageableMemoryAccessUsesHostPageTables;
    case DeviceAttr::MaxSharedMemoryPerBlockOptin: return kAttrSharedMemPerBlockOptin;
    case DeviceAttr::MaxThreadsPerBlock: return kAttrMaxThreadsPerBlock;
    case DeviceAttr::WarpSize: return kAttrWarpSize;
    case DeviceAttr::WallClockRateKhz: return kAttrWallClockRate;
    case DeviceAttr::NumaId: break;
  }
  return -1;
}

class HipGpuRuntime final : public GpuRuntime {
 public:
  explicit HipGpuRuntime(void* lib) : m_lib(lib) {}
  ~HipGpuRuntime() override = default;  // the library stays loaded for the process

  // Resolves every entry point; answers the name of the first required one that is missing.
  const char* resolve() {
#define XK_HIP_SYM(member, name, required)                                 \
  member = reinterpret_cast<decltype(member)>(dlsym(m_lib, name));         \
  if (!member && (required)) return name;
    XK_HIP_SYM(m_getDeviceCount, "hipGetDeviceCount", true)
    XK_HIP_SYM(m_getDeviceProperties, "hipGetDevicePropertiesR0600", true)
    XK_HIP_SYM(m_deviceGetAttribute, "hipDeviceGetAttribute", true)
    XK_HIP_SYM(m_deviceGetPciBusId, "hipDeviceGetPCIBusId", false)
    XK_HIP_SYM(m_runtimeGetVersion, "hipRuntimeGetVersion", true)
    XK_HIP_SYM(m_driverGetVersion, "hipDriverGetVersion", false)
    XK_HIP_SYM(m_setDevice, "hipSetDevice", true)
    XK_HIP_SYM(m_getDevice, "hipGetDevice", true)
    XK_HIP_SYM(m_deviceSynchronize, "hipDeviceSynchronize", true)
    XK_HIP_SYM(m_getLastError, "hipGetLastError", true)
    XK_HIP_SYM(m_peekAtLastError, "hipPeekAtLastError", false)
    XK_HIP_SYM(m_getErrorString, "hipGetErrorString", true)
    XK_HIP_SYM(m_getErrorName, "hipGetErrorName", false)
    XK_HIP_SYM(m_memGetInfo, "hipMemGetInfo", false)
    XK_HIP_SYM(m_malloc, "hipMalloc", true)
    XK_HIP_SYM(m_free, "hipFree", true)
    XK_HIP_SYM(m_hostMalloc, "hipHostMalloc", false)
    XK_HIP_SYM(m_hostFree, "hipHostFree", false)
    XK_HIP_SYM(m_hostGetDevicePointer, "hipHostGetDevicePointer", false)
    XK_HIP_SYM(m_memset, "hipMemset", false)
    XK_HIP_SYM(m_memsetAsync, "hipMemsetAsync", false)
    XK_HIP_SYM(m_memcpy, "hipMemcpy", true)
    XK_HIP_SYM(m_memcpyAsync, "hipMemcpyAsync", false)
    XK_HIP_SYM(m_memcpyPeerAsync, "hipMemcpyPeerAsync", false)
    XK_HIP_SYM(m_canAccessPeer, "hipDeviceCanAccessPeer", false)
    XK_HIP_SYM(m_enablePeerAccess, "hipDeviceEnablePeerAccess", false)
    XK_HIP_SYM(m_disablePeerAccess, "hipDeviceDisablePeerAccess", false)
    XK_HIP_SYM(m_streamCreate, "hipStreamCreate", false)
    XK_HIP_SYM(m_streamCreateWithFlags, "hipStreamCreateWithFlags", false)
    XK_HIP_SYM(m_streamDestroy, "hipStreamDestroy", false)
    XK_HIP_SYM(m_streamSynchronize, "hipStreamSynchronize", false)
    XK_HIP_SYM(m_streamQuery, "hipStreamQuery", false)
    XK_HIP_SYM(m_eventCreate, "hipEventCreate", false)
    XK_HIP_SYM(m_eventCreateWithFlags, "hipEventCreateWithFlags", false)
    XK_HIP_SYM(m_eventDestroy, "hipEventDestroy", false)
    XK_HIP_SYM(m_eventRecord, "hipEventRecord", false)
    XK_HIP_SYM(m_eventSynchronize, "hipEventSynchronize", false)
    XK_HIP_SYM(m_eventQuery, "hipEventQuery", false)
    XK_HIP_SYM(m_eventElapsedTime, "hipEventElapsedTime", false)
    XK_HIP_SYM(m_moduleLoadData, "hipModuleLoadData", false)
    XK_HIP_SYM(m_moduleGetFunction, "hipModuleGetFunction", false)
    XK_HIP_SYM(m_moduleLaunchKernel, "hipModuleLaunchKernel", false)
#undef XK_HIP_SYM
    return nullptr;
  }

  Vendor vendor() const override { return Vendor::AMD; }
  const char* family() const override { return "hip"; }

  int getDeviceCount(int* count) override { return m_getDeviceCount(count); }
  int getDeviceProperties(DeviceProperties* out, int device) override {
    hipDeviceProp p;
    std::memset(&p, 0, sizeof p);
    int st = m_getDeviceProperties(&p, device);
    if (st != 0) return st;
    *out = DeviceProperties{};
    std::memcpy(out->name, p.name, sizeof out->name - 1);
    std::memcpy(out->gcn_arch_name, p.gcnArchName, sizeof out->gcn_arch_name - 1);
    std::memcpy(out->uuid, p.uuid, sizeof out->uuid);
    copyCommonDeviceProperties(p, out);
    out->clock_rate_khz = p.clockRate;
    out->memory_clock_rate_khz = p.memoryClockRate;
    out->large_bar = p.isLargeBar;
    return 0;
  }
  int deviceGetAttribute(int* value, DeviceAttr attr, int device) override {
    int a = hipAttr(attr);
    if (a < 0) return own(gpu_status::kInvalidValue);
    return m_deviceGetAttribute(value, a, device);
  }
  int deviceGetPciBusId(char* buf, int len, int device) override {
    if (m_deviceGetPciBusId) return m_deviceGetPciBusId(buf, len, device);
    return own(gpu_status::kNotSupported);
  }
  int runtimeGetVersion(int* v) override { return m_runtimeGetVersion(v); }
  int driverGetVersion(int* v) override { return m_driverGetVersion ? m_driverGetVersion(v) : own(gpu_status::kNotSupported); }
  int setDevice(int device) override { return m_setDevice(device); }
  int getDevice(int* device) override { return m_getDevice(device); }
  int deviceSynchronize() override { return m_deviceSynchronize(); }
  int getLastError() override {
    int mine = takeOwn();
    int theirs = m_getLastError();
    return mine != 0 ? mine : theirs;
  }
  int peekAtLastError() override {
    auto it = t_own_errors.find(this);
    if (it != t_own_errors.end() && it->second != 0) return it->second;
    return m_peekAtLastError ? m_peekAtLastError() : 0;
  }
  std::string errorString(int status) override {
    if (status == gpu_status::kNoKernelImage) {
      std::lock_guard lock(m_modules_mutex);
      if (!m_no_image_text.empty()) return m_no_image_text;
    }
    const char* s = m_getErrorString(status);
    return s ? std::string(s) : std::string();
  }
  std::string errorName(int status) override {
    const char* s = m_getErrorName ? m_getErrorName(status) : nullptr;
    return s ? std::string(s) : std::string();
  }

  int memGetInfo(size_t* f, size_t* t) override { return call(m_memGetInfo, f, t); }
  int malloc(void** p, size_t bytes) override { return m_malloc(p, bytes); }
  int free(void* p) override { return m_free(p); }
  int hostAlloc(void** p, size_t bytes, unsigned flags) override { return call(m_hostMalloc, p, bytes, flags); }
  int freeHost(void* p) override { return call(m_hostFree, p); }
  int hostGetDevicePointer(void** d, void* h, unsigned flags) override { return call(m_hostGetDevicePointer, d, h, flags); }
  int memset(void* p, int v, size_t n) override { return call(m_memset, p, v, n); }
  int memsetAsync(void* p, int v, size_t n, GpuStream s) override { return call(m_memsetAsync, p, v, n, s); }
  int memcpy(void* d, const void* s, size_t n, CopyKind k) override { return m_memcpy(d, s, n, static_cast<int>(k)); }
  int memcpyAsync(void* d, const void* s, size_t n, CopyKind k, GpuStream st) override {
    return call(m_memcpyAsync, d, s, n, static_cast<int>(k), st);
  }
  int memcpyPeerAsync(void* d, int dd, const void* s, int sd, size_t n, GpuStream st) override {
    return call(m_memcpyPeerAsync, d, dd, s, sd, n, st);
  }
  int deviceCanAccessPeer(int* can, int device, int peer) override { return call(m_canAccessPeer, can, device, peer); }
  int deviceEnablePeerAccess(int peer, unsigned flags) override { return call(m_enablePeerAccess, peer, flags); }
  int deviceDisablePeerAccess(int peer) override { return call(m_disablePeerAccess, peer); }
  int streamCreate(GpuStream* s) override { return call(m_streamCreate, s); }
  int streamCreateWithFlags(GpuStream* s, unsigned f) override { return call(m_streamCreateWithFlags, s, f); }
  int streamDestroy(GpuStream s) override { return call(m_streamDestroy, s); }
  int streamSynchronize(GpuStream s) override { return call(m_streamSynchronize, s); }
  int streamQuery(GpuStream s) override { return call(m_streamQuery, s); }
  int eventCreate(GpuEvent* e) override { return call(m_eventCreate, e); }
  int eventCreateWithFlags(GpuEvent* e, unsigned f) override { return call(m_eventCreateWithFlags, e, f); }
  int eventDestroy(GpuEvent e) override { return call(m_eventDestroy, e); }
  int eventRecord(GpuEvent e, GpuStream s) override { return call(m_eventRecord, e, s); }
  int eventSynchronize(GpuEvent e) override { return call(m_eventSynchronize, e); }
  int eventQuery(GpuEvent e) override { return call(m_eventQuery, e); }
  int eventElapsedTime(float* ms, GpuEvent a, GpuEvent b) override { return call(m_eventElapsedTime, ms, a, b); }

  int launchKernel(const KernelInfo& k, const LaunchShape& shape, const void* args) override {
    if (!k.hip || !m_moduleLoadData || !m_moduleGetFunction || !m_moduleLaunchKernel) {
      return own(gpu_status::kInvalidDeviceFunction);
    }
    hipFunction_t fn = nullptr;
    int st = function(*k.hip, &fn);
    if (st != 0) return st;
    size_t bytes = k.args_size;
    void* extra[] = {kLaunchParamBufferPointer, const_cast<void*>(args), kLaunchParamBufferSize, &bytes,
                     kLaunchParamEnd};
    return m_moduleLaunchKernel(fn, shape.grid.x, shape.grid.y, shape.grid.z, shape.block.x, shape.block.y,
                                shape.block.z, static_cast<unsigned>(shape.shared_bytes), shape.stream, nullptr,
                                extra);
  }
  int funcGetAttributes(FuncAttributes*, const KernelInfo&) override { return own(gpu_status::kInvalidDeviceFunction); }
  int funcSetMaxDynamicSharedMemory(const KernelInfo&, int) override { return own(gpu_status::kInvalidDeviceFunction); }
  int occupancyMaxActiveBlocksPerMultiprocessor(int*, const KernelInfo&, int, size_t, unsigned) override {
    return own(gpu_status::kInvalidDeviceFunction);
  }

 private:
  int own(int status) {
    t_own_errors[this] = status;
    return status;
  }
  int takeOwn() {
    auto it = t_own_errors.find(this);
    if (it == t_own_errors.end()) return 0;
    int v = it->second;
    t_own_errors.erase(it);
    return v;
  }
  // The kernel's function on the current device, loading the code object of the device's
  // architecture as a module on first use.
  int function(const HipKernelOps& ops, hipFunction_t* out) {
    int device = 0;
    int st = m_getDevice(&device);
    if (st != 0) return st;
    std::lock_guard lock(m_modules_mutex);
    Module& m = m_modules[{device, ops.objects}];
    if (!m.module) {
      if (m.arch.empty()) {
        hipDeviceProp p;
        std::memset(&p, 0, sizeof p);
        st = m_getDeviceProperties(&p, device);
        if (st != 0) return st;
        p.gcnArchName[sizeof p.gcnArchName - 1] = '\0';
        m.arch = archFromGcnName(p.gcnArchName);
      }
      const HipCodeObject* object = nullptr;
      std::string carried;
      for (const HipCodeObject& o : ops.objects()) {
        if (m.arch == o.target) object = &o;
        carried += carried.empty() ? "" : " ";
        carried += o.target;
      }
      if (!object) {
        m_no_image_text = "no kernel image for " + (m.arch.empty() ? std::string("this card") : m.arch) +
                          " (this program carries AMD code for " + carried + ")";
        return own(gpu_status::kNoKernelImage);
      }
      st = m_moduleLoadData(&m.module, object->begin);
      if (st != 0) {
        m.module = nullptr;
        return st;
      }
    }
    auto found = m.functions.find(ops.symbol);
    if (found != m.functions.end()) {
      *out = found->second;
      return 0;
    }
    st = m_moduleGetFunction(out, m.module, ops.symbol);
    if (st != 0) return st;
    m.functions.emplace(ops.symbol, *out);
    return 0;
  }

  template <typename Fn, typename... A>
  int call(Fn fn, A... a) {
    return fn ? fn(a...) : own(gpu_status::kNotSupported);
  }

  void* m_lib;
  // One module per card and code-object set, loaded once for the process.
  struct Module {
    std::string arch;
    hipModule_t module = nullptr;
    std::map<std::string, hipFunction_t> functions;
  };
  std::mutex m_modules_mutex;
  std::map<std::pair<int, std::span<const HipCodeObject> (*)()>, Module> m_modules;
  std::string m_no_image_text;
  ModuleLoadDataFn m_moduleLoadData = nullptr;
  ModuleGetFunctionFn m_moduleGetFunction = nullptr;
  ModuleLaunchKernelFn m_moduleLaunchKernel = nullptr;
  GetDeviceCountFn m_getDeviceCount = nullptr;
  GetDevicePropertiesFn m_getDeviceProperties = nullptr;
  DeviceGetAttributeFn m_deviceGetAttribute = nullptr;
  DeviceGetPciBusIdFn m_deviceGetPciBusId = nullptr;
  GetVersionFn m_runtimeGetVersion = nullptr;
  GetVersionFn m_driverGetVersion = nullptr;
  SetDeviceFn m_setDevice = nullptr;
  GetDeviceFn m_getDevice = nullptr;
  VoidFn m_deviceSynchronize = nullptr;
  VoidFn m_getLastError = nullptr;
  VoidFn m_peekAtLastError = nullptr;
  ErrorTextFn m_getErrorString = nullptr;
  ErrorTextFn m_getErrorName = nullptr;
  MemGetInfoFn m_memGetInfo = nullptr;
  MallocFn m_malloc = nullptr;
  FreeFn m_free = nullptr;
  HostMallocFn m_hostMalloc = nullptr;
  FreeFn m_hostFree = nullptr;
  HostGetDevicePointerFn m_hostGetDevicePointer = nullptr;
  MemsetFn m_memset = nullptr;
  MemsetAsyncFn m_memsetAsync = nullptr;
  MemcpyFn m_memcpy = nullptr;
  MemcpyAsyncFn m_memcpyAsync = nullptr;
  MemcpyPeerAsyncFn m_memcpyPeerAsync = nullptr;
  CanAccessPeerFn m_canAccessPeer = nullptr;
  EnablePeerAccessFn m_enablePeerAccess = nullptr;
  DisablePeerAccessFn m_disablePeerAccess = nullptr;
  StreamCreateFn m_streamCreate = nullptr;
  StreamCreateWithFlagsFn m_streamCreateWithFlags = nullptr;
  StreamFn m_streamDestroy = nullptr;
  StreamFn m_streamSynchronize = nullptr;
  StreamFn m_streamQuery = nullptr;
  EventCreateFn m_eventCreate = nullptr;
  EventCreateWithFlagsFn m_eventCreateWithFlags = nullptr;
  EventFn m_eventDestroy = nullptr;
  EventRecordFn m_eventRecord = nullptr;
  EventFn m_eventSynchronize = nullptr;
  EventFn m_eventQuery = nullptr;
  EventElapsedTimeFn m_eventElapsedTime = nullptr;
};

}  // namespace

std::unique_ptr<GpuRuntime> openHipRuntime(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    return makeUnavailableGpuRuntime(Vendor::AMD, "hip", gpu_status::kInsufficientDriver,
                                     std::string("the HIP runtime library ") + library + " could not be loaded");
  }
  auto rt = std::make_unique<HipGpuRuntime>(lib);
  if (const char* missing = rt->resolve()) {
    return makeUnavailableGpuRuntime(Vendor::AMD, "hip", gpu_status::kInsufficientDriver,
                                     std::string("the HIP runtime library ") + library + " lacks " + missing);
  }
  return rt;
}

}  // namespace xk
