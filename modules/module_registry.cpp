/*
 * Builds one ordered table of step descriptors and answers lookups by name, id and vendor from it.
 * The table and its index by id are created on first use and then shared by all callers. The
 * factories for a run work out beforehand whether its cards can trace rays, then answer each
 * request by refusing the raytrace step or passing it to the lookup they were given. The probe and
 * decoder functions pick an implementation by vendor and hold the runtime by reference.
 */
#include "modules/module_registry.h"

#include <algorithm>

#include "hal/runtime/cuda_device.h"
#include "hal/runtime/hip_device.h"
#include "modules/codec/nvjpeg_load.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

// The order in which records, journals and the command line have always listed these steps (a
// stored format: the unsupported steps of a run); a step it does not name follows them, in the
// order of the step list.
constexpr StepId kListedOrder[] = {
    StepId::burnin,    StepId::pulse,        StepId::sm_check, StepId::sm_check_cold, StepId::silicon,
    StepId::sparse,    StepId::vram,         StepId::vram_cold, StepId::bandwidth,    StepId::interconnect,
    StepId::nccl,      StepId::raytrace,     StepId::gfx_verify, StepId::gemm,        StepId::perf,
    StepId::codec,
};

}  // namespace

// The function-local static is initialised once, even with concurrent first calls, so the returned
// reference and its pointers can be kept.
const std::vector<const StepSpec*>& stepSpecs() {
  static const std::vector<const StepSpec*> kSteps = [] {
    // Each XK_STEP entry of the included list becomes the address of what its descriptor function
    // returns, so that must be a reference to an object outliving the table.
    const std::vector<const StepSpec*> found = {
#define XK_STEP(id, descriptor) &descriptor(),
#include "step_list.inc"
#undef XK_STEP
    };
    std::vector<const StepSpec*> steps;
    // An id without a descriptor in the list adds nothing, so kListedOrder may name steps that are
    // not registered.
    for (StepId id : kListedOrder) {
      for (const StepSpec* spec : found) {
        if (spec->id == id) steps.push_back(spec);
      }
    }
    // Appends what the first pass did not place. If the list holds gemm, a step absent from
    // kListedOrder, then vram, the result is vram, gemm and that step.
    for (const StepSpec* spec : found) {
      if (std::find(steps.begin(), steps.end(), spec) == steps.end()) steps.push_back(spec);
    }
    return steps;
  }();
  return kSteps;
}

const StepSpec* findStepSpec(const std::string& name) {
  for (const StepSpec* spec : stepSpecs()) {
    if (name == spec->name) return spec;
  }
  return nullptr;
}

// The id must belong to a registered step: the slot of any other id stays null and is dereferenced
// here.
const StepSpec& stepSpec(StepId id) {
  static const std::vector<const StepSpec*> kById = [] {
    std::vector<const StepSpec*> by_id(kStepIdCount, nullptr);
    // at() throws if an id lies outside kStepIdCount, instead of writing past the vector.
    for (const StepSpec* spec : stepSpecs()) by_id.at(static_cast<std::size_t>(spec->id)) = spec;
    return by_id;
  }();
  return *kById.at(static_cast<std::size_t>(id));
}

namespace {

// Without a default label, a compiler that checks enum switches can point here when a vendor is
// added.
ModuleFactory column(const StepSpec& step, Vendor vendor) {
  switch (vendor) {
    case Vendor::AMD: return step.amd;
    case Vendor::APPLE: return step.apple;
    case Vendor::NVIDIA: break;
  }
  return step.nvidia;
}

}  // namespace

std::unique_ptr<ITestModule> lookupModule(const std::string& step, Vendor vendor) {
  const StepSpec* spec = findStepSpec(step);
  if (spec == nullptr) return nullptr;
  ModuleFactory factory = column(*spec, vendor);
  // A null column means the vendor has no module for the step; otherwise each call makes a new
  // one.
  return factory == nullptr ? nullptr : factory();
}

std::vector<std::string> registeredSteps() {
  std::vector<std::string> steps;
  for (const StepSpec* spec : stepSpecs()) steps.emplace_back(spec->name);
  return steps;
}

std::vector<std::string> unsupportedSteps(Vendor vendor) {
  std::vector<std::string> steps;
  for (const StepSpec* spec : stepSpecs()) {
    if (column(*spec, vendor) == nullptr) steps.emplace_back(spec->name);
  }
  return steps;
}

std::vector<int32_t> rtCoreCounts(const std::vector<GpuContext>& cards, const ReferenceData& reference) {
  std::vector<int32_t> counts;
  counts.reserve(cards.size());
  for (const GpuContext& card : cards) {
    bool by_id = false;
    auto row = findReferenceGpu(reference, card.props, card.memory, &by_id);
    // A row found by anything but the device id is treated as unknown, since -1 keeps
    // noCardTracesRays from answering true.
    counts.push_back(row && by_id ? row->rt_cores : -1);
  }
  return counts;
}

bool noCardTracesRays(const std::vector<int32_t>& rt_cores) {
  // all_of is true for an empty list, hence the separate test. Counts {0, 0} give true; {0, -1}
  // give false, so one unknown card keeps raytrace available.
  return !rt_cores.empty() && std::all_of(rt_cores.begin(), rt_cores.end(), [](int32_t n) { return n == 0; });
}

StepModuleFactory moduleFactoryFor(Vendor vendor, const std::vector<GpuContext>& cards, ModuleLookup lookup) {
  // Computed before the closure is made and captured by value, so the factory does not depend on
  // cards staying alive.
  bool no_rays = noCardTracesRays(rtCoreCounts(cards, sharedReferenceData()));
  return [vendor, no_rays, lookup = std::move(lookup)](const std::string& step) -> std::unique_ptr<ITestModule> {
    if (no_rays && step == stepName(StepId::raytrace)) return nullptr;
    return lookup(step, vendor);
  };
}

VendorModuleFactory vendorModuleFactory(const std::vector<GpuInfo>& cards, ModuleLookup lookup) {
  std::vector<GpuContext> contexts;
  contexts.reserve(cards.size());
  for (const GpuInfo& card : cards) contexts.push_back(card.ctx);
  // One answer covers the cards of all vendors together: a single card with RT cores, or an
  // unknown count, keeps raytrace available whichever vendor is asked for.
  bool no_rays = noCardTracesRays(rtCoreCounts(contexts, sharedReferenceData()));
  return [no_rays, lookup = std::move(lookup)](const std::string& step, Vendor vendor) -> std::unique_ptr<ITestModule> {
    if (no_rays && step == stepName(StepId::raytrace)) return nullptr;
    return lookup(step, vendor);
  };
}

DeviceProbe deviceProbeFor(Vendor vendor, GpuRuntime& rt) {
  if (vendor == Vendor::APPLE) return DeviceProbe();
  if (vendor == Vendor::AMD) return [&rt](int gpu) { return rocm::sanityProbe(gpu, rt); };
  return [&rt](int gpu) { return cuda::sanityProbe(gpu, rt); };
}

std::function<int(int)> decoderCounterFor(Vendor vendor, GpuRuntime& rt) {
  if (vendor != Vendor::NVIDIA) return std::function<int(int)>();
  // The decoders are counted at each call, not when the function is built.
  return [&rt](int ordinal) { return static_cast<int>(countJpegHardwareDecoders(rt, nvjpegLibrary(), ordinal)); };
}

}  // namespace xk
