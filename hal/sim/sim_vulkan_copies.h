// The simulated card's wrong copy words on its Vulkan devices: the copies recorded into command
// buffers ("vkCmdCopyImageToBuffer", "vkCmdCopyBuffer"), which memory each destination buffer is
// bound to, and the caller's mappings; a submission's copies named by a wrong_word fault of the card
// (every run of that copy on the card, or its nth) get the fault's word changed in the memory they
// wrote once the submission is seen complete. One per simulated device; thread-safe.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace xk {

class SimCard;
struct SimFault;

class SimVkCopyFaults {
 public:
  void bound(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset);
  // The caller mapped `memory` from `offset` at `at` (until unmapped or freed).
  void mapped(VkDeviceMemory memory, VkDeviceSize offset, void* at);
  void unmapped(VkDeviceMemory memory);
  void freed(VkDeviceMemory memory);
  void begun(VkCommandBuffer cmd);
  // A copy into `dst` whose first region wrote `bytes` at `offset`.
  void copied(VkCommandBuffer cmd, const char* call, VkBuffer dst, VkDeviceSize offset, VkDeviceSize bytes);
  // Counts the submission's copies on `card` and notes the words its faults change.
  void submitted(SimCard& card, uint32_t n, const VkSubmitInfo* submits, VkFence fence);
  // Changes the words of the completed submissions: all pending ones with `all`, else those whose
  // fence among `fences` has signalled. Memory the caller has not mapped is mapped for the write.
  void completed(VkDevice device, PFN_vkGetFenceStatus fence_status, PFN_vkMapMemory map, PFN_vkUnmapMemory unmap,
                 uint32_t n, const VkFence* fences, bool all);

 private:
  struct Copy {
    const char* call;
    VkBuffer dst;
    VkDeviceSize offset;
    VkDeviceSize bytes;
  };
  struct Pending {
    VkFence fence;
    VkDeviceMemory memory;
    VkDeviceSize at;
    const SimFault* fault;
  };
  std::mutex m_mutex;
  std::map<VkCommandBuffer, std::vector<Copy>> m_copies;
  std::map<VkBuffer, std::pair<VkDeviceMemory, VkDeviceSize>> m_bound;
  std::map<VkDeviceMemory, uint8_t*> m_mapped;  // the memory's offset 0 as the caller mapped it
  std::vector<Pending> m_pending;
};

}  // namespace xk
