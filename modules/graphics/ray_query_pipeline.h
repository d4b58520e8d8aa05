// Everything one ray-query submission needs, built on a chosen physical device: a logical device
// with the ray-query features, host-visible buffers with device addresses, a bottom-level and a
// top-level acceleration structure (built by the recorded command buffer, so every submission
// rebuilds them), the descriptor set, the compute pipeline of the ray-query shader and the recorded
// command buffer. A failed build leaves what it created to destroyRayQueryPipeline.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "modules/graphics/ray_query_scene.h"

namespace xk {

// The device-level entry points, resolved again after each device creation.
#define XK_RAY_QUERY_DEVICE_FNS(X)                                                                     \
  X(DestroyDevice) X(GetDeviceQueue) X(CreateCommandPool) X(DestroyCommandPool) X(AllocateCommandBuffers) \
  X(BeginCommandBuffer) X(EndCommandBuffer) X(QueueSubmit) X(QueueWaitIdle) X(CreateBuffer) X(DestroyBuffer) \
  X(GetBufferMemoryRequirements) X(AllocateMemory) X(FreeMemory) X(BindBufferMemory) X(MapMemory)         \
  X(GetBufferDeviceAddress) X(CreateAccelerationStructureKHR) X(DestroyAccelerationStructureKHR)         \
  X(GetAccelerationStructureBuildSizesKHR) X(CmdBuildAccelerationStructuresKHR)                          \
  X(GetAccelerationStructureDeviceAddressKHR) X(CreateDescriptorSetLayout) X(DestroyDescriptorSetLayout)  \
  X(CreateDescriptorPool) X(DestroyDescriptorPool) X(AllocateDescriptorSets) X(UpdateDescriptorSets)     \
  X(CreateShaderModule) X(DestroyShaderModule) X(CreatePipelineLayout) X(DestroyPipelineLayout)          \
  X(CreateComputePipelines) X(DestroyPipeline) X(CmdBindPipeline) X(CmdBindDescriptorSets)               \
  X(CmdPushConstants) X(CmdDispatch) X(CmdPipelineBarrier) X(CreateFence) X(DestroyFence) X(WaitForFences)

// The entry points a build and a submission call: the instance-level ones it needs and the device table.
struct RayQueryFns {
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
#define XK_RAY_QUERY_FIELD(name) PFN_vk##name name = nullptr;
  XK_RAY_QUERY_DEVICE_FNS(XK_RAY_QUERY_FIELD)
#undef XK_RAY_QUERY_FIELD
};

struct MappedBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t address = 0;
  void* mapped = nullptr;
};

// Every handle is zero until created.
struct RayQueryPipeline {
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  const Hit* hits = nullptr;  // the mapped hit buffer
  uint32_t ray_count = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule shader = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  VkAccelerationStructureKHR blas = VK_NULL_HANDLE;
  VkAccelerationStructureKHR tlas = VK_NULL_HANDLE;
  std::vector<MappedBuffer> buffers;  // creation order
};

// Builds the pipeline for `dispatches` dispatches of all rays; a one-time command buffer ending with
// a barrier to host reads unless `reusable`. Errors: driver_error with the failing call's text,
// " = " and the Vulkan result.
Result<Unit> buildRayQueryPipeline(RayQueryFns& fns, VkPhysicalDevice phys, uint32_t family,
                                   const std::vector<float>& scene, const std::vector<HostRay>& rays,
                                   uint32_t dispatches, bool reusable, RayQueryPipeline& out);

// Releases whatever the build created, in reverse dependency order; harmless to call twice.
void destroyRayQueryPipeline(const RayQueryFns& fns, RayQueryPipeline& p);

// Submits the recorded command buffer and waits for it on a fence, at most `bound_ns` nanoseconds.
// VK_TIMEOUT when the wait runs out; the failing call's result otherwise.
VkResult submitRayQuery(const RayQueryFns& fns, const RayQueryPipeline& p, uint64_t bound_ns);

}  // namespace xk
