// The card's copies and links: the host and peer rates, dropped and refused peer copies, the
// links' traffic and recoveries, copies that find their bytes already in place.
#include "hal/sim/sim_card.h"

#include <cstring>

namespace xk {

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

}  // namespace xk
