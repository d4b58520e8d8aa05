// Philox4x64-10, the counter-based generator behind every exact-check input: a pure function of a
// 256-bit counter and a 128-bit key, so any word of any operand can be drawn again on any host.
#pragma once

#include <array>
#include <cstdint>

namespace xk {

using PhiloxCounter = std::array<uint64_t, 4>;
using PhiloxKey = std::array<uint64_t, 2>;

namespace philox_detail {

[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline void mulHiLo(uint64_t a, uint64_t b,
                                                                                    uint64_t& hi, uint64_t& lo) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  hi = static_cast<uint64_t>(p >> 64);
  lo = static_cast<uint64_t>(p);
}

}  // namespace philox_detail

// Ten rounds; the key advances by the Weyl increments before each round after the first. Plain
// arithmetic on values, left out of the sanitized build's checks: there its counter and key went
// through checked stack memory each round, most of what the exact checks' operand draws cost.
[[gnu::no_sanitize("address", "undefined")]] inline PhiloxCounter philox4x64(PhiloxCounter x, PhiloxKey k) {
  constexpr uint64_t kM0 = 0xD2E7470EE14C6C93ULL;
  constexpr uint64_t kM1 = 0xCA5A826395121157ULL;
  constexpr uint64_t kW0 = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t kW1 = 0xBB67AE8584CAA73BULL;
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k[0] += kW0;
      k[1] += kW1;
    }
    uint64_t hi0, lo0, hi1, lo1;
    philox_detail::mulHiLo(kM0, x[0], hi0, lo0);
    philox_detail::mulHiLo(kM1, x[2], hi1, lo1);
    x = {hi1 ^ x[1] ^ k[0], lo1, hi0 ^ x[3] ^ k[1], lo0};
  }
  return x;
}

}  // namespace xk
