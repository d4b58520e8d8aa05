#include "hal/sim/sim_card.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hal/runtime/gpu_types.h"
#include "hal/sim/sim_shared_load.h"

namespace xk {
namespace {

constexpr uint64_t kAlign = 256;
constexpr uint64_t kPage = 4096;

uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool isWorkCall(const std::string& call) {
  static const char* const kWork[] = {"setdevice", "malloc", "free", "hostalloc", "freehost", "memset", "memsetasync",
                                      "memcpy", "memcpyasync", "memcpypeerasync", "launchkernel", "devicesynchronize",
                                      "streamsynchronize", "streamcreate", "streamcreatewithflags", "eventcreate",
                                      "eventcreatewithflags", "eventrecord", "eventsynchronize"};
  for (const char* w : kWork) {
    if (call == w) return true;
  }
  return false;
}

bool queuesWork(const std::string& call) {
  static const char* const kQueued[] = {"memset",          "memsetasync",  "memcpy", "memcpyasync",
                                        "memcpypeerasync", "launchkernel", "eventrecord"};
  for (const char* q : kQueued) {
    if (call == q) return true;
  }
  return false;
}

}  // namespace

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

// ---- memory

int SimCard::allocate(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (!m_base) return gpu_status::kOutOfMemory;
  uint64_t size = roundUp(std::max<uint64_t>(bytes, 1), kAlign);
  std::lock_guard<std::mutex> lock(m_mem_mu);
  if (m_used + size > m_budget) return gpu_status::kOutOfMemory;
  uint64_t at = 0;
  for (const auto& [off, len] : m_allocs) {
    if (off - at >= size) break;
    at = roundUp(off + len, kAlign);
  }
  if (at + size > m_spec.vram_bytes) return gpu_status::kOutOfMemory;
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
  uint64_t own = m_spec.vram_bytes > reserve ? m_spec.vram_bytes - reserve : 0;
  if (m_spec.free_bytes > 0) own = std::min(own, m_spec.free_bytes);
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
    std::lock_guard<std::mutex> lock(m_mem_mu);
    if (!m_budget_cut) return;
  }
  if (m_budget_said.exchange(true)) return;
  const double gib = static_cast<double>(uint64_t{1} << 30);
  std::fprintf(stderr, "XK_SIM_GPUS: card %d has %.1f of its %.1f GiB free: simulated memory is this computer's RAM\n",
               m_ordinal, static_cast<double>(freeBytes()) / gib, static_cast<double>(m_spec.vram_bytes) / gib);
}

int SimCard::partitionOf(const void* ptr) const {
  auto* p = static_cast<const std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return -1;
  return static_cast<int>((static_cast<uint64_t>(p - m_base) / kPage) % static_cast<uint64_t>(partitionCount()));
}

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
  const size_t n = std::min<size_t>(kernel.dram_reads(args, addresses, 4, &reads), 4);
  std::vector<double> bytes;
  // Reads of memory that is not the card's (mapped host memory) reach no partition.
  std::vector<const void*> own;
  for (size_t i = 0; i < n; ++i) {
    if (partitionOf(addresses[i]) >= 0) own.push_back(addresses[i]);
  }
  if (!dramReadsOf(own.data(), own.size(), reads, &bytes)) return;
  std::lock_guard<std::mutex> lock(m_counter_mu);
  if (m_dram_read_bytes.size() != bytes.size()) m_dram_read_bytes.assign(bytes.size(), 0.0);
  for (size_t i = 0; i < bytes.size(); ++i) m_dram_read_bytes[i] += bytes[i];
}

std::vector<double> SimCard::dramReadCounters() const {
  std::lock_guard<std::mutex> lock(m_counter_mu);
  std::vector<double> out = m_dram_read_bytes;
  out.resize(static_cast<size_t>(partitionCount()), 0.0);
  return out;
}

bool SimCard::inSystemMemory(const void* ptr) const {
  auto* p = static_cast<const std::byte*>(ptr);
  if (!m_base || p < m_base || p >= m_base + m_spec.vram_bytes) return false;
  const uint64_t off = static_cast<uint64_t>(p - m_base);
  std::lock_guard<std::mutex> lock(m_mem_mu);
  if (m_spilled.empty()) return false;
  auto it = m_allocs.upper_bound(off);
  if (it == m_allocs.begin()) return false;
  --it;
  return off < it->first + it->second && m_spilled.count(it->first) > 0;
}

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
  return off >= it->first && off + bytes <= it->first + it->second;
}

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
  return m_used >= m_budget ? 0 : m_budget - m_used;
}

// ---- memory held as pattern ranges

void SimCard::prepareOverwrite(void* ptr, size_t bytes) {
  auto* p = static_cast<std::byte*>(ptr);
  if (!m_ranges || p < m_base || p >= m_base + m_spec.vram_bytes) return;
  m_ranges->prepareOverwrite(static_cast<uint64_t>(p - m_base), bytes);
}

void SimCard::setBytes(void* ptr, uint8_t value, size_t bytes) {
  constexpr size_t kSpanFrom = size_t{1} << 20;
  auto* p = static_cast<std::byte*>(ptr);
  const bool own = m_base && p >= m_base && bytes <= m_spec.vram_bytes && p - m_base <= static_cast<ptrdiff_t>(m_spec.vram_bytes - bytes);
  if (value != 0 && own && m_ranges && bytes >= kSpanFrom) {
    m_ranges->setBytes(static_cast<uint64_t>(p - m_base), bytes, value);
    return;
  }
  prepareOverwrite(ptr, bytes);
  if (value == 0) {
    zeroRange(ptr, bytes);
  } else {
    std::memset(ptr, value, bytes);
  }
}

bool SimCard::copyRanges(const SimCard& from, void* dst, const void* src, size_t bytes) {
  if (!m_ranges || !from.m_ranges || bytes == 0) return false;
  auto* d = static_cast<std::byte*>(dst);
  auto* s = static_cast<const std::byte*>(src);
  auto inside = [bytes](const std::byte* p, const std::byte* base, uint64_t size) {
    return p >= base && bytes <= size && static_cast<uint64_t>(p - base) <= size - bytes;
  };
  if (!inside(d, m_base, m_spec.vram_bytes) || !inside(s, from.m_base, from.m_spec.vram_bytes)) return false;
  if (&from == this && s < d + bytes && d < s + bytes) return false;
  for (const SimFault& f : from.m_spec.faults) {
    if (f.kind == SimFaultKind::peer_corrupt) return false;  // it writes the copied words in place
  }
  return m_ranges->copySpans(*from.m_ranges, static_cast<uint64_t>(s - from.m_base), static_cast<uint64_t>(d - m_base),
                             bytes);
}

void SimCard::readOut(void* dst, const void* src, size_t bytes) const {
  auto* p = static_cast<const std::byte*>(src);
  if (!m_ranges || p < m_base || p >= m_base + m_spec.vram_bytes) {
    std::memmove(dst, src, bytes);
    return;
  }
  m_ranges->readOut(dst, static_cast<uint64_t>(p - m_base), bytes);
}

bool SimCard::serveDense(const void* args, size_t args_size, std::string* why) {
  if (!m_ranges) return true;
  // The most a launch may bring back from ranges into this computer's memory.
  constexpr uint64_t kMaxMaterialise = uint64_t{1} << 30;
  std::vector<std::pair<uint64_t, uint64_t>> touched;  // allocations the arguments point into
  for (size_t at = 0; at + sizeof(uintptr_t) <= args_size; at += sizeof(uintptr_t)) {
    uintptr_t v;
    std::memcpy(&v, static_cast<const std::byte*>(args) + at, sizeof v);
    const auto base = reinterpret_cast<uintptr_t>(m_base);
    if (v < base || v >= base + m_spec.vram_bytes) continue;
    const uint64_t off = v - base;
    std::lock_guard<std::mutex> lock(m_mem_mu);
    auto it = m_allocs.upper_bound(off);
    if (it == m_allocs.begin()) continue;
    --it;
    if (off < it->first + it->second) touched.emplace_back(it->first, it->second);
  }
  for (const auto& [off, size] : touched) {
    const uint64_t ranged = m_ranges->rangedBytes(off, size);
    if (ranged == 0) continue;
    if (ranged > kMaxMaterialise) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "reads %.1f GiB of memory held as pattern ranges, more than the simulated card serves densely",
                    static_cast<double>(ranged) / static_cast<double>(uint64_t{1} << 30));
      *why = buf;
      return false;
    }
    m_ranges->materialise(off, size);
  }
  return true;
}

uint8_t SimCard::cellByte(uint64_t off) const {
  if (m_ranges) return m_ranges->readByte(off);
  return static_cast<uint8_t>(m_base[off]);
}

void SimCard::setCellByte(uint64_t off, uint8_t value) {
  if (m_ranges) {
    m_ranges->writeByte(off, value);
  } else {
    m_base[off] = static_cast<std::byte>(value);
  }
}

// ---- faults

int SimCard::enter(const std::string& call, bool work, int peer, bool* hangs) {
  // A call that queues work continues its thread's turnaround (`enqueue`); any other call to the
  // card ends it here.
  if (!queuesWork(call)) m_clock->endTurnaround();
  bool hang = false;
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(m_fault_mu);
    uint64_t uses = ++m_call_uses[call];
    const uint64_t peer_uses = peer >= 0 ? ++m_call_uses[call + "@" + std::to_string(peer)] : 0;
    if (work && isWorkCall(call)) ++m_work_calls;
    for (const SimFault& f : m_spec.faults) {
      if (f.kind == SimFaultKind::device_lost && f.kernel.empty() && m_lost_status == 0 && !m_silent_lost &&
          m_work_calls > f.after_calls) {
        if (f.silent) m_silent_lost = true;
        else m_lost_status = f.status;
      }
    }
    if (m_lost_status != 0) return m_lost_status;
    if (m_silent_lost) return 0;
    for (const SimFault& f : m_spec.faults) {
      if (f.call != call) continue;
      if (f.kind == SimFaultKind::call_fails && f.peer >= 0 && f.peer != peer) continue;
      const uint64_t n = f.kind == SimFaultKind::call_fails && f.peer >= 0 ? peer_uses : uses;
      bool hit = f.nth == 0 || n == f.nth || (f.sticky && n > f.nth);
      if (!hit) continue;
      if (f.kind == SimFaultKind::call_fails) {
        status = f.status;
        break;
      }
      if (f.kind == SimFaultKind::hang) {
        hang = true;
        break;
      }
    }
  }
  if (hang && hangs) {
    *hangs = true;
    return 0;
  }
  if (hang) {
    hangForever();
    return gpu_status::kLaunchFailure;
  }
  return status;
}

void SimCard::afterWrite(const void* ptr, size_t bytes) {
  if (!m_base) return;
  auto* p = static_cast<const std::byte*>(ptr);
  for (size_t i = 0; i < m_spec.faults.size(); ++i) {
    const SimFault& f = m_spec.faults[i];
    if (f.address >= m_spec.vram_bytes) continue;
    if (f.locked_mhz != 0 && f.locked_mhz != m_locked_mhz.load()) continue;
    const uint8_t mask = static_cast<uint8_t>(1u << f.bit);
    if (f.kind == SimFaultKind::stuck_bit) {
      const uint8_t was = cellByte(f.address);
      const uint8_t now = f.value ? was | mask : was & static_cast<uint8_t>(~mask);
      if (now != was) setCellByte(f.address, now);
    } else if (f.kind == SimFaultKind::flip_bit && bytes > 0) {
      const std::byte* c = m_base + f.address;
      if (c < p || c >= p + bytes) continue;
      std::lock_guard<std::mutex> lock(m_fault_mu);
      if (++m_flip_writes[i] % f.every == 0) setCellByte(f.address, cellByte(f.address) ^ mask);
    }
  }
}

void SimCard::decayCells(uint64_t now_ns) {
  if (!m_base) return;
  std::lock_guard<std::mutex> lock(m_fault_mu);
  for (size_t i = 0; i < m_spec.faults.size(); ++i) {
    const SimFault& f = m_spec.faults[i];
    if (f.kind != SimFaultKind::decay || f.address >= m_spec.vram_bytes) continue;
    const uint8_t cell = cellByte(f.address);
    auto [it, fresh] = m_decay.try_emplace(i);
    DecayCell& d = it->second;
    if (fresh || cell != d.value) {
      d = DecayCell{cell, now_ns, false};
      continue;
    }
    if (d.flipped || static_cast<double>(now_ns - std::min(now_ns, d.since_ns)) < f.after_s * 1e9) continue;
    const uint8_t flipped = cell ^ static_cast<uint8_t>(1u << f.bit);
    setCellByte(f.address, flipped);
    d = DecayCell{flipped, now_ns, true};
  }
}

std::vector<uint8_t> SimCard::snapshotFlipCells() const {
  std::vector<uint8_t> out;
  if (!m_base) return out;
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::flip_bit && f.address < m_spec.vram_bytes) out.push_back(cellByte(f.address));
  }
  return out;
}

uint64_t SimCard::countKernelRun(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  return ++m_kernel_runs[name];
}

bool SimCard::kernelHangs(const std::string& name, uint64_t run) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::hang && f.kernel == name && (f.nth == 0 || f.nth == run)) return true;
  }
  return false;
}

int SimCard::kernelLosesCard(const std::string& name, uint64_t run) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::device_lost && !f.silent && !f.kernel.empty() && f.kernel == name &&
        run == std::max<uint64_t>(1, f.nth)) {
      return f.status;
    }
  }
  return 0;
}

void SimCard::loseCard(int status) {
  {
    std::lock_guard<std::mutex> lock(m_fault_mu);
    if (m_lost_status == 0) m_lost_status = status;
  }
  setSticky(status);
}

bool SimCard::dropsCopy(int copy_kind, int peer) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  const uint64_t use = ++m_copy_uses[copy_kind];
  const uint64_t peer_use = peer >= 0 ? ++m_copy_uses[1000 + peer] : 0;
  for (const SimFault& f : m_spec.faults) {
    if (f.kind != SimFaultKind::drop_copy || f.copy_kind != copy_kind) continue;
    if (f.peer >= 0 && f.peer != peer) continue;
    const uint64_t n = f.peer >= 0 ? peer_use : use;
    if (f.nth == 0 || f.nth == n) return true;
  }
  return false;
}

void SimCard::noteLinkTraffic(int peer, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::nvlink_recovery && f.peer == peer) {
      m_link_recoveries[peer] += f.per_gib * static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
    }
  }
}

uint64_t SimCard::linkRecoveries(int peer) const {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  auto it = m_link_recoveries.find(peer);
  return it == m_link_recoveries.end() ? 0 : static_cast<uint64_t>(it->second);
}

bool SimCard::hasMemoryFaults() const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::stuck_bit || f.kind == SimFaultKind::flip_bit || f.kind == SimFaultKind::peer_corrupt ||
        f.kind == SimFaultKind::decay) {
      return true;
    }
  }
  return false;
}

bool SimCard::hasWrongFragmentLayout() const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::wrong_fragment_layout) return true;
  }
  return false;
}

double SimCard::kernelSlowFactor(const std::string& name) const {
  double factor = 1;
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::slow_kernel && (f.kernel.empty() || f.kernel == name)) factor *= f.factor;
  }
  return factor;
}

bool SimCard::kernelNoExec(const std::string& name, uint64_t run) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::no_exec && (f.kernel.empty() || f.kernel == name) && (f.nth == 0 || f.nth == run)) {
      return true;
    }
  }
  return false;
}

int SimCard::refusesLaunch(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  const uint64_t all = ++m_launch_calls[std::string()];
  const uint64_t mine = ++m_launch_calls["kernel:" + name];
  for (const SimFault& f : m_spec.faults) {
    if (f.kind != SimFaultKind::refuse_launch) continue;
    const bool named = !f.kernel.empty();
    if (named && f.kernel != name) continue;
    const uint64_t use = named ? mine : all;
    if (f.nth == 0 || f.nth == use) return f.status;
  }
  return 0;
}

void SimCard::noteBusy(uint64_t start_ns, uint64_t end_ns, double load) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  noteBusyLocked(start_ns, end_ns, load);
}

void SimCard::noteBusyLocked(uint64_t start_ns, uint64_t end_ns, double load) {
  if (end_ns <= start_ns) return;
  constexpr uint64_t kKeepNs = uint64_t{120} * 1000000000;
  load = std::clamp(load, 0.0, 1.0);
  if (!m_busy.empty() && start_ns <= m_busy.back().end && load == m_busy.back().load) {
    m_busy.back().end = std::max(m_busy.back().end, end_ns);
    m_busy.back().start = std::min(m_busy.back().start, start_ns);
  } else {
    m_busy.push_back(BusySpan{start_ns, end_ns, load});
  }
  while (m_busy.size() > 1 && m_busy.front().end + kKeepNs < end_ns) m_busy.pop_front();
  while (m_busy.size() > 65536) m_busy.pop_front();
}

void SimCard::openBusy(const void* owner, uint64_t start_ns) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  m_open_busy[owner] = start_ns;
}

void SimCard::closeBusy(const void* owner) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  m_open_busy.erase(owner);
}

void SimCard::shareBusy(uint64_t start_ns, uint64_t end_ns, double load) const {
  if (end_ns <= start_ns) return;
  const uint64_t now = m_clock->nowNs();
  const int64_t host_now = monotonicNs();
  auto hostAt = [&](uint64_t t) {
    return host_now - static_cast<int64_t>(static_cast<double>(now > t ? now - t : 0) / m_clock->scale());
  };
  const int64_t end = end_ns == UINT64_MAX ? SharedBusySpan::kOpenEnd : hostAt(end_ns);
  shareSimLoad(m_load_key, SharedBusySpan{hostAt(start_ns), end, load});
}

void SimCard::takeSharedLoad() {
  const SharedLoad load = takeSharedSimLoad(m_load_key);
  if (!load.looked) return;
  const uint64_t now = m_clock->nowNs();
  const int64_t host_now = monotonicNs();
  // A child's host time maps back from now at the machine's pace. This card's clock may have stood
  // still meanwhile, so a time never maps before the last look: what a child wrote since then
  // happened since then.
  const uint64_t floor = std::min(m_shared_looked_ns, now);
  auto machineAt = [&](int64_t t) {
    const double back = static_cast<double>(std::max<int64_t>(host_now - t, 0)) * m_clock->scale();
    const uint64_t at = back >= static_cast<double>(now) ? uint64_t{0} : now - static_cast<uint64_t>(back);
    return std::max(at, floor);
  };
  std::lock_guard<std::mutex> lock(m_busy_mu);
  std::map<std::string, SharedOpen> open;
  for (const auto& [file, host_start] : load.open) {
    auto was = m_shared_open.find(file);
    open[file] = was != m_shared_open.end() && was->second.host_start == host_start
                     ? was->second
                     : SharedOpen{host_start, machineAt(host_start)};
  }
  // An open span that ended (its child closed it or is gone) keeps what it counted up to the last
  // look; what its closing span adds since then follows.
  for (const auto& [file, was] : m_shared_open) {
    auto still = open.find(file);
    if (still == open.end() || still->second.host_start != was.host_start) noteBusyLocked(was.machine_start, floor, 1);
  }
  for (const SharedBusySpan& span : load.closed) noteBusyLocked(machineAt(span.start_ns), machineAt(span.end_ns), span.load);
  m_shared_open = std::move(open);
  m_shared_looked_ns = now;
}

uint64_t SimCard::busyNs(uint64_t from_ns, uint64_t to_ns) const {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  uint64_t total = 0;
  uint64_t covered = from_ns;  // streams may overlap: count each instant once
  auto count = [&](uint64_t start, uint64_t end) {
    const uint64_t lo = std::max(start, covered);
    const uint64_t hi = std::min(end, to_ns);
    if (hi > lo) {
      total += hi - lo;
      covered = hi;
    }
  };
  for (const BusySpan& span : m_busy) count(span.start, span.end);
  for (const auto& [owner, start] : m_open_busy) count(start, to_ns);
  for (const auto& [file, open] : m_shared_open) count(open.machine_start, to_ns);
  return total;
}

void SimCard::setTemperatureReader(const void* owner, std::function<double()> reader) {
  std::lock_guard<std::mutex> lock(m_temperature_mu);
  m_temperature_owner = owner;
  m_temperature_reader = std::move(reader);
}

void SimCard::clearTemperatureReader(const void* owner) {
  std::lock_guard<std::mutex> lock(m_temperature_mu);
  if (m_temperature_owner != owner) return;
  m_temperature_owner = nullptr;
  m_temperature_reader = nullptr;
}

std::optional<double> SimCard::edgeTemperatureC() const {
  std::function<double()> reader;
  {
    std::lock_guard<std::mutex> lock(m_temperature_mu);
    reader = m_temperature_reader;
  }
  if (!reader) return std::nullopt;
  return reader();
}

double SimCard::busyResponse(uint64_t now_ns, double tau_s) const {
  if (!(tau_s > 0)) return 0;
  std::lock_guard<std::mutex> lock(m_busy_mu);
  double sum = 0;
  const double now = static_cast<double>(now_ns) / 1e9;
  for (const BusySpan& span : m_busy) {
    if (span.start >= now_ns) continue;
    const double start = static_cast<double>(span.start) / 1e9;
    const double end = static_cast<double>(std::min(span.end, now_ns)) / 1e9;
    sum += span.load * (std::exp(-(now - end) / tau_s) - std::exp(-(now - start) / tau_s));
  }
  auto open = [&](uint64_t start_ns) {
    if (start_ns < now_ns) sum += 1 - std::exp(-(now - static_cast<double>(start_ns) / 1e9) / tau_s);
  };
  for (const auto& [owner, start_ns] : m_open_busy) open(start_ns);
  for (const auto& [file, shared] : m_shared_open) open(shared.machine_start);
  return std::clamp(sum, 0.0, 1.0);
}

void SimCard::afterKernel(const KernelInfo& kernel, const void* args, uint64_t runs, const std::vector<uint8_t>& before) {
  if (m_base) {
    size_t flip = 0;
    for (size_t i = 0; i < m_spec.faults.size(); ++i) {
      const SimFault& f = m_spec.faults[i];
      if (f.kind != SimFaultKind::flip_bit || f.address >= m_spec.vram_bytes) continue;
      // A kernel's writes are not known cell by cell: a changed byte counts as written.
      if (flip < before.size() && cellByte(f.address) != before[flip]) afterWrite(m_base + f.address, 1);
      ++flip;
    }
    afterWrite(nullptr, 0);
  }
  for (const SimFault& f : m_spec.faults) {
    if (f.kind != SimFaultKind::wrong_word || f.kernel != kernel.name || !kernel.output) continue;
    if (f.nth != 0 && runs != f.nth) continue;
    std::span<std::byte> out = kernel.output(args);
    size_t at = static_cast<size_t>(f.word) * static_cast<size_t>(f.word_bytes);
    if (at + static_cast<size_t>(f.word_bytes) > out.size()) continue;
    if (f.word_bytes == 4) {
      uint32_t w;
      std::memcpy(&w, out.data() + at, 4);
      w = f.set_value ? static_cast<uint32_t>(*f.set_value) : w ^ static_cast<uint32_t>(f.xor_mask);
      std::memcpy(out.data() + at, &w, 4);
    } else {
      uint64_t w;
      std::memcpy(&w, out.data() + at, 8);
      w = f.set_value ? *f.set_value : w ^ f.xor_mask;
      std::memcpy(out.data() + at, &w, 8);
    }
  }
}

void SimCard::afterPeerCopy(int to, void* dst, size_t bytes) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind != SimFaultKind::peer_corrupt || f.peer != to) continue;
    size_t at = static_cast<size_t>(f.word) * 4;
    if (at + 4 > bytes) continue;
    auto* p = static_cast<std::byte*>(dst) + at;
    uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= static_cast<uint32_t>(f.xor_mask);
    std::memcpy(p, &w, 4);
  }
}

bool SimCard::copyAlreadyHolds(const void* dst, const void* src, size_t bytes, const SimCard& from) const {
  std::lock_guard<std::mutex> lock(m_moved_mu);
  const MovedCopy& m = m_last_moved;
  return m.from == &from && m.dst == dst && m.src == src && m.bytes == bytes && m.epoch == m_write_epoch.load() &&
         m.from_epoch == from.m_write_epoch.load();
}

void SimCard::noteCopyMoved(const void* dst, const void* src, size_t bytes, const SimCard& from) {
  std::lock_guard<std::mutex> lock(m_moved_mu);
  m_last_moved = MovedCopy{dst, src, bytes, &from, m_write_epoch.load(), from.m_write_epoch.load()};
}

double SimCard::hostGbps() const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::link && f.host) return f.gbps;
  }
  return m_spec.host_gbps;
}

double SimCard::peerGbps(int peer) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::link && !f.host && f.peer == peer) return f.gbps;
  }
  return m_spec.peer_gbps;
}

bool SimCard::peerRefused(int peer) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::peer_refuse && f.peer == peer) return true;
  }
  return false;
}

// ---- streams and events

void SimCard::startWorker(SimStream* s) {
  s->worker = std::thread([this, s] { workerLoop(s); });
}

bool SimCard::depsDone(const SimStream::Task& t) const {
  for (const auto& [stream, ticket] : t.deps) {
    if (stream->completed < ticket) return false;
  }
  return true;
}

void SimCard::wakeReadyWorkersLocked() {
  auto wake = [this](SimStream& s) {
    if (!s.queue.empty() && depsDone(s.queue.front())) s.ready.notify_one();
  };
  wake(*m_default);
  for (auto& s : m_streams) wake(*s);
}

void SimCard::workerLoop(SimStream* s) {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    s->ready.wait(lock, [&] { return (!s->queue.empty() && depsDone(s->queue.front())) || (s->stopping && s->queue.empty()); });
    if (s->queue.empty()) return;
    SimStream::Task task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->started;
    uint64_t start = std::max(task.queued_ns, s->timeline_ns);
    for (const auto& [dep, ticket] : task.deps) start = std::max(start, dep->timeline_ns);
    lock.unlock();
    // The hold from the task's queuing passes to the task's own (this thread's next hold), as from
    // one queued task to the next: the host work a task does before its hold stands, and this
    // thread descheduled on a loaded host in that time, is no idle time of the card.
    if (task.start_hold != 0) m_clock->handOver(task.start_hold);
    uint64_t end = task.run(start);
    // Held from the task's end, before this worker waits for the card's lock, for a host thread that
    // waits for it (see waitFor), or for the next task queued behind it.
    uint64_t done_hold = m_clock->hold(0);
    lock.lock();
    s->timeline_ns = std::max(start, end);
    ++s->completed;
    for (Waiter* w : m_waiters) {
      if (w->hold != 0 || !w->done()) continue;
      w->hold = done_hold != 0 ? done_hold : m_clock->hold(0);
      done_hold = 0;
      w->woken.notify_one();
    }
    if (done_hold != 0) {
      // A card goes straight on to work already queued: this thread's own lateness until the next
      // task holds the clock is no idle time of the card.
      if (!s->queue.empty() && depsDone(s->queue.front())) {
        m_clock->handOver(done_hold);
      } else {
        m_clock->release(done_hold);
      }
    }
    // A task of another stream may have waited for this one.
    wakeReadyWorkersLocked();
  }
}

SimStream* SimCard::createStream(bool blocking) {
  auto s = std::make_unique<SimStream>();
  s->card = this;
  s->blocking = blocking;
  SimStream* raw = s.get();
  // The workers of retired streams with nothing left to run have ended, or are ending: joined here,
  // so that a program that makes and drops streams keeps no thread per stream it ever made.
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& old : m_streams) {
      if (old->stopping && old->queue.empty() && old->started == old->completed && old->worker.joinable())
        ended.push_back(std::move(old->worker));
    }
    m_streams.push_back(std::move(s));
    m_live_streams.insert(raw);
  }
  for (std::thread& worker : ended) worker.join();
  startWorker(raw);
  return raw;
}

void SimCard::retireStream(SimStream* s) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_live_streams.erase(s);
    s->stopping = true;  // the worker ends once its queue is done
    s->ready.notify_one();
    // With nothing left to run it ends at once: joined here, not at the card's end (a process may
    // end without ending its cards). One with work still queued is joined by a later createStream.
    if (s->queue.empty() && s->started == s->completed && s->worker.joinable() &&
        s->worker.get_id() != std::this_thread::get_id())
      ended = std::move(s->worker);
  }
  if (ended.joinable()) ended.join();
}

bool SimCard::liveStream(const SimStream* s) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return s == m_default.get() || m_live_streams.count(s) != 0;
}

uint64_t SimCard::enqueue(SimStream* s, std::function<uint64_t(uint64_t start_ns)> run, const SimCopyKey* key,
                          bool* repeat) {
  uint64_t now = m_clock->nowNs();
  std::lock_guard<std::mutex> lock(m_mu);
  SimStream::Task task;
  task.run = std::move(run);
  task.queued_ns = now;
  // The default stream waits for the blocking streams and they wait for it.
  if (s->is_default) {
    for (const auto& other : m_streams) {
      if (other->blocking && other->enqueued > other->completed) task.deps.emplace_back(other.get(), other->enqueued);
    }
  } else if (s->blocking && m_default->enqueued > m_default->completed) {
    task.deps.emplace_back(m_default.get(), m_default->enqueued);
  }
  const uint64_t ticket = s->enqueued + 1;
  if (key) {
    const auto& last = s->last_copy;
    if (repeat && task.deps.empty() && last.ticket == ticket - 1 && s->started < last.ticket && last.dst == key->dst &&
        last.src == key->src && last.bytes == key->bytes) {
      *repeat = true;
    }
    s->last_copy = {key->dst, key->src, key->bytes, ticket};
  }
  if (s->queue.empty() && s->started == s->completed && depsDone(task)) task.start_hold = m_clock->hold(0);
  s->queue.push_back(std::move(task));
  ++s->enqueued;
  m_clock->continueTurnaround();
  if (depsDone(s->queue.front())) s->ready.notify_one();
  return ticket;
}

void SimCard::waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  if (done()) return;
  // The card's work needs the clock to run while this thread waits.
  m_clock->endTurnaround();
  Waiter waiter;
  waiter.done = done;
  m_waiters.push_back(&waiter);
  waiter.woken.wait(lock, done);
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
  if (waiter.hold != 0) m_clock->beginTurnaround(waiter.hold);
}

void SimCard::waitTicket(SimStream* s, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(m_mu);
  waitFor(lock, [&] { return s->completed >= ticket; });
}

bool SimCard::ticketDone(const SimStream* s, uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(m_mu);
  if (s->completed >= ticket) return true;
  m_clock->endTurnaround();  // the host polls for the work: the card's time must run
  return false;
}

bool SimCard::streamIdle(const SimStream* s) const {
  std::lock_guard<std::mutex> lock(m_mu);
  if (s->completed >= s->enqueued) return true;
  m_clock->endTurnaround();
  return false;
}

void SimCard::drain() {
  std::unique_lock<std::mutex> lock(m_mu);
  std::vector<std::pair<SimStream*, uint64_t>> marks;
  marks.emplace_back(m_default.get(), m_default->enqueued);
  for (const auto& s : m_streams) marks.emplace_back(s.get(), s->enqueued);
  waitFor(lock, [&] {
    for (const auto& [s, t] : marks) {
      if (s->completed < t) return false;
    }
    return true;
  });
}

SimEvent* SimCard::createEvent(unsigned flags) {
  auto e = std::make_unique<SimEvent>();
  e->card = this;
  e->flags = flags;
  SimEvent* raw = e.get();
  std::lock_guard<std::mutex> lock(m_mu);
  m_events.push_back(std::move(e));
  return raw;
}

bool SimCard::destroyEvent(SimEvent* e) {
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (it->get() == e) {
      // Work already queued may still stamp it: keep the record until the card goes.
      it->release();
      m_events.erase(it);
      m_retired_events.emplace_back(e);
      return true;
    }
  }
  return false;
}

bool SimCard::liveEvent(const SimEvent* e) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const auto& ev : m_events) {
    if (ev.get() == e) return true;
  }
  return false;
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
