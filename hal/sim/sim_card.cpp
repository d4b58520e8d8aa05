#include "hal/sim/sim_card.h"

#include <sys/mman.h>

#include <cstdio>

#include "hal/sim/sim_shared_load.h"

namespace xk {

SimCard::SimCard(SimCardSpec spec, int ordinal, std::shared_ptr<SimClock> clock, std::shared_ptr<SimHangGate> hangs)
    : m_spec(std::move(spec)),
      m_ordinal(ordinal),
      m_clock(std::move(clock)),
      m_hangs(std::move(hangs)),
      m_load_key(simCardLoadKey(m_spec.pci_domain, m_spec.pci_bus, m_spec.pci_device)) {
  void* p = mmap(nullptr, m_spec.vram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  m_base = p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
  // Large pages where the host offers them: kernels that walk a footprint of many megabytes at
  // random (the cache latency chase) would otherwise spend their time on page-table misses.
  if (m_base) madvise(m_base, m_spec.vram_bytes, MADV_HUGEPAGE);
  if (m_base && m_spec.memory_ranges) m_ranges = std::make_unique<SimRangeMemory>(m_base, m_spec.vram_bytes);
  setMemoryBudget(UINT64_MAX);
  m_default = std::make_unique<SimStream>();
  m_default->card = this;
  m_default->is_default = true;
  startWorker(m_default.get());
}

SimCard::~SimCard() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_default->stopping = true;
    m_default->ready.notify_all();
    for (auto& s : m_streams) {
      s->stopping = true;
      s->ready.notify_all();
    }
  }
  if (m_default->worker.joinable()) m_default->worker.join();
  for (auto& s : m_streams) {
    if (s->worker.joinable()) s->worker.join();
  }
  if (m_base) munmap(m_base, m_spec.vram_bytes);
}

int SimCard::maxDynamicShared(const KernelInfo* k) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_dyn_shared.find(k);
  return it == m_dyn_shared.end() ? 48 * 1024 - static_cast<int>(k->traits.static_shared) : it->second;
}

void SimCard::setMaxDynamicShared(const KernelInfo* k, int bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_dyn_shared[k] = bytes;
}

std::vector<std::string> SimCard::leaks() const {
  std::vector<std::string> out;
  char line[256];
  {
    std::lock_guard<std::mutex> lock(m_mem_mu);
    for (const auto& [off, len] : m_allocs) {
      std::snprintf(line, sizeof line, "%s %d: device allocation of %llu bytes at offset 0x%llx not freed",
                    m_spec.vendor == Vendor::AMD ? "AMD card" : "NVIDIA card", m_ordinal,
                    static_cast<unsigned long long>(len), static_cast<unsigned long long>(off));
      out.emplace_back(line);
    }
  }
  std::lock_guard<std::mutex> lock(m_mu);
  if (!m_live_streams.empty()) {
    std::snprintf(line, sizeof line, "%s %d: %zu stream(s) not destroyed",
                  m_spec.vendor == Vendor::AMD ? "AMD card" : "NVIDIA card", m_ordinal, m_live_streams.size());
    out.emplace_back(line);
  }
  if (!m_events.empty()) {
    std::snprintf(line, sizeof line, "%s %d: %zu event(s) not destroyed",
                  m_spec.vendor == Vendor::AMD ? "AMD card" : "NVIDIA card", m_ordinal, m_events.size());
    out.emplace_back(line);
  }
  return out;
}

}  // namespace xk
