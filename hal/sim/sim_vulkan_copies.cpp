#include "hal/sim/sim_vulkan_copies.h"

#include <cstring>

#include "hal/sim/sim_card.h"

namespace xk {

void SimVkCopyFaults::bound(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bound[buffer] = {memory, offset};
}

void SimVkCopyFaults::mapped(VkDeviceMemory memory, VkDeviceSize offset, void* at) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapped[memory] = static_cast<uint8_t*>(at) - offset;
}

void SimVkCopyFaults::unmapped(VkDeviceMemory memory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapped.erase(memory);
}

void SimVkCopyFaults::freed(VkDeviceMemory memory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapped.erase(memory);
  std::erase_if(m_pending, [memory](const Pending& p) { return p.memory == memory; });
}

void SimVkCopyFaults::begun(VkCommandBuffer cmd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_copies.erase(cmd);
}

void SimVkCopyFaults::copied(VkCommandBuffer cmd, const char* call, VkBuffer dst, VkDeviceSize offset,
                             VkDeviceSize bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_copies[cmd].push_back({call, dst, offset, bytes});
}

void SimVkCopyFaults::submitted(SimCard& card, uint32_t n, const VkSubmitInfo* submits, VkFence fence) {
  bool any = false;
  for (const SimFault& f : card.spec().faults) {
    any = any || (f.kind == SimFaultKind::wrong_word && f.kernel.rfind("vkCmdCopy", 0) == 0);
  }
  if (!any) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t k = 0; k < submits[i].commandBufferCount; ++k) {
      auto recorded = m_copies.find(submits[i].pCommandBuffers[k]);
      if (recorded == m_copies.end()) continue;
      for (const Copy& copy : recorded->second) {
        const uint64_t run = card.countKernelRun(copy.call);
        auto memory = m_bound.find(copy.dst);
        for (const SimFault& f : card.spec().faults) {
          if (f.kind != SimFaultKind::wrong_word || f.kernel != copy.call || (f.nth != 0 && f.nth != run)) continue;
          const uint64_t at = f.word * static_cast<uint64_t>(f.word_bytes);
          if (memory == m_bound.end() || at + static_cast<uint64_t>(f.word_bytes) > copy.bytes) continue;
          m_pending.push_back({fence, memory->second.first, memory->second.second + copy.offset + at, &f});
        }
      }
    }
  }
}

void SimVkCopyFaults::completed(VkDevice device, PFN_vkGetFenceStatus fence_status, PFN_vkMapMemory map,
                                PFN_vkUnmapMemory unmap, uint32_t n, const VkFence* fences, bool all) {
  std::vector<Pending> due;
  std::map<VkDeviceMemory, uint8_t*> mapped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending.empty()) return;
    auto done = [&](const Pending& p) {
      if (all) return true;
      for (uint32_t i = 0; i < n; ++i) {
        if (p.fence == fences[i] && fence_status && fence_status(device, p.fence) == VK_SUCCESS) return true;
      }
      return false;
    };
    for (const Pending& p : m_pending) {
      if (done(p)) due.push_back(p);
    }
    std::erase_if(m_pending, done);
    mapped = m_mapped;
  }
  for (const Pending& p : due) {
    auto it = mapped.find(p.memory);
    uint8_t* base = it == mapped.end() ? nullptr : it->second;
    void* own = nullptr;
    if (!base) {
      if (!map || !unmap || map(device, p.memory, 0, VK_WHOLE_SIZE, 0, &own) != VK_SUCCESS) continue;
      base = static_cast<uint8_t*>(own);
    }
    const SimFault& f = *p.fault;
    uint64_t w = 0;
    std::memcpy(&w, base + p.at, static_cast<size_t>(f.word_bytes));
    w = f.set_value ? *f.set_value : w ^ f.xor_mask;
    std::memcpy(base + p.at, &w, static_cast<size_t>(f.word_bytes));
    if (own) unmap(device, p.memory);
  }
}

}  // namespace xk
