// Philox4x64-10, the counter-based generator behind every exact-check input: a pure function of a
// 256-bit counter and a 128-bit key, so any word of any operand can be drawn again on any host.
#pragma once

#include <array>
#include <cstdint>

namespace xk {

using PhiloxCounter = std::array<uint64_t, 4>;
using PhiloxKey = std::array<uint64_t, 2>;

namespace philox_detail {

inline void mulHiLo(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  hi = static_cast<uint64_t>(p >> 64);
  lo = static_cast<uint64_t>(p);
}

}  // namespace philox_detail

// Ten rounds; the key advances by the Weyl increments before each round after the first. The
// rounds work on plain values, so that no build keeps the counter or the key in memory (the
// sanitized build checked each of their words at every round).
inline PhiloxCounter philox4x64(PhiloxCounter x, PhiloxKey k) {
  constexpr uint64_t kM0 = 0xD2E7470EE14C6C93ULL;
  constexpr uint64_t kM1 = 0xCA5A826395121157ULL;
  constexpr uint64_t kW0 = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kW1 = 0xBB67AE8584CAA73BULL;
  uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], k0 = k[0], k1 = k[1];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += kW0;
      k1 += kW1;
    }
    uint64_t hi0, lo0, hi1, lo1;
    philox_detail::mulHiLo(kM0, x0, hi0, lo0);
    philox_detail::mulHiLo(kM1, x2, hi1, lo1);
    x0 = hi1 ^ x1 ^ k0;
    x1 = lo1;
    x2 = hi0 ^ x3 ^ k1;
    x3 = lo0;
  }
  return {x0, x1, x2, x3};
}

}  // namespace xk
