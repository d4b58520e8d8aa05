/*
 * Traces a fixed scene on the GPU through Vulkan ray queries, compares the last hits with a CPU
 * reference, and reports Pass or Fail with metrics. Being unable to open a device or finish a
 * trace gives Inconclusive, since neither says anything about the correctness of the hits. An
 * optional injection corrupts one hit between tracing and comparison to show that the detector
 * works. A separate load entry point runs the same backend on its own grid size, without checking
 * results.
 */
#include "modules/graphics/raytrace_module.h"

#include <cstdio>
#include <cstdlib>

#include "core/check_environment.h"
#include "core/inject_spec.h"
#include "core/metric_ids.h"
#include "core/raytrace_inject.h"
#include "hal/runtime/pci_bus_id.h"
#include "modules/graphics/ray_query_scene.h"
#include "modules/graphics/vulkan_device_match.h"
#include "modules/graphics/vulkan_ray_trace.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

// Copies the card into the result, so the failure and status are set first; both levels end up
// Inconclusive.
void failWith(ModuleResult& result, GpuModuleResult& card, Error error) {
  card.failure = std::move(error);
  card.status = Status::Inconclusive;
  result.per_gpu.push_back(card);
  result.status = Status::Inconclusive;
}

}  // namespace

ModuleResult RayTraceModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  const OwnDeviceCard target = ownDeviceCard(config, cards);
  const Vendor vendor = target.vendor;
  ModuleResult result;
  result.module = raytraceStep().name;
  GpuModuleResult card;
  card.gpu_index = target.gpu_index;

  const PciBusId bus = parsePciBusId(target.pci_bus_id);
  VulkanRayTrace backend(pciVendorId(vendor), bus);
  if (!backend.isOpen()) {
    // Chooses only the message: a known vendor or a parsed bus id means a particular GPU was asked
    // for.
    const bool named = vendor == Vendor::NVIDIA || vendor == Vendor::AMD || vendor == Vendor::APPLE || bus.ok;
    failWith(result, card,
             makeError(FailureKind::unsupported,
                       named ? "no Vulkan ray-query device for the GPU under test (no RT cores, no Vulkan driver for "
                               "it, or the card is not among the devices Vulkan lists)"
                             : "no Vulkan ray-query device (no RT cores, or Vulkan loader absent)"));
    return result;
  }

  const std::vector<float> scene = makeTriangleGrid(kRayTraceGrid);
  const std::vector<HostRay> rays = makeRayGrid(kRayTraceGrid);
  // Values below 1 become 1, so there is at least one trace to compare.
  const int32_t repetitions = config.raytrace_iters < 1 ? 1 : config.raytrace_iters;
  std::vector<Hit> hits;
  for (int32_t i = 0; i < repetitions; ++i) {
    Result<Unit> traced = backend.trace(scene, rays, hits);
    if (!traced) {
      failWith(result, card, traced.error());
      return result;
    }
  }

  const char* value = checkEnv(kRaytraceInjectVariable);
  const RaytraceInject inject = parseRaytraceInject(value);
  // A negative ray means no injection. The index must also lie inside the hit list, so with 100
  // hits, ray 99 is accepted and 100 is not.
  const bool injected = inject.ray >= 0 && static_cast<uint64_t>(inject.ray) < hits.size();
  // Flipping bits changes the index: primitive 4 with mask 1 becomes 5, one mismatch. A zero mask
  // changes nothing, yet the run is still marked as injected.
  if (injected) hits[static_cast<size_t>(inject.ray)].prim ^= static_cast<int32_t>(inject.mask);

  const uint64_t mismatches = countHitMismatches(hits, referenceHits(scene, rays), kRayTraceTolerance);
  setMetric(card, metric::raytrace_rays_count, static_cast<double>(rays.size()));
  setMetric(card, metric::raytrace_triangles_count, static_cast<double>(scene.size() / 9));
  setMetric(card, metric::raytrace_repetitions_count, static_cast<double>(repetitions));
  setMetric(card, metric::raytrace_mismatches_count, static_cast<double>(mismatches));
  if (injected) setMetric(card, metric::raytrace_injected_flag, 1.0);
  card.status = mismatches > 0 ? Status::Fail : Status::Pass;
  if (injected) {
    char text[208];
    std::snprintf(text, sizeof(text),
                  "%sthe hit primitive of ray %lld XOR'd with 0x%x after the last trace and before the comparison "
                  "(XK_RAYTRACE_INJECT)",
                  kSelfTestBanner, static_cast<long long>(inject.ray), inject.mask);
    card.evidence = text;
  } else if (inject.ray >= 0) {
    std::fprintf(stderr,
                 "XK_RAYTRACE_INJECT names ray %lld, and the check traced %zu ray(s) -- nothing was injected, so a "
                 "clean result below proves nothing about the detector.\n",
                 static_cast<long long>(inject.ray), rays.size());
  }
  // Copies the card, so status, metrics and evidence must be complete by now.
  result.per_gpu.push_back(card);
  result.status = card.status;
  return result;
}

// Passes vendor 0 and a default bus id, so no particular card is requested. Returns 0 when no
// device opens.
uint64_t runRayTraceLoad(double seconds, const std::atomic<bool>* stop) {
  VulkanRayTrace backend(0, PciBusId{});
  if (!backend.isOpen()) return 0;
  return backend.burn(makeTriangleGrid(kRayTraceLoadGrid), makeRayGrid(kRayTraceLoadGrid), seconds, stop);
}

}  // namespace xk
