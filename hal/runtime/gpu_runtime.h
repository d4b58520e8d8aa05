// The GPU runtime layer: one interface over the calls the program makes of a vendor runtime,
// with a CUDA implementation (the runtime linked in), a HIP implementation (the runtime opened
// by name on first use) and a simulated one (cards backed by host memory, see sim_runtime.h).
//
// Every call answers the runtime's status (0 = success, see gpu_types.h); failure texts are built
// by the caller from the call's own source text and `gpuErrorText`. Semantics follow the CUDA
// runtime: the current device is per host thread, errors are also kept as the thread's last
// error, operations on one stream run in order, the null stream is the device's default stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/vendor.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_types.h"

namespace xk {

class GpuRuntime {
 public:
  virtual ~GpuRuntime() = default;

  virtual Vendor vendor() const = 0;
  // "cuda" or "hip": the family of `errorText`.
  virtual const char* family() const = 0;
  virtual bool simulated() const { return false; }
  // The share of a profile's repeated work (iteration counts, durations) this runtime's cards run:
  // a simulated machine's `work_scale`; always 1 on real cards.
  virtual double workScale() const { return 1.0; }
  // False when the runtime library could not be loaded; `loadError` then says why.
  virtual bool available() const { return true; }
  virtual std::string loadError() const { return {}; }

  // Devices and versions.
  virtual int getDeviceCount(int* count) = 0;
  virtual int getDeviceProperties(DeviceProperties* props, int device) = 0;
  virtual int deviceGetAttribute(int* value, DeviceAttr attr, int device) = 0;
  // Writes "dddddddd:bb:dd.f" into `buf` (NUL-terminated within `len`).
  virtual int deviceGetPciBusId(char* buf, int len, int device) = 0;
  virtual int runtimeGetVersion(int* version) = 0;
  virtual int driverGetVersion(int* version) = 0;
  virtual int setDevice(int device) = 0;
  virtual int getDevice(int* device) = 0;
  virtual int deviceSynchronize() = 0;

  // Errors. `errorString` and `errorName` are the runtime's texts, empty when it has none.
  virtual int getLastError() = 0;
  virtual int peekAtLastError() = 0;
  virtual std::string errorString(int status) = 0;
  virtual std::string errorName(int status) = 0;

  // Memory. Device allocations belong to the calling thread's current device.
  virtual int memGetInfo(size_t* free_bytes, size_t* total_bytes) = 0;
  virtual int malloc(void** ptr, size_t bytes) = 0;
  virtual int free(void* ptr) = 0;
  virtual int hostAlloc(void** ptr, size_t bytes, unsigned flags) = 0;
  virtual int freeHost(void* ptr) = 0;
  virtual int hostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) = 0;
  virtual int memset(void* ptr, int value, size_t bytes) = 0;
  virtual int memsetAsync(void* ptr, int value, size_t bytes, GpuStream stream) = 0;
  virtual int memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) = 0;
  virtual int memcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream stream) = 0;
  virtual int memcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes,
                              GpuStream stream) = 0;

  // Peer access between devices of this runtime.
  virtual int deviceCanAccessPeer(int* can, int device, int peer) = 0;
  virtual int deviceEnablePeerAccess(int peer, unsigned flags) = 0;
  virtual int deviceDisablePeerAccess(int peer) = 0;

  // Streams and events.
  virtual int streamCreate(GpuStream* stream) = 0;
  virtual int streamCreateWithFlags(GpuStream* stream, unsigned flags) = 0;
  virtual int streamDestroy(GpuStream stream) = 0;
  virtual int streamSynchronize(GpuStream stream) = 0;
  virtual int streamQuery(GpuStream stream) = 0;  // kNotReady while work is queued
  virtual int eventCreate(GpuEvent* event) = 0;
  virtual int eventCreateWithFlags(GpuEvent* event, unsigned flags) = 0;
  virtual int eventDestroy(GpuEvent event) = 0;
  virtual int eventRecord(GpuEvent event, GpuStream stream) = 0;
  virtual int eventSynchronize(GpuEvent event) = 0;
  virtual int eventQuery(GpuEvent event) = 0;
  virtual int eventElapsedTime(float* ms, GpuEvent start, GpuEvent stop) = 0;

  // Kernels. `args` must point at the kernel's argument record; it is copied at launch.
  virtual int launchKernel(const KernelInfo& kernel, const LaunchShape& shape, const void* args) = 0;
  virtual int funcGetAttributes(FuncAttributes* attrs, const KernelInfo& kernel) = 0;
  virtual int funcSetMaxDynamicSharedMemory(const KernelInfo& kernel, int bytes) = 0;
  virtual int occupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const KernelInfo& kernel, int block_size,
                                                        size_t dynamic_shared, unsigned flags) = 0;

  // Driver API. The entry point `name` of the driver's API version `version` (for example
  // "cuCtxCreate", 3020) through the runtime's query for driver entry points, with no flags; the
  // signatures are those of driver_api.h. Null when the query fails, the driver reports the symbol
  // absent or yields no function; a failed query leaves no last error behind. Runtimes without a
  // driver API answer null.
  virtual void* driverEntryPoint(const char* name, int version) {
    (void)name;
    (void)version;
    return nullptr;
  }

  // Whether the VRAM localiser counts through the range profiler's libraries on this runtime's
  // cards: every real card does; a simulated one when its driver serves a profiler, else it
  // answers dramReadsByPartition from its partition model.
  virtual bool servesRangeProfiler() const { return !simulated(); }

  // Memory partitions. The DRAM read bytes each memory partition of the current device carries when
  // each of the `count` device addresses is read `reads` times (one entry per partition). A
  // simulated card answers from its partition model, in place of the range profiler a real card
  // is counted through; other runtimes answer kNotSupported.
  virtual int dramReadsByPartition(const void* const* addresses, size_t count, uint64_t reads,
                                   std::vector<double>* per_partition) {
    (void)addresses;
    (void)count;
    (void)reads;
    per_partition->clear();
    return gpu_status::kNotSupported;
  }

  template <typename Args>
  int launch(const KernelInfo& kernel, const LaunchShape& shape, const Args& args) {
    return launchKernel(kernel, shape, &args);
  }
};

// `errorText` of the runtime's message for the status, with the family "cuda": the family every
// failure context of the program carries, on both vendors.
std::string gpuErrorText(GpuRuntime& rt, int status);

// The process's runtime of a vendor's cards: the one a test put in place (overrideGpuRuntime), else
// the active stand-in's (card_stand_in.h; the simulated machine's when `XK_SIM_GPUS` is set), else
// the CUDA runtime for NVIDIA and the HIP runtime for AMD. Lives for the whole process.
GpuRuntime& gpuRuntime(Vendor vendor);

// The real runtimes, whatever stands in for the cards.
GpuRuntime& cudaGpuRuntime();
GpuRuntime& hipGpuRuntime();

// A HIP runtime over the named library (tests open a stand-in library by path).
std::unique_ptr<GpuRuntime> openHipRuntime(const char* library);

// Tests: answer `rt` from gpuRuntime(vendor) until reset with nullptr.
void overrideGpuRuntime(Vendor vendor, GpuRuntime* rt);

}  // namespace xk
