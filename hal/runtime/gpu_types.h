// Plain records shared by every implementation of the GPU runtime layer (CUDA, HIP, simulated).
// Status codes are the vendor runtime's own numbers; the values below are the ones CUDA and HIP
// share, so a check module can test a status without knowing which runtime answered it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xk {

namespace gpu_status {
inline constexpr int kSuccess = 0;
inline constexpr int kInvalidValue = 1;
inline constexpr int kOutOfMemory = 2;
inline constexpr int kInvalidConfiguration = 9;
inline constexpr int kInsufficientDriver = 35;
inline constexpr int kInvalidDeviceFunction = 98;
inline constexpr int kNoDevice = 100;
inline constexpr int kInvalidDevice = 101;
inline constexpr int kNoKernelImage = 209;
inline constexpr int kPeerAccessUnsupported = 217;
inline constexpr int kInvalidResourceHandle = 400;
inline constexpr int kNotReady = 600;
inline constexpr int kIllegalAddress = 700;
inline constexpr int kPeerAccessAlreadyEnabled = 704;
inline constexpr int kPeerAccessNotEnabled = 705;
inline constexpr int kLaunchFailure = 719;
inline constexpr int kNotSupported = 801;
inline constexpr int kUnknown = 999;
}  // namespace gpu_status

// Copy directions, numbered as both runtimes number them.
enum class CopyKind : int { HostToHost = 0, HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3, Default = 4 };

// Flags with the runtimes' own values.
inline constexpr unsigned kHostAllocPortable = 1;
inline constexpr unsigned kHostAllocMapped = 2;
inline constexpr unsigned kStreamNonBlocking = 1;
inline constexpr unsigned kEventDisableTiming = 2;

// Opaque runtime handles; null is the device's default stream.
using GpuStream = void*;
using GpuEvent = void*;

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
  uint64_t count() const { return uint64_t{x} * y * z; }
};

// Device attributes the layer can be asked for; each runtime maps them to its own numbers.
enum class DeviceAttr : int {
  ComputeCapabilityMajor,
  ComputeCapabilityMinor,
  MultiProcessorCount,
  ClockRateKhz,
  MemoryClockRateKhz,
  MemoryBusWidth,
  L2CacheSize,
  KernelExecTimeout,
  Integrated,
  HostNativeAtomicSupported,
  PageableMemoryAccessUsesHostPageTables,
  NumaId,
  MaxSharedMemoryPerBlockOptin,
  MaxThreadsPerBlock,
  WarpSize,
  WallClockRateKhz,  // HIP only: the rate of the device's real-time counter
};

// The device facts the program reads, in one shape for both vendors. Text fields are
// NUL-terminated copies of the runtime's own.
struct DeviceProperties {
  char name[256] = {};
  char gcn_arch_name[256] = {};  // AMD: the full target name such as "gfx1100:sramecc-:xnack-"
  uint8_t uuid[16] = {};
  uint64_t total_global_mem = 0;
  uint64_t shared_mem_per_block = 0;
  uint64_t shared_mem_per_block_optin = 0;
  uint64_t shared_mem_per_multiprocessor = 0;
  int regs_per_block = 0;
  int warp_size = 0;
  int max_threads_per_block = 0;
  int max_threads_dim[3] = {};
  int max_grid_size[3] = {};
  int clock_rate_khz = 0;
  int memory_clock_rate_khz = 0;
  int major = 0;
  int minor = 0;
  int multi_processor_count = 0;
  int max_threads_per_multiprocessor = 0;
  int integrated = 0;
  int can_map_host_memory = 0;
  int unified_addressing = 0;
  int ecc_enabled = 0;
  int pci_domain_id = 0;
  int pci_bus_id = 0;
  int pci_device_id = 0;
  int memory_bus_width = 0;
  int l2_cache_size = 0;
  int large_bar = 0;  // AMD: the host reaches the whole memory through the BAR
};

struct FuncAttributes {
  uint64_t shared_size_bytes = 0;  // static shared memory
  uint64_t local_size_bytes = 0;
  int max_threads_per_block = 0;
  int num_regs = 0;
  int ptx_version = 0;
  int binary_version = 0;
  int max_dynamic_shared_size_bytes = 0;
};

}  // namespace xk
