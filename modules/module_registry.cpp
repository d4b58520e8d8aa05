#include "modules/module_registry.h"

#include <algorithm>

#include "hal/runtime/cuda_device.h"
#include "hal/runtime/hip_device.h"
#include "modules/codec/jpeg_module.h"
#include "modules/codec/nvjpeg_load.h"
#include "modules/compute/compute_module.h"
#include "modules/graphics/gfx_verify_module.h"
#include "modules/graphics/raytrace_module.h"
#include "modules/memory/vram_module.h"
#include "modules/silicon/amd_perf_module.h"
#include "modules/silicon/perf_module.h"
#include "modules/silicon/selftest_module.h"
#include "modules/silicon/silicon_module.h"
#include "modules/silicon/sparse_module.h"
#include "modules/soak/amd_soak_module.h"
#include "modules/soak/pulse_module.h"
#include "modules/transfer/bandwidth_module.h"
#include "modules/transfer/nccl_module.h"
#include "modules/transfer/topology_module.h"

namespace xk {

std::unique_ptr<ITestModule> moduleNotBuilt() { return nullptr; }

// A check adds its module by putting its factory (makeModule<ItsClass>) in its row. The cold rows
// reuse the classes of their warm rows.
const std::vector<ModuleRegistryEntry>& moduleRegistry() {
  static const std::vector<ModuleRegistryEntry> kTable = {
      {"burnin", moduleNotBuilt, makeModule<rocm::SoakModule>, nullptr},
      {"pulse", makeModule<DidtModule>, nullptr, nullptr},
      {"sm-check", makeModule<SelfTestModule>, nullptr, nullptr},
      {"sm-check-cold", makeModule<SelfTestModule>, nullptr, nullptr},
      {"silicon", makeModule<cuda::SiliconModule>, makeModule<rocm::SiliconModule>, nullptr},
      {"sparse", makeModule<SparsityModule>, nullptr, nullptr},
      {"vram", makeModule<cuda::VramModule>, makeModule<rocm::VramModule>, nullptr},
      {"vram-cold", makeModule<cuda::VramModule>, makeModule<rocm::VramModule>, nullptr},
      {"bandwidth", makeModule<cuda::BandwidthModule>, makeModule<rocm::BandwidthModule>, nullptr},
      {"interconnect", makeModule<cuda::TopologyModule>, makeModule<rocm::TopologyModule>, nullptr},
      {"nccl", makeModule<cuda::NcclModule>, makeModule<rocm::NcclModule>, nullptr},
      {"raytrace", makeModule<RayTraceModule>, makeModule<RayTraceModule>, nullptr},
      {"gfx-verify", makeModule<GfxVerifyModule>, makeModule<GfxVerifyModule>, nullptr},
      {"gemm", makeModule<cuda::ComputeModule>, makeModule<rocm::ComputeModule>, nullptr},
      {"perf", makeModule<PerfModule>, makeModule<rocm::PerfModule>, nullptr},
      {"codec", makeModule<JpegModule>, nullptr, nullptr},
  };
  return kTable;
}

namespace {

ModuleFactory column(const ModuleRegistryEntry& row, Vendor vendor) {
  switch (vendor) {
    case Vendor::AMD: return row.amd;
    case Vendor::APPLE: return row.apple;
    case Vendor::NVIDIA: break;
  }
  return row.nvidia;
}

}  // namespace

std::unique_ptr<ITestModule> lookupModule(const std::string& step, Vendor vendor) {
  for (const ModuleRegistryEntry& row : moduleRegistry()) {
    if (step != row.step) continue;
    ModuleFactory factory = column(row, vendor);
    return factory == nullptr ? nullptr : factory();
  }
  return nullptr;
}

std::vector<std::string> registeredSteps() {
  std::vector<std::string> steps;
  for (const ModuleRegistryEntry& row : moduleRegistry()) steps.emplace_back(row.step);
  return steps;
}

std::vector<std::string> unsupportedSteps(Vendor vendor) {
  std::vector<std::string> steps;
  for (const ModuleRegistryEntry& row : moduleRegistry()) {
    if (column(row, vendor) == nullptr) steps.emplace_back(row.step);
  }
  return steps;
}

std::vector<int32_t> rtCoreCounts(const std::vector<GpuContext>& cards, const ReferenceData& reference) {
  std::vector<int32_t> counts;
  counts.reserve(cards.size());
  for (const GpuContext& card : cards) {
    bool by_id = false;
    auto row = findReferenceGpu(reference, card.props, card.memory, &by_id);
    counts.push_back(row && by_id ? row->rt_cores : -1);
  }
  return counts;
}

bool noCardTracesRays(const std::vector<int32_t>& rt_cores) {
  return !rt_cores.empty() && std::all_of(rt_cores.begin(), rt_cores.end(), [](int32_t n) { return n == 0; });
}

StepModuleFactory moduleFactoryFor(Vendor vendor, const std::vector<GpuContext>& cards, ModuleLookup lookup) {
  bool no_rays = noCardTracesRays(rtCoreCounts(cards, sharedReferenceData()));
  return [vendor, no_rays, lookup = std::move(lookup)](const std::string& step) -> std::unique_ptr<ITestModule> {
    if (no_rays && step == "raytrace") return nullptr;
    return lookup(step, vendor);
  };
}

VendorModuleFactory vendorModuleFactory(const std::vector<GpuInfo>& cards, ModuleLookup lookup) {
  std::vector<GpuContext> contexts;
  contexts.reserve(cards.size());
  for (const GpuInfo& card : cards) contexts.push_back(card.ctx);
  bool no_rays = noCardTracesRays(rtCoreCounts(contexts, sharedReferenceData()));
  return [no_rays, lookup = std::move(lookup)](const std::string& step, Vendor vendor) -> std::unique_ptr<ITestModule> {
    if (no_rays && step == "raytrace") return nullptr;
    return lookup(step, vendor);
  };
}

DeviceProbe deviceProbeFor(Vendor vendor) {
  if (vendor == Vendor::APPLE) return DeviceProbe();
  if (vendor == Vendor::AMD) return [](int gpu) { return rocm::sanityProbe(gpu); };
  return [](int gpu) { return cuda::sanityProbe(gpu); };
}

std::function<int(int)> decoderCounterFor(Vendor vendor) {
  if (vendor != Vendor::NVIDIA) return std::function<int(int)>();
  return [](int ordinal) { return static_cast<int>(countJpegHardwareDecoders(ordinal)); };
}

}  // namespace xk
