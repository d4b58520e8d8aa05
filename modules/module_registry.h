// The registry of check steps: the list of the steps' descriptors (each in its check's folder),
// which module implements a step for a vendor, and the per-vendor services the step runners need
// (the device sanity probe, the steps a vendor lacks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/step_spec.h"
#include "core/test_module.h"
#include "core/vendor.h"
#include "hal/inventory/inventory.h"
#include "hal/reference_data.h"

namespace xk {

class GpuRuntime;

// The registered steps' descriptors in registry order; the order of `registeredSteps` and
// `unsupportedSteps`.
const std::vector<const StepSpec*>& stepSpecs();
// The descriptor of a step by its exact, case-sensitive name; null when no step has the name.
const StepSpec* findStepSpec(const std::string& name);
// The descriptor of a registered step.
const StepSpec& stepSpec(StepId id);
// The stored name of a registered step.
inline const char* stepName(StepId id) { return stepSpec(id).name; }
// Whether a stored or given step name is the registered step's.
inline bool isStep(std::string_view name, StepId id) { return name == stepName(id); }

// A new module for the step (exact, case-sensitive name) and vendor; null when no row has the step
// or the vendor has no module for it. AMD takes the AMD column, APPLE the APPLE column, every other
// value the NVIDIA column.
std::unique_ptr<ITestModule> lookupModule(const std::string& step, Vendor vendor);

// The step names in table order.
std::vector<std::string> registeredSteps();
// The steps the vendor has no module for, in table order.
std::vector<std::string> unsupportedSteps(Vendor vendor);

using VendorModuleFactory = std::function<std::unique_ptr<ITestModule>(const std::string& step, Vendor vendor)>;
using ModuleLookup = std::function<std::unique_ptr<ITestModule>(const std::string& step, Vendor vendor)>;
using DeviceProbe = std::function<Result<Unit>(int gpu)>;

// Per card, the RT core count of its reference row when the row was found by PCI device id, else -1.
std::vector<int32_t> rtCoreCounts(const std::vector<GpuContext>& cards, const ReferenceData& reference);

// True when the cards are known to lack ray-tracing units: the list is not empty and every count is 0.
bool noCardTracesRays(const std::vector<int32_t>& rt_cores);

// The step runners' factory for the run's cards: "raytrace" gives no module when every card's
// reference row (matched by device id) has 0 RT cores; everything else goes to `lookup` with the
// vendor. The shipped reference rows are read once, here; the factory keeps only the counts.
StepModuleFactory moduleFactoryFor(Vendor vendor, const std::vector<GpuContext>& cards,
                                   ModuleLookup lookup = lookupModule);

// The same rule for callers that choose the vendor per call (the desktop application).
VendorModuleFactory vendorModuleFactory(const std::vector<GpuInfo>& cards, ModuleLookup lookup = lookupModule);

// The device sanity probe of a vendor's cards by device number of `rt`: the HIP probe for AMD,
// none (an empty function: callers then run no probe) for APPLE, the CUDA probe otherwise. `rt`
// outlives the probe.
DeviceProbe deviceProbeFor(Vendor vendor, GpuRuntime& rt);

// The number of hardware JPEG decode engines of a device of `rt` (nvJPEG's answer for NVIDIA cards,
// 0 when it cannot be read); an empty function for the other vendors, which have no codec check.
// `rt` outlives the function.
std::function<int(int)> decoderCounterFor(Vendor vendor, GpuRuntime& rt);

}  // namespace xk
