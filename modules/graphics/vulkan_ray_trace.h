// The ray-query backend: a Vulkan instance on the process's one loader, the physical device of the
// card under test that can run ray queries, and traces on it. Every trace and every burn creates a
// fresh logical device with all its objects (modules/graphics/ray_query_pipeline.h) and destroys it
// again; between calls only the instance and the choice of device are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "hal/runtime/pci_bus_id.h"
#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/ray_query_scene.h"

namespace xk {

// How long one submission may take before the card counts as no longer completing work (a trace then
// fails with kind timeout, a burn ends).
inline constexpr uint64_t kRayQuerySubmitBoundNs = uint64_t{120} * 1000000000;

class IRayTraceBackend {
 public:
  virtual ~IRayTraceBackend() = default;
  virtual bool isOpen() const = 0;
  // One trace of all rays through the scene; `hits` is replaced by one hit per ray.
  virtual Result<Unit> trace(const std::vector<float>& scene, const std::vector<HostRay>& rays, std::vector<Hit>& hits) = 0;
};

struct RayTraceState;

class VulkanRayTrace : public IRayTraceBackend {
 public:
  // Opens for the card of PCI vendor `vendor_id` (0: any vendor) at `bus` on the given loader (the
  // process's by default, never freed here; null: stays closed). Never throws: a missing loader,
  // instance or device leaves it closed. A CPU-type device is never chosen.
  VulkanRayTrace(uint32_t vendor_id, const PciBusId& bus, const VulkanLoader* loader = vulkanLoader());
  ~VulkanRayTrace() override;
  VulkanRayTrace(const VulkanRayTrace&) = delete;
  VulkanRayTrace& operator=(const VulkanRayTrace&) = delete;

  bool isOpen() const override;
  // Errors: {unsupported, "no Vulkan ray-query device"} when closed; a build's error unchanged;
  // {driver_error, "ray-query submit = <code>"} for a failed submission, kind timeout when its wait
  // ran out.
  Result<Unit> trace(const std::vector<float>& scene, const std::vector<HostRay>& rays, std::vector<Hit>& hits) override;
  // Submits 1024 dispatches of all rays again and again for `seconds` (the process clock), reading
  // `stop` between submissions; answers the number of completed submissions (0 when closed or the
  // build failed).
  uint64_t burn(const std::vector<float>& scene, const std::vector<HostRay>& rays, double seconds,
                const std::atomic<bool>* stop);

 private:
  std::unique_ptr<RayTraceState> m_state;
};

}  // namespace xk
