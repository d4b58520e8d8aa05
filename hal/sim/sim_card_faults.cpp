// The faults of the card's description as the calls meet them: failing calls, hangs, a lost card,
// sticky errors, decaying and flipping cells, wrong kernel words, slow and refused launches.
#include "hal/sim/sim_card.h"

#include <algorithm>
#include <cstring>

#include "hal/runtime/gpu_types.h"

namespace xk {

namespace {

bool isWorkCall(std::string_view call) {
  static const char* const kWork[] = {"setdevice", "malloc", "free", "hostalloc", "freehost", "memset", "memsetasync",
                                      "memcpy", "memcpyasync", "memcpypeerasync", "launchkernel", "devicesynchronize",
                                      "streamsynchronize", "streamcreate", "streamcreatewithflags", "eventcreate",
                                      "eventcreatewithflags", "eventrecord", "eventsynchronize"};
  for (const char* w : kWork) {
    if (call == w) return true;
  }
  return false;
}

bool queuesWork(std::string_view call) {
  static const char* const kQueued[] = {"memset",          "memsetasync",  "memcpy", "memcpyasync",
                                        "memcpypeerasync", "launchkernel", "eventrecord"};
  for (const char* q : kQueued) {
    if (call == q) return true;
  }
  return false;
}

// The count kept for `name`, made at its first use: a call that is counted again allocates nothing.
uint64_t& countOf(std::map<std::string, uint64_t, std::less<>>& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  return it->second;
}

}  // namespace

int SimCard::enter(std::string_view call, bool work, int peer, bool* hangs) {
  // A call that queues work continues its thread's turnaround (`enqueue`); any other call to the
  // card ends it here.
  if (!queuesWork(call)) m_clock->endTurnaround();
  bool hang = false;
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(m_fault_mu);
    uint64_t uses = ++countOf(m_call_uses, call);
    const uint64_t peer_uses = peer >= 0 ? ++countOf(m_call_uses, std::string(call) + "@" + std::to_string(peer)) : 0;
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


uint64_t SimCard::countKernelRun(std::string_view name) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  return ++countOf(m_kernel_runs, name);
}

bool SimCard::kernelHangs(std::string_view name, uint64_t run) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::hang && f.kernel == name && (f.nth == 0 || f.nth == run)) return true;
  }
  return false;
}

int SimCard::kernelLosesCard(std::string_view name, uint64_t run) const {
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

double SimCard::kernelSlowFactor(std::string_view name) const {
  double factor = 1;
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::slow_kernel && (f.kernel.empty() || f.kernel == name)) factor *= f.factor;
  }
  return factor;
}

bool SimCard::kernelNoExec(std::string_view name, uint64_t run) const {
  for (const SimFault& f : m_spec.faults) {
    if (f.kind == SimFaultKind::no_exec && (f.kernel.empty() || f.kernel == name) && (f.nth == 0 || f.nth == run)) {
      return true;
    }
  }
  return false;
}

int SimCard::refusesLaunch(std::string_view name) {
  std::lock_guard<std::mutex> lock(m_fault_mu);
  const uint64_t all = ++m_launch_calls;
  const uint64_t mine = ++countOf(m_kernel_launch_calls, name);
  for (const SimFault& f : m_spec.faults) {
    if (f.kind != SimFaultKind::refuse_launch) continue;
    const bool named = !f.kernel.empty();
    if (named && f.kernel != name) continue;
    const uint64_t use = named ? mine : all;
    if (f.nth == 0 || f.nth == use) return f.status;
  }
  return 0;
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

}  // namespace xk
