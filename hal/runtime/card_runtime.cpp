/*
 * Picks the runtime a context carries, or a per-vendor fallback, so callers get a usable reference
 * even for a null runtime or an empty list.
 */
#include "hal/runtime/card_runtime.h"

#include "hal/runtime/unavailable_gpu_runtime.h"

namespace xk {
namespace {

constexpr const char* kNoRuntime = "the card came without a GPU runtime";

GpuRuntime& noRuntime(Vendor vendor) {
  // Ownership is released for good: the fallbacks are never destroyed, so references to them stay
  // valid through process exit.
  static GpuRuntime* nvidia =
      makeUnavailableGpuRuntime(Vendor::NVIDIA, "cuda", gpu_status::kNoDevice, kNoRuntime).release();
  static GpuRuntime* amd = makeUnavailableGpuRuntime(Vendor::AMD, "hip", gpu_status::kNoDevice, kNoRuntime).release();
  return vendor == Vendor::AMD ? *amd : *nvidia;
}

}  // namespace

GpuRuntime& runtimeOf(const GpuContext& card, Vendor vendor) {
  return card.runtime != nullptr ? *card.runtime : noRuntime(vendor);
}

GpuRuntime& runtimeOf(const std::vector<GpuContext>& cards, Vendor vendor) {
  return cards.empty() ? noRuntime(vendor) : runtimeOf(cards.front(), vendor);
}

}  // namespace xk
