// The simulated machine's Vulkan devices. Its vkGetInstanceProcAddr wraps the real loader's: the
// instance is a real one, and its physical devices are one per card of the machine (in description
// order; none for a card described "vulkan": false), each Mesa's CPU renderer (lavapipe)
// underneath: the renderer's properties, features, formats and queues, but the card's PCI vendor
// and device id and name, type discrete (integrated for an integrated card), and the extension
// VK_EXT_pci_bus_info answering the card's address. With the machine's "vulkan_cpu_device" the
// renderer itself is listed first, as the CPU device it is. Devices, queues, surfaces and
// swapchains are the renderer's, their calls forwarded; each card counts the objects created and
// destroyed on its devices (the device itself included), so tests see what a run leaves behind;
// a submission keeps the card busy (its utilisation, power and heat) until it is seen complete.
// The card's faults name Vulkan calls of its devices: call_fails answers the status from a counted
// creation, vkAllocateMemory, vkCreate*Pipelines, vkCreateDevice or vkQueueSubmit; hang of
// "vkQueueSubmit" leaves that submission's fence unsignalled, so waits on it run out on the machine
// clock; wrong_word of "vkCmdCopyImageToBuffer" or "vkCmdCopyBuffer" changes a word of what that
// copy wrote (hal/sim/sim_vulkan_copies.h).
// Without the CPU renderer the machine lists no Vulkan device. A card's device also offers the
// ray-query extensions and features (unless described "ray_query": false); a device created with
// them is served on the host (sim_ray_query.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace xk {

using SimVkProcAddr = void* (*)(void* instance, const char* name);

// The simulated vkGetInstanceProcAddr over `real` (the loader's own), for the process's machine.
SimVkProcAddr simVulkanEntry(SimVkProcAddr real);

struct SimVulkanCounts {
  uint64_t created = 0;
  uint64_t destroyed = 0;
};

// The objects created and destroyed so far on the Vulkan devices of the card at that position of
// the machine's description.
SimVulkanCounts simVulkanCounts(size_t card_position);

// Counts objects created and destroyed on a device of the card at that position (for the devices
// served on the host, sim_ray_query.h).
void simVulkanCount(int card_position, uint64_t created, uint64_t destroyed);

}  // namespace xk
