// The simulated card's ray queries. Mesa's CPU renderer has no acceleration structures and no ray
// queries, so a Vulkan device created on a card's physical device with the ray-query extensions
// (VK_KHR_acceleration_structure, VK_KHR_ray_query, VK_KHR_deferred_host_operations) is served
// here on the host, call by call: host-visible memory whose device addresses are host addresses,
// buffers, build sizes, acceleration structures (built when their build command is submitted),
// descriptor sets, the compute pipeline of a ray-query shader, command buffers, one queue and
// fences. A dispatch of a command buffer that ends with a barrier to host reads (a trace whose hits
// the host reads back) traces every ray of the dispatch as a ray-query shader does: the closest
// opaque triangle of the bound top-level structure's instances, a miss written {-1, 0, 0, 0}. Any
// other dispatch (the soak load's) only takes its time: rays x dispatches over the card's ray rate.
// A submission completes on the machine's clock at the end of its modelled time, keeping the card
// busy until then.
//
// Faults of the card by Vulkan call name: call_fails answers the status from the call; hang of
// "vkQueueSubmit" leaves that submission incomplete, so waits on its fence run out on the machine
// clock; wrong_word with kernel "rayQuery" corrupts a word of a traced dispatch's hit buffer (every
// traced dispatch, or the nth).
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

namespace xk {

// The create info enables one of the three ray-query extensions.
bool simRayQueryRequested(const VkDeviceCreateInfo* info);

// The number of ray-query extensions, their names, and whether `name` is one.
inline constexpr const char* kSimRayQueryExtensions[] = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                                                          "VK_KHR_deferred_host_operations"};

// Creates a host device for the card at `card` (position in the machine's description) with the
// renderer's memory types.
VkResult simRayQueryCreateDevice(int card, const VkPhysicalDeviceMemoryProperties& memory, VkDevice* out);

// `device` is a host ray-query device.
bool simRayQueryOwns(VkDevice device);

// The host device's entry point of that name; null for a call it does not serve.
PFN_vkVoidFunction simRayQueryProcAddr(const char* name);

}  // namespace xk
