// The CUDA runtime (linked statically) behind the GPU runtime layer. Host code only; kept free of
// calls into the rest of the program so the device-code library links on its own.
#include <cuda_runtime_api.h>

#include <cstring>

#include "hal/runtime/cuda_gpu_runtime.h"
#include "hal/runtime/device_properties_copy.h"

namespace xk {
namespace {

cudaDeviceAttr cudaAttr(DeviceAttr attr, bool* known) {
  *known = true;
  switch (attr) {
    case DeviceAttr::ComputeCapabilityMajor: return cudaDevAttrComputeCapabilityMajor;
    case DeviceAttr::ComputeCapabilityMinor: return cudaDevAttrComputeCapabilityMinor;
    case DeviceAttr::MultiProcessorCount: return cudaDevAttrMultiProcessorCount;
    case DeviceAttr::ClockRateKhz: return cudaDevAttrClockRate;
    case DeviceAttr::MemoryClockRateKhz: return cudaDevAttrMemoryClockRate;
    case DeviceAttr::MemoryBusWidth: return cudaDevAttrGlobalMemoryBusWidth;
    case DeviceAttr::L2CacheSize: return cudaDevAttrL2CacheSize;
    case DeviceAttr::KernelExecTimeout: return cudaDevAttrKernelExecTimeout;
    case DeviceAttr::Integrated: return cudaDevAttrIntegrated;
    case DeviceAttr::HostNativeAtomicSupported: return cudaDevAttrHostNativeAtomicSupported;
    case DeviceAttr::PageableMemoryAccessUsesHostPageTables:
      return cudaDevAttrPageableMemoryAccessUsesHostPageTables;
    case DeviceAttr::NumaId: return cudaDevAttrNumaId;
    case DeviceAttr::MaxSharedMemoryPerBlockOptin: return cudaDevAttrMaxSharedMemoryPerBlockOptin;
    case DeviceAttr::MaxThreadsPerBlock: return cudaDevAttrMaxThreadsPerBlock;
    case DeviceAttr::WarpSize: return cudaDevAttrWarpSize;
    case DeviceAttr::WallClockRateKhz: break;
  }
  *known = false;
  return cudaDevAttrMaxThreadsPerBlock;
}

class CudaGpuRuntime final : public GpuRuntime {
 public:
  Vendor vendor() const override { return Vendor::NVIDIA; }
  const char* family() const override { return "cuda"; }

  int getDeviceCount(int* count) override { return cudaGetDeviceCount(count); }

  int getDeviceProperties(DeviceProperties* out, int device) override {
    cudaDeviceProp p;
    std::memset(&p, 0, sizeof p);
    cudaError_t st = cudaGetDeviceProperties(&p, device);
    if (st != cudaSuccess) return st;
    *out = DeviceProperties{};
    std::memcpy(out->name, p.name, sizeof out->name - 1);
    std::memcpy(out->uuid, p.uuid.bytes, sizeof out->uuid);
    copyCommonDeviceProperties(p, out);
    // The clock rates are attributes only in this runtime; an unread one stays 0.
    int v = 0;
    if (cudaDeviceGetAttribute(&v, cudaDevAttrClockRate, device) == cudaSuccess) out->clock_rate_khz = v;
    else cudaGetLastError();
    if (cudaDeviceGetAttribute(&v, cudaDevAttrMemoryClockRate, device) == cudaSuccess) out->memory_clock_rate_khz = v;
    else cudaGetLastError();
    return cudaSuccess;
  }

  int deviceGetAttribute(int* value, DeviceAttr attr, int device) override {
    bool known = false;
    cudaDeviceAttr a = cudaAttr(attr, &known);
    if (!known) return cudaErrorInvalidValue;
    return cudaDeviceGetAttribute(value, a, device);
  }
  int deviceGetPciBusId(char* buf, int len, int device) override { return cudaDeviceGetPCIBusId(buf, len, device); }
  int runtimeGetVersion(int* v) override { return cudaRuntimeGetVersion(v); }
  int driverGetVersion(int* v) override { return cudaDriverGetVersion(v); }
  int setDevice(int device) override { return cudaSetDevice(device); }
  int getDevice(int* device) override { return cudaGetDevice(device); }
  int deviceSynchronize() override { return cudaDeviceSynchronize(); }
  int getLastError() override { return cudaGetLastError(); }
  int peekAtLastError() override { return cudaPeekAtLastError(); }
  std::string errorString(int status) override {
    const char* s = cudaGetErrorString(static_cast<cudaError_t>(status));
    return s ? std::string(s) : std::string();
  }
  std::string errorName(int status) override {
    const char* s = cudaGetErrorName(static_cast<cudaError_t>(status));
    return s ? std::string(s) : std::string();
  }

  int memGetInfo(size_t* free_bytes, size_t* total_bytes) override { return cudaMemGetInfo(free_bytes, total_bytes); }
  int malloc(void** ptr, size_t bytes) override { return cudaMalloc(ptr, bytes); }
  int free(void* ptr) override { return cudaFree(ptr); }
  int hostAlloc(void** ptr, size_t bytes, unsigned flags) override { return cudaHostAlloc(ptr, bytes, flags); }
  int freeHost(void* ptr) override { return cudaFreeHost(ptr); }
  int hostGetDevicePointer(void** d, void* h, unsigned flags) override { return cudaHostGetDevicePointer(d, h, flags); }
  int memset(void* ptr, int value, size_t bytes) override { return cudaMemset(ptr, value, bytes); }
  int memsetAsync(void* ptr, int value, size_t bytes, GpuStream s) override {
    return cudaMemsetAsync(ptr, value, bytes, static_cast<cudaStream_t>(s));
  }
  int memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) override {
    return cudaMemcpy(dst, src, bytes, static_cast<cudaMemcpyKind>(kind));
  }
  int memcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s) override {
    return cudaMemcpyAsync(dst, src, bytes, static_cast<cudaMemcpyKind>(kind), static_cast<cudaStream_t>(s));
  }
  int memcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes, GpuStream s) override {
    return cudaMemcpyPeerAsync(dst, dst_device, src, src_device, bytes, static_cast<cudaStream_t>(s));
  }

  int deviceCanAccessPeer(int* can, int device, int peer) override { return cudaDeviceCanAccessPeer(can, device, peer); }
  int deviceEnablePeerAccess(int peer, unsigned flags) override { return cudaDeviceEnablePeerAccess(peer, flags); }
  int deviceDisablePeerAccess(int peer) override { return cudaDeviceDisablePeerAccess(peer); }

  int streamCreate(GpuStream* s) override { return cudaStreamCreate(reinterpret_cast<cudaStream_t*>(s)); }
  int streamCreateWithFlags(GpuStream* s, unsigned flags) override {
    return cudaStreamCreateWithFlags(reinterpret_cast<cudaStream_t*>(s), flags);
  }
  int streamDestroy(GpuStream s) override { return cudaStreamDestroy(static_cast<cudaStream_t>(s)); }
  int streamSynchronize(GpuStream s) override { return cudaStreamSynchronize(static_cast<cudaStream_t>(s)); }
  int streamQuery(GpuStream s) override { return cudaStreamQuery(static_cast<cudaStream_t>(s)); }
  int eventCreate(GpuEvent* e) override { return cudaEventCreate(reinterpret_cast<cudaEvent_t*>(e)); }
  int eventCreateWithFlags(GpuEvent* e, unsigned flags) override {
    return cudaEventCreateWithFlags(reinterpret_cast<cudaEvent_t*>(e), flags);
  }
  int eventDestroy(GpuEvent e) override { return cudaEventDestroy(static_cast<cudaEvent_t>(e)); }
  int eventRecord(GpuEvent e, GpuStream s) override {
    return cudaEventRecord(static_cast<cudaEvent_t>(e), static_cast<cudaStream_t>(s));
  }
  int eventSynchronize(GpuEvent e) override { return cudaEventSynchronize(static_cast<cudaEvent_t>(e)); }
  int eventQuery(GpuEvent e) override { return cudaEventQuery(static_cast<cudaEvent_t>(e)); }
  int eventElapsedTime(float* ms, GpuEvent a, GpuEvent b) override {
    return cudaEventElapsedTime(ms, static_cast<cudaEvent_t>(a), static_cast<cudaEvent_t>(b));
  }

  void* driverEntryPoint(const char* name, int version) override {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
    const cudaError_t st = cudaGetDriverEntryPointByVersion(name, &fn, static_cast<unsigned>(version), cudaEnableDefault, &found);
    if (st != cudaSuccess) {
      cudaGetLastError();
      return nullptr;
    }
    return found == cudaDriverEntryPointSuccess ? fn : nullptr;
  }

  int launchKernel(const KernelInfo& k, const LaunchShape& shape, const void* args) override {
    if (!k.cuda || !k.cuda->launch) return cudaErrorInvalidDeviceFunction;
    return k.cuda->launch(shape, args);
  }
  int funcGetAttributes(FuncAttributes* attrs, const KernelInfo& k) override {
    if (!k.cuda || !k.cuda->attributes) return cudaErrorInvalidDeviceFunction;
    return k.cuda->attributes(attrs);
  }
  int funcSetMaxDynamicSharedMemory(const KernelInfo& k, int bytes) override {
    if (!k.cuda || !k.cuda->setMaxDynamicShared) return cudaErrorInvalidDeviceFunction;
    return k.cuda->setMaxDynamicShared(bytes);
  }
  int occupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const KernelInfo& k, int block_size,
                                                size_t dynamic_shared, unsigned flags) override {
    if (!k.cuda || !k.cuda->occupancy) return cudaErrorInvalidDeviceFunction;
    return k.cuda->occupancy(blocks, block_size, dynamic_shared, flags);
  }
};

}  // namespace

std::unique_ptr<GpuRuntime> makeCudaGpuRuntime() { return std::make_unique<CudaGpuRuntime>(); }

}  // namespace xk
