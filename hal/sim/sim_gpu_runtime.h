// The simulated CUDA and HIP runtimes: one `SimGpuRuntime` per vendor over the machine's cards of
// that vendor, answering each call as the vendor's runtime and driver would. Its members are defined
// by what they model: the devices, their errors and peers and the calling thread's state
// (sim_runtime_devices.cpp), memory and copies (sim_runtime_memory.cpp), streams and events
// (sim_runtime_streams.cpp), the driver API (sim_runtime_driver.cpp) and launches
// (sim_runtime_launch.cpp). Only the machine (sim_runtime.cpp) makes one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_profiler_port.h"
#include "hal/sim/sim_runtime.h"

namespace xk {

constexpr size_t kHostPage = 4096;

// The bytes of a pinned host allocation's mapping.
inline size_t pinnedSize(size_t bytes) { return (std::max<size_t>(bytes, 1) + kHostPage - 1) / kHostPage * kHostPage; }

class SimGpuRuntime final : public GpuRuntime {
 public:
  SimGpuRuntime(SimMachine& machine, Vendor vendor, const SimVisibleDevices& visible);
  ~SimGpuRuntime() override;

  Vendor vendor() const override;
  const char* family() const override;
  bool simulated() const override;
  bool servesRangeProfiler() const override;
  double workScale() const override;

  SimCard* deviceCard(int device) const;

  std::vector<std::string> leaks() const;

  // ---- devices and versions

  int getDeviceCount(int* count) override;

  int getDeviceProperties(DeviceProperties* out, int device) override;

  int deviceGetAttribute(int* value, DeviceAttr attr, int device) override;

  int deviceGetPciBusId(char* buf, int len, int device) override;
  int runtimeGetVersion(int* v) override;
  int driverGetVersion(int* v) override;

  int setDevice(int device) override;
  int getDevice(int* device) override;
  int deviceSynchronize() override;

  // ---- errors

  int getLastError() override;
  int peekAtLastError() override;
  std::string errorString(int status) override;
  std::string errorName(int status) override;

  // ---- memory

  int memGetInfo(size_t* free_bytes, size_t* total_bytes) override;
  int malloc(void** ptr, size_t bytes) override;
  int free(void* ptr) override;
  int hostAlloc(void** ptr, size_t bytes, unsigned) override;
  int freeHost(void* ptr) override;
  int dramReadsByPartition(const void* const* addresses, size_t count, uint64_t reads,
                           std::vector<double>* per_partition) override;
  // The address lies in a pinned host allocation of this runtime.
  bool isPinned(const void* ptr);
  // A kernel on `card` may reach [at, at + bytes) outside the card's own memory: it lies in one
  // pinned host allocation (its pages, mapped into every card), or in the memory of a peer the card has access to.
  bool kernelReaches(SimCard& card, uintptr_t at, uint64_t bytes);
  int hostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned) override;
  int memset(void* ptr, int value, size_t bytes) override;
  int memsetAsync(void* ptr, int value, size_t bytes, GpuStream s) override;
  int memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) override;
  int memcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s) override;
  int memcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes, GpuStream s) override;

  // ---- peers

  int deviceCanAccessPeer(int* can, int device, int peer) override;
  int deviceEnablePeerAccess(int peer, unsigned) override;
  int deviceDisablePeerAccess(int peer) override;

  // ---- streams and events

  int streamCreate(GpuStream* s) override;
  int streamCreateWithFlags(GpuStream* s, unsigned flags) override;
  int streamDestroy(GpuStream s) override;
  int streamSynchronize(GpuStream s) override;
  int streamQuery(GpuStream s) override;
  int eventCreate(GpuEvent* e) override;
  int eventCreateWithFlags(GpuEvent* e, unsigned flags) override;
  int eventDestroy(GpuEvent e) override;
  int eventRecord(GpuEvent e, GpuStream s) override;
  int eventSynchronize(GpuEvent e) override;
  int eventQuery(GpuEvent e) override;
  int eventElapsedTime(float* ms, GpuEvent a, GpuEvent b) override;

  // ---- driver API

  // The simulated driver's own entry points. They act on the runtime that handed them out last on
  // the calling thread. A context is the device it was made on: creating one makes that device the
  // thread's current device, popping it brings back the device current before.
  void* driverEntryPoint(const char* name, int version) override;

  // ---- kernels

  int launchKernel(const KernelInfo& k, const LaunchShape& shape, const void* args) override;
  int funcGetAttributes(FuncAttributes* attrs, const KernelInfo& k) override;
  int funcSetMaxDynamicSharedMemory(const KernelInfo& k, int bytes) override;
  int occupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const KernelInfo& k, int block_size, size_t dynamic_shared,
                                                unsigned) override;

 private:
  struct ThreadState {
    int device = 0;
    int last_error = 0;
  };
  // A runtime's id keys each thread's state of it: the thread's current device and last error.
  inline static std::atomic<uint64_t> s_next_id{1};
  inline static thread_local std::unordered_map<uint64_t, ThreadState> t_states;

  // Driver result codes.
  static constexpr int kDriverInvalidValue = 1;
  static constexpr int kDriverOutOfMemory = 2;
  static constexpr int kDriverNotInitialized = 3;
  static constexpr int kDriverInvalidDevice = 101;
  static constexpr int kDriverInvalidContext = 201;

  // A context: the device it was made on, behind the profiler's view of the card (first, so a
  // context handle is a pointer to it).
  struct DriverContext {
    XkSimProfilerPort port{};
    int device = 0;
    int previous = 0;
  };
  static DriverContext* newContext(SimCard* card, int device, int previous);
  static int portPartitionCount(void* card);
  static int portDramReadBytes(void* card, double* per_partition, int count);
  // "cuInit", version 2000.
  static int driverInit(unsigned flags);
  // "cuCtxGetCurrent", version 4000: the context made last on this thread, else the primary
  // context of the thread's current device.
  static int driverCtxGetCurrent(void** context);
  // "cuGetErrorString", version 6000: the driver's names of its result codes.
  static int driverGetErrorString(int error, const char** text);
  static thread_local SimGpuRuntime* t_driver_runtime;
  static thread_local std::vector<DriverContext*> t_context_stack;

  static int driverDeviceGet(int* device, int ordinal);
  static int driverCtxCreate(void** context, unsigned, int device);
  static int driverCtxPopCurrent(void** context);
  static int driverCtxDestroy(void* context);

  static uint64_t optinShared(const SimCardSpec& s);

  // The code of the kernel the card loads. AMD cards run the code object of their target.
  std::optional<LoadedImage> imageOf(const KernelInfo& k, const SimCard& c) const;

  ThreadState& state();
  int fail(int status);
  SimCard* cardAt(int device) const;
  SimCard* current();
  SimCard* owner(const void* p, size_t bytes) const;
  // Fault accounting and the card's sticky error before a call goes on.
  int begin(SimCard* c, const char* call, bool work = true, int peer = -1);
  SimStream* lookupStream(GpuStream s);
  SimStream* streamOf(GpuStream s, SimCard* cur);
  SimEvent* lookupEvent(GpuEvent e);
  std::pair<SimStream*, uint64_t> recordOf(SimEvent* e);
  uint64_t ticketOf(SimStream* s);

  int memsetOn(void* ptr, int value, size_t bytes, GpuStream s, bool wait, const char* call);

  int copyOn(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s, bool wait, const char* call);

  SimMachine& m_machine;
  Vendor m_vendor;
  std::vector<SimCard*> m_cards;
  uint64_t m_id = s_next_id.fetch_add(1);
  mutable std::mutex m_mu;
  std::map<void*, size_t> m_pinned;
  std::set<DriverContext*> m_contexts;  // made by the driver API and not destroyed
  std::map<int, std::unique_ptr<DriverContext>> m_primary;  // the devices' primary contexts
  std::unordered_map<void*, SimStream*> m_streams;
  std::unordered_map<void*, SimEvent*> m_events;
};

}  // namespace xk
