/*
 * Reads device facts through a GpuRuntime, merges them into DeviceProps and runs a 2 + 2 kernel to
 * show that a device computes. readCudaDeviceFacts builds one record per ordinal; applyCudaFacts
 * copies a record into a card and derives its unit totals from smUnitsOf. The two kernel checks
 * share one kernel and launch shape but sort failures differently. A runtime error can linger
 * until getLastError reads it, so the helpers that tolerate a refused query clear it before
 * returning.
 */
#include "hal/runtime/cuda_device.h"

#include <algorithm>
#include <cstring>

#include "hal/runtime/pci_bus_id.h"
#include "hal/runtime/probe_kernel.h"

namespace xk {
namespace {

constexpr int kBusIdChars = 32;
// A value 2 + 2 cannot produce: still there after the copy back means nothing was written.
constexpr int kProbeSentinel = 0x5ad0beef;

Error cudaFailure(const std::string& call, GpuRuntime& rt, int status) {
  return makeError(FailureKind::cuda_error, call + ": " + gpuErrorText(rt, status));
}

std::optional<int32_t> attribute(GpuRuntime& rt, DeviceAttr attr, int device) {
  int v = 0;
  if (rt.deviceGetAttribute(&v, attr, device) != 0) {
    rt.getLastError();  // a refused query must not stick to later calls
    return std::nullopt;
  }
  return v;
}

// Keeps three states apart: a refused query stays absent instead of turning into false.
std::optional<bool> flag(const std::optional<int32_t>& v) {
  if (!v) return std::nullopt;
  return *v != 0;
}

}  // namespace

std::string cudaDeviceBusId(GpuRuntime& rt, int device) {
  char buf[kBusIdChars] = {};
  if (rt.deviceGetPciBusId(buf, kBusIdChars, device) != 0) {
    rt.getLastError();
    return {};
  }
  // Guarantees a terminator even if the runtime filled the whole buffer.
  buf[kBusIdChars - 1] = '\0';
  return buf;
}

// The key is major * 10 + minor, so capability 8.9 is looked up as 89 and gives 128 FP32 units, 4
// tensor cores, 1 RT core and 4 texture units per SM.
SmUnits smUnitsOf(int32_t key) {
  switch (key) {
    case 60: return {64, 0, 0, 4};
    case 61:
    case 62: return {128, 0, 0, 8};
    case 70:
    case 72: return {64, 8, 0, 4};
    case 75: return {64, 8, 1, 4};
    case 80: return {64, 4, 0, 4};
    case 86:
    case 87:
    case 89:
    case 120: return {128, 4, 1, 4};
    case 90:
    case 100:
    case 103: return {128, 4, 0, 4};
  }
  return {};
}

Result<std::vector<CudaDeviceFacts>> readCudaDeviceFacts(GpuRuntime& rt) {
  int count = 0;
  int st = rt.getDeviceCount(&count);
  if (st != 0) return cudaFailure("cudaGetDeviceCount(&count)", rt, st);
  std::vector<CudaDeviceFacts> out;
  for (int i = 0; i < count; ++i) {
    DeviceProperties prop;
    st = rt.getDeviceProperties(&prop, i);
    // A device whose properties cannot be read fails the whole call, and the records gathered so
    // far are dropped. A refused bus id or attribute query further down only leaves its own field
    // empty.
    if (st != 0) return cudaFailure("cudaGetDeviceProperties(&prop, i)", rt, st);
    CudaDeviceFacts f;
    f.ordinal = i;
    f.major = prop.major;
    f.minor = prop.minor;
    f.sm_count = prop.multi_processor_count;
    f.total_memory = prop.total_global_mem;
    // Clamped before the cast, since a negative size would wrap to a huge unsigned value.
    f.l2_bytes = static_cast<uint64_t>(std::max(prop.l2_cache_size, 0));
    f.memory_bus_width = prop.memory_bus_width;
    f.pci_bus_id = cudaDeviceBusId(rt, i);
    f.integrated = flag(attribute(rt, DeviceAttr::Integrated, i));
    f.host_native_atomics = flag(attribute(rt, DeviceAttr::HostNativeAtomicSupported, i));
    f.pageable_host_page_tables = flag(attribute(rt, DeviceAttr::PageableMemoryAccessUsesHostPageTables, i));
    f.numa_node = attribute(rt, DeviceAttr::NumaId, i);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<CudaDeviceFacts>> readCudaDeviceFacts() { return readCudaDeviceFacts(gpuRuntime(Vendor::NVIDIA)); }

void applyCudaFacts(DeviceProps& props, const CudaDeviceFacts& f) {
  props.compute_capability = std::to_string(f.major) + "." + std::to_string(f.minor);
  props.sm_count = f.sm_count;
  props.l2_cache_bytes = f.l2_bytes;
  props.mem_bus_bits = static_cast<uint32_t>(std::max(f.memory_bus_width, 0));
  props.runtime_mem_bytes = f.total_memory;
  // Totals are per-SM counts times SMs: capability 8.9 with 128 SMs gives 16384 CUDA cores, 512
  // tensor cores, 128 RT cores and 512 texture units.
  SmUnits u = smUnitsOf(f.major * 10 + f.minor);
  uint32_t sms = static_cast<uint32_t>(std::max(f.sm_count, 0));
  props.cuda_cores = u.fp32 * sms;
  props.tensor_cores = u.tensor * sms;
  props.rt_cores = u.rt * sms;
  props.tmu_count = u.tmu * sms;
  // Tells a true zero, such as no RT cores on 9.0, from the zeros of a capability missing from the
  // table or a card without an SM count.
  props.unit_counts_known = u.fp32 != 0 && f.sm_count > 0;
  props.integrated = f.integrated;
  props.host_native_atomics = f.host_native_atomics;
  props.pageable_host_page_tables = f.pageable_host_page_tables;
  props.numa_node = f.numa_node;
}

std::string driverUpdateAdvice(const std::string& driver_version) {
  return " -- update the NVIDIA driver: this build's CUDA " + std::to_string(kCudaRuntimeMajor) + " runtime needs " +
         std::to_string(kCudaMinimumDriverBranch) + " or newer, this machine has " +
         (driver_version.empty() ? std::string("one that did not report its version") : driver_version);
}

std::string cudaVersionText(int v) {
  if (v <= 0) return {};
  // For 12040 the major is 12 and the remainder 40 gives minor 4; the last digit is dropped.
  return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10);
}

std::string cudaRuntimeVersionText(GpuRuntime& rt) {
  int v = 0;
  if (rt.runtimeGetVersion(&v) != 0) return {};
  return cudaVersionText(v);
}

std::string cudaRuntimeVersionText() { return cudaRuntimeVersionText(gpuRuntime(Vendor::NVIDIA)); }

std::string cudaErrorText(int32_t status) { return gpuErrorText(gpuRuntime(Vendor::NVIDIA), status); }

namespace {

LaunchShape oneThread() { return LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}; }

}  // namespace

Result<Unit> cudaKernelSelfTest(int32_t device, GpuRuntime& rt) {
  int st = rt.setDevice(device);
  if (st != 0) return cudaFailure("cudaSetDevice(index)", rt, st);
  int* device_out = nullptr;
  st = rt.malloc(reinterpret_cast<void**>(&device_out), sizeof(int));
  if (st != 0) return cudaFailure("cudaMalloc(&device_out, sizeof(int))", rt, st);
  int host = 0;
  rt.launch(kAddKernel, oneThread(), AddKernelArgs{device_out, 2, 2});
  // The launch result is picked up here rather than from the launch call. On failure the buffer
  // must be freed before returning, as nothing else owns it.
  int launch = rt.getLastError();
  if (launch != 0) {
    rt.free(device_out);
    return makeError(FailureKind::cuda_error, "self-test kernel launch: " + gpuErrorText(rt, launch));
  }
  int copy = rt.memcpy(&host, device_out, sizeof(int), CopyKind::DeviceToHost);
  // Freed before the copy status is examined, so both outcomes release the buffer.
  rt.free(device_out);
  if (copy != 0) return makeError(FailureKind::cuda_error, "self-test copyback: " + gpuErrorText(rt, copy));
  if (host == 4) return Unit{};
  return makeError(FailureKind::cuda_error, "self-test miscompute: 2+2=" + std::to_string(host));
}

Result<Unit> cudaKernelSelfTest(int32_t device) { return cudaKernelSelfTest(device, gpuRuntime(Vendor::NVIDIA)); }

namespace cuda {

Result<Unit> sanityProbe(int32_t device, GpuRuntime& rt) {
  int st = rt.setDevice(device);
  if (st != 0) return cudaFailure("cudaSetDevice(index)", rt, st);
  int* device_out = nullptr;
  st = rt.malloc(reinterpret_cast<void**>(&device_out), sizeof(int));
  if (st != 0) return cudaFailure("cudaMalloc(&device_out, sizeof(int))", rt, st);
  // Starting from the sentinel lets a copy that reports success without writing be told apart from
  // a wrong sum.
  int host = kProbeSentinel;
  // Clears any error left by earlier calls, which would otherwise be read below as this launch's
  // failure.
  rt.getLastError();
  rt.launch(kAddKernel, oneThread(), AddKernelArgs{device_out, 2, 2});
  // All four calls are made whatever the earlier ones answered, so the buffer is always released.
  int launch = rt.getLastError();
  int sync = rt.deviceSynchronize();
  int copy = rt.memcpy(&host, device_out, sizeof(int), CopyKind::DeviceToHost);
  rt.free(device_out);
  // Verdicts follow the order of the stages, so the earliest failure is reported: a failed launch
  // can make the sync or copy fail too, and those would hide the cause.
  if (launch != 0) return makeError(FailureKind::cuda_error, "sanity-probe launch: " + gpuErrorText(rt, launch));
  if (sync != 0) return makeError(FailureKind::cuda_error, "sanity-probe sync: " + gpuErrorText(rt, sync));
  if (copy != 0) return makeError(FailureKind::cuda_error, "sanity-probe copyback: " + gpuErrorText(rt, copy));
  // Must come before the miscompute verdict, which would otherwise report the untouched sentinel
  // as the device's answer to 2 + 2.
  if (host == kProbeSentinel) {
    return makeError(FailureKind::cuda_error,
                     "sanity-probe copyback reported success but wrote nothing (dead/reset device context)");
  }
  if (host == 4) return Unit{};
  return makeError(FailureKind::cuda_error, "sanity-probe miscompute: 2+2=" + std::to_string(host));
}

Result<Unit> sanityProbe(int32_t device) { return sanityProbe(device, gpuRuntime(Vendor::NVIDIA)); }

}  // namespace cuda
}  // namespace xk
