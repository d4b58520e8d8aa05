#include "modules/graphics/vulkan_ray_trace.h"

#include <string>

#include "core/clock.h"
#include "modules/graphics/ray_query_pipeline.h"
#include "modules/graphics/vulkan_device_match.h"

namespace xk {

struct RayTraceState {
  const VulkanLoader* loader = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 GetPhysicalDeviceFeatures2 = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 GetPhysicalDeviceProperties2 = nullptr;
  RayQueryFns fns;
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  uint32_t family = 0;
  bool open = false;
};

namespace {

const std::vector<const char*>& rayQueryExtensions() {
  static const std::vector<const char*> names = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                                                 "VK_KHR_deferred_host_operations"};
  return names;
}

// The device runs ray queries: the extensions, the three features and a compute queue family
// (whose index is answered).
bool qualifies(const RayTraceState& s, VkPhysicalDevice pd, uint32_t& family) {
  if (!deviceHasExtensions(pd, s.EnumerateDeviceExtensionProperties, rayQueryExtensions())) return false;
  if (!s.GetPhysicalDeviceFeatures2 || !s.GetPhysicalDeviceQueueFamilyProperties) return false;
  VkPhysicalDeviceBufferDeviceAddressFeatures address{};
  address.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
  VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{};
  accel.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
  accel.pNext = &address;
  VkPhysicalDeviceRayQueryFeaturesKHR query{};
  query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
  query.pNext = &accel;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &query;
  s.GetPhysicalDeviceFeatures2(pd, &features);
  if (!query.rayQuery || !accel.accelerationStructure || !address.bufferDeviceAddress) return false;
  uint32_t n = 0;
  s.GetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  s.GetPhysicalDeviceQueueFamilyProperties(pd, &n, families.data());
  for (uint32_t i = 0; i < n; ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      family = i;
      return true;
    }
  }
  return false;
}

template <typename F>
F instanceFn(const RayTraceState& s, const char* name) {
  return reinterpret_cast<F>(s.loader->getInstanceProcAddr(s.instance, name));
}

void open(RayTraceState& s, uint32_t vendor_id, const PciBusId& bus) {
  if (!s.loader || !s.loader->getInstanceProcAddr) return;
  auto create = reinterpret_cast<PFN_vkCreateInstance>(s.loader->getInstanceProcAddr(nullptr, "vkCreateInstance"));
  if (!create) return;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "quenvale";
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  if (create(&ici, nullptr, &s.instance) != VK_SUCCESS) {
    s.instance = VK_NULL_HANDLE;
    return;
  }
  s.DestroyInstance = instanceFn<PFN_vkDestroyInstance>(s, "vkDestroyInstance");
  s.EnumeratePhysicalDevices = instanceFn<PFN_vkEnumeratePhysicalDevices>(s, "vkEnumeratePhysicalDevices");
  s.GetPhysicalDeviceProperties = instanceFn<PFN_vkGetPhysicalDeviceProperties>(s, "vkGetPhysicalDeviceProperties");
  s.GetPhysicalDeviceFeatures2 = instanceFn<PFN_vkGetPhysicalDeviceFeatures2>(s, "vkGetPhysicalDeviceFeatures2");
  s.GetPhysicalDeviceQueueFamilyProperties =
      instanceFn<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(s, "vkGetPhysicalDeviceQueueFamilyProperties");
  s.EnumerateDeviceExtensionProperties =
      instanceFn<PFN_vkEnumerateDeviceExtensionProperties>(s, "vkEnumerateDeviceExtensionProperties");
  s.GetPhysicalDeviceProperties2 = instanceFn<PFN_vkGetPhysicalDeviceProperties2>(s, "vkGetPhysicalDeviceProperties2");
  s.fns.CreateDevice = instanceFn<PFN_vkCreateDevice>(s, "vkCreateDevice");
  s.fns.GetDeviceProcAddr = instanceFn<PFN_vkGetDeviceProcAddr>(s, "vkGetDeviceProcAddr");
  s.fns.GetPhysicalDeviceMemoryProperties =
      instanceFn<PFN_vkGetPhysicalDeviceMemoryProperties>(s, "vkGetPhysicalDeviceMemoryProperties");
  if (!s.EnumeratePhysicalDevices || !s.GetPhysicalDeviceProperties || !s.fns.CreateDevice ||
      !s.fns.GetDeviceProcAddr || !s.fns.GetPhysicalDeviceMemoryProperties) {
    return;
  }
  uint32_t n = 0;
  if (s.EnumeratePhysicalDevices(s.instance, &n, nullptr) != VK_SUCCESS || n == 0) return;
  std::vector<VkPhysicalDevice> devices(n);
  if (s.EnumeratePhysicalDevices(s.instance, &n, devices.data()) < 0) return;
  devices.resize(n);
  std::vector<VulkanDeviceId> ids(n);
  std::vector<VkPhysicalDeviceProperties> props(n);
  for (uint32_t i = 0; i < n; ++i) {
    s.GetPhysicalDeviceProperties(devices[i], &props[i]);
    if (vendor_id == 0 && !bus.ok) continue;
    ids[i].vendor_id = props[i].vendorID;
    if (bus.ok) {
      ids[i].address = vulkanPciBusInfo(devices[i], props[i].apiVersion, s.EnumerateDeviceExtensionProperties,
                                        s.GetPhysicalDeviceProperties2);
    }
  }
  for (size_t index : matchVulkanDevices(ids, vendor_id, bus)) {
    if (props[index].deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    uint32_t family = 0;
    if (!qualifies(s, devices[index], family)) continue;
    s.phys = devices[index];
    s.family = family;
    s.open = true;
    return;
  }
}

}  // namespace

VulkanRayTrace::VulkanRayTrace(uint32_t vendor_id, const PciBusId& bus, const VulkanLoader* loader)
    : m_state(std::make_unique<RayTraceState>()) {
  m_state->loader = loader;
  open(*m_state, vendor_id, bus);
}

VulkanRayTrace::~VulkanRayTrace() {
  if (m_state->instance != VK_NULL_HANDLE && m_state->DestroyInstance) m_state->DestroyInstance(m_state->instance, nullptr);
}

bool VulkanRayTrace::isOpen() const { return m_state->open; }

Result<Unit> VulkanRayTrace::trace(const std::vector<float>& scene, const std::vector<HostRay>& rays,
                                   std::vector<Hit>& hits) {
  if (!m_state->open) return makeError(FailureKind::unsupported, "no Vulkan ray-query device");
  RayQueryPipeline p;
  Result<Unit> built = buildRayQueryPipeline(m_state->fns, m_state->phys, m_state->family, scene, rays, 1, false, p);
  if (!built) {
    destroyRayQueryPipeline(m_state->fns, p);
    return built;
  }
  const VkResult r = submitRayQuery(m_state->fns, p, kRayQuerySubmitBoundNs);
  if (r != VK_SUCCESS) {
    destroyRayQueryPipeline(m_state->fns, p);
    return makeError(r == VK_TIMEOUT ? FailureKind::timeout : FailureKind::driver_error,
                     "ray-query submit = " + std::to_string(static_cast<int>(r)));
  }
  hits.assign(rays.size(), Hit{});
  for (size_t i = 0; i < rays.size(); ++i) hits[i] = p.hits[i];
  destroyRayQueryPipeline(m_state->fns, p);
  return Unit{};
}

uint64_t VulkanRayTrace::burn(const std::vector<float>& scene, const std::vector<HostRay>& rays, double seconds,
                              const std::atomic<bool>* stop) {
  if (!m_state->open) return 0;
  RayQueryPipeline p;
  if (!buildRayQueryPipeline(m_state->fns, m_state->phys, m_state->family, scene, rays, 1024, true, p)) {
    destroyRayQueryPipeline(m_state->fns, p);
    return 0;
  }
  uint64_t count = 0;
  const int64_t start = clock().nowMs();
  auto stopped = [stop] { return stop && stop->load(); };
  if (!stopped()) {
    while (true) {
      if (submitRayQuery(m_state->fns, p, kRayQuerySubmitBoundNs) != VK_SUCCESS) break;
      ++count;
      if (static_cast<double>(clock().nowMs() - start) / 1000.0 >= seconds || stopped()) break;
    }
  }
  destroyRayQueryPipeline(m_state->fns, p);
  return count;
}

}  // namespace xk
