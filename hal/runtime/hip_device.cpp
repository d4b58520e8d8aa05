#include "hal/runtime/hip_device.h"

#include <cstdio>
#include <cstdlib>

#include "core/platform_utils.h"
#include "hal/telemetry/hip_telemetry.h"
#include "hal/inventory/pci_bus_id.h"
#include "hal/runtime/probe_kernel.h"

namespace xk {
namespace {

constexpr int kProbeSentinel = 0x5ad0beef;

bool isAmd(const GpuInfo& card) { return card.ctx.props.vendor == Vendor::AMD; }

std::string hipMessage(GpuRuntime& rt, int status) { return rt.errorString(status); }

}  // namespace

bool hipRuntimePresent(GpuRuntime& rt) { return rt.available(); }
bool hipRuntimePresent() { return hipRuntimePresent(gpuRuntime(Vendor::AMD)); }

AmdSmiSession openHipTelemetry(std::string* note, GpuRuntime& rt) {
  AmdSmiSession session;
  int count = 0;
  int st = rt.getDeviceCount(&count);
  const char* override_value = std::getenv(kHsaOverrideVariable);
  if (st != 0) {
    if (note) *note = "hipGetDeviceCount failed: " + rt.errorName(st) + " -- " + hipMessage(rt, st);
    return session;
  }
  if (count <= 0) {
    if (note) {
      *note = std::string("hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=") +
              (override_value ? override_value : "<unset>") + ")";
    }
    return session;
  }
  if (note) *note = std::to_string(count) + " HIP device(s)";
  session.host.vendor = Vendor::AMD;
  session.host.driver_version = amdDriverVersion();
  if (session.host.driver_version.empty()) session.host.driver_version = "hip";
  for (int i = 0; i < count; ++i) session.devices.push_back(std::make_unique<HipTelemetry>(rt, i));
  return session;
}

AmdSmiSession openHipTelemetry(std::string* note) { return openHipTelemetry(note, gpuRuntime(Vendor::AMD)); }

void listHipDevices(Inventory& inventory, std::string* note, GpuRuntime& rt) {
  int count = 0;
  int st = rt.getDeviceCount(&count);
  if (st != 0 || count < 1) {
    std::string text = "hipGetDeviceCount: " + (st != 0 ? hipMessage(rt, st) : std::string("0 devices"));
    if (note) *note = text;
    for (GpuInfo& card : inventory.gpus) {
      if (isAmd(card)) card.ctx.runtime_index = kRuntimeIndexUnusable;
    }
    inventory.host.runtime_note = text;
    return;
  }
  std::vector<std::string> hip_ids(static_cast<size_t>(count));
  for (int j = 0; j < count; ++j) {
    DeviceProperties p;
    if (rt.getDeviceProperties(&p, j) != 0) continue;
    char bus[32];
    std::snprintf(bus, sizeof bus, "%08x:%02x:%02x.0", static_cast<unsigned>(p.pci_domain_id),
                  static_cast<unsigned>(p.pci_bus_id), static_cast<unsigned>(p.pci_device_id));
    hip_ids[static_cast<size_t>(j)] = bus;
    for (GpuInfo& card : inventory.gpus) {
      if (!isAmd(card) || card.ctx.props.pci_bus_id != bus) continue;
      DeviceProps& d = card.ctx.props;
      if (d.arch.empty()) d.arch = archFromGcnName(p.gcn_arch_name);
      if (d.sm_count == 0) d.sm_count = p.multi_processor_count;
      if (d.l2_cache_bytes == 0) d.l2_cache_bytes = static_cast<uint64_t>(std::max(p.l2_cache_size, 0));
      if (d.mem_bus_bits == 0) d.mem_bus_bits = static_cast<uint32_t>(std::max(p.memory_bus_width, 0));
      if (d.max_graphics_mhz == 0 && p.clock_rate_khz > 0) d.max_graphics_mhz = static_cast<uint32_t>(p.clock_rate_khz / 1000);
      if (d.max_mem_mhz == 0 && p.memory_clock_rate_khz > 0) {
        d.max_mem_mhz = static_cast<uint32_t>(p.memory_clock_rate_khz / 1000);
      }
      d.integrated = p.integrated != 0;
      int v = 0;
      if (rt.deviceGetAttribute(&v, DeviceAttr::HostNativeAtomicSupported, j) == 0) d.host_native_atomics = v != 0;
      if (rt.deviceGetAttribute(&v, DeviceAttr::PageableMemoryAccessUsesHostPageTables, j) == 0) {
        d.pageable_host_page_tables = v != 0;
      }
      d.runtime_mem_bytes = p.total_global_mem;
      if (card.ctx.memory.total_bytes == 0 && !p.integrated) card.ctx.memory.total_bytes = p.total_global_mem;
      break;
    }
  }
  std::vector<std::string> card_ids;
  for (const GpuInfo& card : inventory.gpus) card_ids.push_back(card.ctx.props.pci_bus_id);
  std::vector<int32_t> bound = matchPciBusIds(card_ids, hip_ids);
  bool any = false;
  for (int32_t b : bound) any = any || b >= 0;
  if (!any && inventory.gpus.size() == static_cast<size_t>(count)) {
    for (int32_t& b : bound) b = kRuntimeIndexSameAsIndex;
  }
  for (size_t i = 0; i < bound.size() && i < inventory.gpus.size(); ++i) {
    if (isAmd(inventory.gpus[i])) inventory.gpus[i].ctx.runtime_index = bound[i];
  }
}

void listHipDevices(Inventory& inventory, std::string* note) { listHipDevices(inventory, note, gpuRuntime(Vendor::AMD)); }

std::string hipVersionText(int v) {
  if (v < 1) return {};
  return std::to_string(v / 10000000) + "." + std::to_string((v / 100000) % 100);
}

std::string hipRuntimeVersionText(GpuRuntime& rt) {
  int v = 0;
  if (rt.runtimeGetVersion(&v) != 0) return {};
  return hipVersionText(v);
}

std::string hipRuntimeVersionText() { return hipRuntimeVersionText(gpuRuntime(Vendor::AMD)); }

namespace rocm {

Result<Unit> sanityProbe(int32_t device, GpuRuntime& rt) {
  int st = rt.setDevice(device);
  if (st != 0) return makeError(FailureKind::cuda_error, "sanity-probe set-device: " + hipMessage(rt, st));
  int* device_out = nullptr;
  st = rt.malloc(reinterpret_cast<void**>(&device_out), sizeof(int));
  if (st != 0) return makeError(FailureKind::cuda_error, "sanity-probe alloc: " + hipMessage(rt, st));
  int host = kProbeSentinel;
  rt.getLastError();
  rt.launch(kAddKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, AddKernelArgs{device_out, 2, 2});
  int launch = rt.getLastError();
  int sync = rt.deviceSynchronize();
  int copy = rt.memcpy(&host, device_out, sizeof(int), CopyKind::DeviceToHost);
  rt.free(device_out);
  if (launch != 0) return makeError(FailureKind::cuda_error, "sanity-probe launch: " + hipMessage(rt, launch));
  if (sync != 0) return makeError(FailureKind::cuda_error, "sanity-probe sync: " + hipMessage(rt, sync));
  if (copy != 0) return makeError(FailureKind::cuda_error, "sanity-probe copyback: " + hipMessage(rt, copy));
  if (host == 4) return Unit{};
  if (host == kProbeSentinel) {
    return makeError(FailureKind::cuda_error,
                     "sanity-probe copyback reported success but wrote nothing (dead/reset device context)");
  }
  return makeError(FailureKind::cuda_error, "sanity-probe miscompute: 2+2=" + std::to_string(host));
}

Result<Unit> sanityProbe(int32_t device) { return sanityProbe(device, gpuRuntime(Vendor::AMD)); }

}  // namespace rocm

bool needsHsaOverride(GpuRuntime& rt) {
  if (!hipRuntimePresent(rt)) return false;
  int count = 0;
  if (rt.getDeviceCount(&count) != 0 || count <= 0) return false;
  bool needed = false;
  for (int i = 0; i < count; ++i) {
    DeviceProperties p;
    if (rt.getDeviceProperties(&p, i) != 0) continue;
    std::string arch = archFromGcnName(p.gcn_arch_name);
    if (arch.size() == 7 && arch.compare(0, 6, "gfx103") == 0 && arch[6] >= '1' && arch[6] <= '6') {
      needed = true;
    } else if (arch != "gfx1030") {
      return false;
    }
  }
  return needed;
}

bool needsHsaOverride() { return needsHsaOverride(gpuRuntime(Vendor::AMD)); }

std::string archFromGcnName(const std::string& gcn_arch_name) {
  return gcn_arch_name.substr(0, gcn_arch_name.find(':'));
}

}  // namespace xk
