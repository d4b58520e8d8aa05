#include "hal/inventory/runtime_binding.h"

#include <algorithm>
#include <cstdio>

#include "hal/runtime/cuda_device.h"
#include "hal/runtime/hip_device.h"
#include "hal/runtime/pci_bus_id.h"

namespace xk {
namespace {

bool isNvidia(const GpuInfo& card) { return card.ctx.props.vendor == Vendor::NVIDIA; }
bool isAmd(const GpuInfo& card) { return card.ctx.props.vendor == Vendor::AMD; }

}  // namespace

void bindCudaDevices(Inventory& inventory, GpuRuntime& rt) {
  int count = 0;
  int st = rt.getDeviceCount(&count);
  if (st != 0 || count <= 0) {
    for (GpuInfo& card : inventory.gpus) {
      if (isNvidia(card)) card.ctx.runtime_index = kRuntimeIndexUnusable;
    }
    inventory.host.runtime_note = "cudaGetDeviceCount: " + (st != 0 ? gpuErrorText(rt, st) : std::string("0 devices"));
    if (st == kCudaInsufficientDriver) inventory.host.runtime_note += driverUpdateAdvice(inventory.host.driver_version);
    return;
  }
  std::vector<std::string> runtime_ids;
  for (int i = 0; i < count; ++i) runtime_ids.push_back(cudaDeviceBusId(rt, i));
  std::vector<std::string> card_ids;
  for (const GpuInfo& card : inventory.gpus) card_ids.push_back(card.ctx.props.pci_bus_id);
  std::vector<int32_t> bound = matchPciBusIds(card_ids, runtime_ids);
  for (size_t i = 0; i < bound.size() && i < inventory.gpus.size(); ++i) {
    if (isNvidia(inventory.gpus[i])) inventory.gpus[i].ctx.runtime_index = bound[i];
  }

  // Facts go to NVIDIA cards only: an AMD card never takes a CUDA device's facts.
  auto facts = readCudaDeviceFacts(rt);
  if (!facts) return;
  for (const CudaDeviceFacts& f : facts.value()) {
    PciBusId id = parsePciBusId(f.pci_bus_id);
    if (id.ok) {
      for (GpuInfo& card : inventory.gpus) {
        if (!isNvidia(card)) continue;
        PciBusId c = parsePciBusId(card.ctx.props.pci_bus_id);
        if (c.ok && c.domain == id.domain && c.bus == id.bus && c.device == id.device) {
          applyCudaFacts(card.ctx.props, f);
          break;
        }
      }
    } else if (f.ordinal >= 0 && static_cast<size_t>(f.ordinal) < inventory.gpus.size()) {
      GpuInfo& card = inventory.gpus[static_cast<size_t>(f.ordinal)];
      if (isNvidia(card) && card.ctx.runtime_index != kRuntimeIndexUnusable) applyCudaFacts(card.ctx.props, f);
    }
  }
}

void bindCudaDevices(Inventory& inventory) { bindCudaDevices(inventory, gpuRuntime(Vendor::NVIDIA)); }

void listHipDevices(Inventory& inventory, std::string* note, GpuRuntime& rt) {
  int count = 0;
  int st = rt.getDeviceCount(&count);
  if (st != 0 || count < 1) {
    std::string text = "hipGetDeviceCount: " + (st != 0 ? rt.errorString(st) : std::string("0 devices"));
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

}  // namespace xk
