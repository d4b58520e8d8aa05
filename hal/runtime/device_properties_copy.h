// Copies the property fields that the CUDA and HIP runtimes' property records share by name.
#pragma once

#include "hal/runtime/gpu_runtime.h"

namespace xk {

// P is the runtime's own property record; the caller copies the vendor-only fields.
template <typename P>
void copyCommonDeviceProperties(const P& p, DeviceProperties* out) {
  out->total_global_mem = p.totalGlobalMem;
  out->shared_mem_per_block = p.sharedMemPerBlock;
  out->shared_mem_per_block_optin = p.sharedMemPerBlockOptin;
  out->shared_mem_per_multiprocessor = p.sharedMemPerMultiprocessor;
  out->regs_per_block = p.regsPerBlock;
  out->warp_size = p.warpSize;
  out->max_threads_per_block = p.maxThreadsPerBlock;
  for (int i = 0; i < 3; ++i) {
    out->max_threads_dim[i] = p.maxThreadsDim[i];
    out->max_grid_size[i] = p.maxGridSize[i];
  }
  out->major = p.major;
  out->minor = p.minor;
  out->multi_processor_count = p.multiProcessorCount;
  out->max_threads_per_multiprocessor = p.maxThreadsPerMultiProcessor;
  out->integrated = p.integrated;
  out->can_map_host_memory = p.canMapHostMemory;
  out->unified_addressing = p.unifiedAddressing;
  out->ecc_enabled = p.ECCEnabled;
  out->pci_domain_id = p.pciDomainID;
  out->pci_bus_id = p.pciBusID;
  out->pci_device_id = p.pciDeviceID;
  out->memory_bus_width = p.memoryBusWidth;
  out->l2_cache_size = p.l2CacheSize;
}

}  // namespace xk
