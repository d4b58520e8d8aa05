// A card whose memory is held as pattern ranges (sim_ranges.h): what a write, a read and a launch
// do to the spans.
#include "hal/sim/sim_card.h"

#include <cstdio>
#include <cstring>

namespace xk {

// Must come before the bytes are written, as in setBytes(). Does nothing on a card without ranges
// or for a pointer outside the card, so a caller need not sort its destinations first.
void SimCard::prepareOverwrite(void* ptr, size_t bytes) {
  auto* p = static_cast<std::byte*>(ptr);
  if (!m_ranges || p < m_base || p >= m_base + m_spec.vram_bytes) return;
  m_ranges->prepareOverwrite(static_cast<uint64_t>(p - m_base), bytes);
}

// A non-zero fill of 1 MiB or more becomes a span and touches no host memory here. Zeroes go to
// zeroRange(), which can drop pages, and smaller fills are written out.
void SimCard::setBytes(void* ptr, uint8_t value, size_t bytes) {
  constexpr size_t kSpanFrom = size_t{1} << 20;
  auto* p = static_cast<std::byte*>(ptr);
  // `bytes` is compared with the card's size first, because the subtraction after it would wrap
  // for a larger value.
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

// The checks here return false before any span is changed, so the caller can still copy another
// way.
bool SimCard::copyRanges(const SimCard& from, void* dst, const void* src, size_t bytes) {
  if (!m_ranges || !from.m_ranges || bytes == 0) return false;
  auto* d = static_cast<std::byte*>(dst);
  auto* s = static_cast<const std::byte*>(src);
  auto inside = [bytes](const std::byte* p, const std::byte* base, uint64_t size) {
    return p >= base && bytes <= size && static_cast<uint64_t>(p - base) <= size - bytes;
  };
  if (!inside(d, m_base, m_spec.vram_bytes) || !inside(s, from.m_base, from.m_spec.vram_bytes)) return false;
  // Overlap within one card is refused. For 8192 bytes from 0 to 4096 both comparisons hold; from
  // 0 to 8192 the ranges only touch and the copy goes on.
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
    // memmove, because source and destination may overlap.
    std::memmove(dst, src, bytes);
    return;
  }
  m_ranges->readOut(dst, static_cast<uint64_t>(p - m_base), bytes);
}

bool SimCard::readsZero(const void* src, size_t bytes) const {
  auto* p = static_cast<const std::byte*>(src);
  if (!m_ranges || p < m_base || bytes > m_spec.vram_bytes ||
      static_cast<uint64_t>(p - m_base) > m_spec.vram_bytes - bytes) {
    return false;
  }
  // Any part held as a range answers false, whatever its pattern is, so false does not prove a
  // non-zero byte.
  if (m_ranges->rangedBytes(static_cast<uint64_t>(p - m_base), bytes) > 0) return false;
  // Comparing the buffer with itself one byte on shows that each byte equals the next, so a zero
  // first byte makes them all zero. The test for 0 bytes keeps `bytes - 1` from wrapping.
  return bytes == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, bytes - 1) == 0);
}

// Treats each pointer-sized word of the arguments as a possible address, since their types are not
// known here. An integer that happens to fall in the card's address range counts too and at worst
// has an allocation materialised or the launch refused.
bool SimCard::serveDense(const void* args, size_t args_size, std::string* why) {
  if (!m_ranges) return true;
  // The most a launch may bring back from ranges into this computer's memory.
  constexpr uint64_t kMaxMaterialise = uint64_t{1} << 30;
  std::vector<std::pair<uint64_t, uint64_t>> touched;  // allocations the arguments point into
  for (size_t at = 0; at + sizeof(uintptr_t) <= args_size; at += sizeof(uintptr_t)) {
    uintptr_t v;
    // Copied out rather than read through a cast pointer, as the argument block need not be
    // aligned.
    std::memcpy(&v, static_cast<const std::byte*>(args) + at, sizeof v);
    const auto base = reinterpret_cast<uintptr_t>(m_base);
    if (v < base || v >= base + m_spec.vram_bytes) continue;
    const uint64_t off = v - base;
    std::lock_guard<std::mutex> lock(m_mem_mu);
    auto it = m_allocs.upper_bound(off);
    if (it == m_allocs.begin()) continue;
    --it;
    // The whole allocation is noted even for a pointer into its middle, because the launch may
    // read on either side of it.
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

// `off` counts from the card's base and is not checked here: the caller keeps it below vram_bytes.
uint8_t SimCard::cellByte(uint64_t off) const {
  if (m_ranges) return m_ranges->readByte(off);
  return static_cast<uint8_t>(m_base[off]);
}

// Writes through the ranges when the card has them, so that cellByte() reads the same value back.
void SimCard::setCellByte(uint64_t off, uint8_t value) {
  if (m_ranges) {
    m_ranges->writeByte(off, value);
  } else {
    m_base[off] = static_cast<std::byte>(value);
  }
}

}  // namespace xk
