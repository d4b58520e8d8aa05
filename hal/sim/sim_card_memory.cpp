// The card's memory: allocations and their pages, the budget of host memory it may hold, the
// memory it keeps when freed, its partitions and their DRAM read counters.
#include "hal/sim/sim_card.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "hal/runtime/gpu_types.h"

namespace xk {

namespace {

constexpr uint64_t kAlign = 256;
constexpr uint64_t kPage = 4096;

// Works for any non-zero `a`, not just powers of two: roundUp(257, 256) is 512 / 256 * 256 = 512,
// and a value already aligned stays as it is.
uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// First fit: walks the allocations in order of offset and takes the lowest gap that is large
// enough. `*ptr` stays null on each failure.
int SimCard::allocate(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (!m_base) return gpu_status::kOutOfMemory;
  // A request for 0 bytes still takes 256, so two allocations never share an offset, which is
  // their key in m_allocs. 300 bytes become 512.
  uint64_t size = roundUp(std::max<uint64_t>(bytes, 1), kAlign);
  std::lock_guard<std::mutex> lock(m_mem_mu);
  if (m_used + size > m_budget) return gpu_status::kOutOfMemory;
  uint64_t at = 0;
  for (const auto& [off, len] : m_allocs) {
    // `at` is the end of the allocation before, so `off - at` is the gap and cannot wrap while the
    // entries are ordered and disjoint. With 256 bytes held at 0 and the next allocation at 1024,
    // a request for 512 sees gaps of 0 and 768 and lands at 256.
    if (off - at >= size) break;
    at = roundUp(off + len, kAlign);
  }
  // Needed besides the budget check: freed holes may each be too small although enough bytes are
  // free in total.
  if (at + size > m_spec.vram_bytes) return gpu_status::kOutOfMemory;
  // m_used does not yet include this allocation, so the fault marks those that start once
  // `after_bytes` are already in use. inSystemMemory() reports them.
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::spill && m_used >= f.after_bytes) m_spilled.insert(at);
  }
  m_allocs.emplace(at, size);
  m_used += size;
  *ptr = m_base + at;
  return gpu_status::kSuccess;
}

void SimCard::setMemoryBudget(uint64_t host_share, uint64_t kept_share) {
  const uint64_t reserve = m_spec.vram_bytes / 64;
  // One 64th of the card is held back: 64 GiB leaves 63 GiB.
  uint64_t own = m_spec.vram_bytes > reserve ? m_spec.vram_bytes - reserve : 0;
  if (m_spec.free_bytes > 0) own = std::min(own, m_spec.free_bytes);
  // UINT64_MAX stands for no host limit, and then nothing is kept. This must come before a range
  // card's share is lifted below, or such a card would keep nothing either. Rounding down to a
  // page keeps the start of what release() gives back page-aligned, as madvise requires.
  const uint64_t kept = host_share == UINT64_MAX ? 0 : std::min({own, host_share, kept_share}) / kPage * kPage;
  // A range card holds the sweeps' memory as patterns, not in this computer's RAM.
  if (m_ranges) host_share = UINT64_MAX;
  std::lock_guard<std::mutex> lock(m_mem_mu);
  m_kept = kept;
  m_budget = std::min(own, host_share);
  m_budget_cut = host_share < own;
}

void SimCard::noteBudgetCut() {
  {
    // The lock ends with this block because freeBytes() below takes the same mutex, which a thread
    // cannot lock twice.
    std::lock_guard<std::mutex> lock(m_mem_mu);
    if (!m_budget_cut) return;
  }
  // The exchange lets one caller through even when several arrive together, so a card prints the
  // note once.
  if (m_budget_said.exchange(true)) return;
  const double gib = static_cast<double>(uint64_t{1} << 30);
  std::fprintf(stderr, "XK_SIM_GPUS: card %d has %.1f of its %.1f GiB free: simulated memory is this computer's RAM\n",
               m_ordinal, static_cast<double>(freeBytes()) / gib, static_cast<double>(m_spec.vram_bytes) / gib);
}

// Pages are dealt to the partitions in turn: with 4 partitions, offset 20480 is page 5 and belongs
// to partition 1. An address outside the card gives -1.
int SimCard::partitionOf(const void* ptr) const {
  auto* p = static_cast<const std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return -1;
  return static_cast<int>((static_cast<uint64_t>(p - m_base) / kPage) % static_cast<uint64_t>(partitionCount()));
}

// Each address is charged `reads` sectors, and addresses in one partition add up: two of them with
// 10 reads each give 640 bytes. On false the vector may be partly filled, so it must not be used.
bool SimCard::dramReadsOf(const void* const* addresses, size_t count, uint64_t reads,
                          std::vector<double>* per_partition) const {
  constexpr double kSectorBytes = 32.0;
  per_partition->assign(static_cast<size_t>(partitionCount()), 0.0);
  for (size_t i = 0; i < count; ++i) {
    const int p = partitionOf(addresses[i]);
    if (p < 0) return false;
    (*per_partition)[static_cast<size_t>(p)] += kSectorBytes * static_cast<double>(reads);
  }
  return true;
}

void SimCard::countDramReads(const KernelInfo& kernel, const void* args) {
  if (kernel.dram_reads == nullptr) return;
  const void* addresses[4] = {};
  uint64_t reads = 0;
  // The clamp keeps the loop inside the four-entry array whatever count the callback returns.
  const size_t n = std::min<size_t>(kernel.dram_reads(args, addresses, 4, &reads), 4);
  std::vector<double> bytes;
  // Reads of memory that is not the card's (mapped host memory) reach no partition.
  std::vector<const void*> own;
  for (size_t i = 0; i < n; ++i) {
    if (partitionOf(addresses[i]) >= 0) own.push_back(addresses[i]);
  }
  if (!dramReadsOf(own.data(), own.size(), reads, &bytes)) return;
  std::lock_guard<std::mutex> lock(m_counter_mu);
  // The counters start at zero on the first count, and again if the number of partitions has
  // changed.
  if (m_dram_read_bytes.size() != bytes.size()) m_dram_read_bytes.assign(bytes.size(), 0.0);
  for (size_t i = 0; i < bytes.size(); ++i) m_dram_read_bytes[i] += bytes[i];
}

std::vector<double> SimCard::dramReadCounters() const {
  std::lock_guard<std::mutex> lock(m_counter_mu);
  std::vector<double> out = m_dram_read_bytes;
  // A card that has counted nothing yet still answers with one zero per partition.
  out.resize(static_cast<size_t>(partitionCount()), 0.0);
  return out;
}

bool SimCard::inSystemMemory(const void* ptr) const {
  auto* p = static_cast<const std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return false;
  const uint64_t off = static_cast<uint64_t>(p - m_base);
  std::lock_guard<std::mutex> lock(m_mem_mu);
  if (m_spilled.empty()) return false;
  // upper_bound finds the first allocation that starts after `off`, so only the one before it can
  // contain the address. With 256 bytes at 0 and at 512, offset 600 steps back to 512 and is
  // inside; offset 300 steps back to 0 and is not.
  auto it = m_allocs.upper_bound(off);
  if (it == m_allocs.begin()) return false;
  --it;
  return off < it->first + it->second && m_spilled.count(it->first) > 0;
}

// Takes only the address allocate() returned: a pointer into the middle of an allocation is
// refused, and so is a second release while nothing new starts there.
int SimCard::release(void* ptr) {
  auto* p = static_cast<std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return gpu_status::kInvalidValue;
  uint64_t off = static_cast<uint64_t>(p - m_base);
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(m_mem_mu);
    auto it = m_allocs.find(off);
    if (it == m_allocs.end()) return gpu_status::kInvalidValue;
    size = it->second;
    m_allocs.erase(it);
    m_spilled.erase(off);
    m_used -= size;
  }
  noteMemoryWrite();
  // Whole pages beyond the kept ones go back to the host, and their spans with them; the others
  // hold what they held, spans too.
  const uint64_t first = std::max(roundUp(off, kPage), keptBytes());
  // Rounded inward, since the edge pages may also hold a neighbour's bytes: 12288 bytes at offset
  // 256 with nothing kept give back 4096 to 12288 only.
  const uint64_t last = (off + size) / kPage * kPage;
  if (last > first) {
    if (m_ranges) m_ranges->forget(first, last - first);
    madvise(m_base + first, last - first, MADV_DONTNEED);
  }
  return gpu_status::kSuccess;
}

bool SimCard::ownsRange(const void* ptr, size_t bytes) const {
  auto* p = static_cast<const std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return false;
  uint64_t off = static_cast<uint64_t>(p - m_base);
  std::lock_guard<std::mutex> lock(m_mem_mu);
  auto it = m_allocs.upper_bound(off);
  if (it == m_allocs.begin()) return false;
  --it;
  // The range must fit in one allocation; two adjacent ones do not count together. The stored
  // length is the rounded one, so an allocation of 300 bytes owns 512.
  return off >= it->first && off + bytes <= it->first + it->second;
}

// Drops whole pages instead of writing them, which costs no host memory; this relies on a private
// anonymous mapping, whose dropped pages read as zero. For 10000 bytes at offset 100 it clears
// 3996 bytes by hand, drops the page at 4096 and clears the 1908 bytes from 8192.
void SimCard::zeroRange(void* ptr, size_t bytes) {
  auto* p = static_cast<std::byte*>(ptr);
  if (!m_base || p < m_base || p + bytes > m_base + m_spec.vram_bytes) {
    std::memset(ptr, 0, bytes);
    return;
  }
  const uint64_t off = static_cast<uint64_t>(p - m_base);
  const uint64_t first = roundUp(off, kPage);
  const uint64_t last = (off + bytes) / kPage * kPage;
  if (last <= first) {
    std::memset(ptr, 0, bytes);
    return;
  }
  std::memset(p, 0, first - off);
  madvise(m_base + first, last - first, MADV_DONTNEED);
  std::memset(m_base + last, 0, off + bytes - last);
}

uint64_t SimCard::keptBytes() const {
  std::lock_guard<std::mutex> lock(m_mem_mu);
  return m_kept;
}

uint64_t SimCard::freeBytes() const {
  std::lock_guard<std::mutex> lock(m_mem_mu);
  // A budget lowered after allocations were made can be below m_used, where the subtraction would
  // wrap.
  return m_used >= m_budget ? 0 : m_budget - m_used;
}

}  // namespace xk
