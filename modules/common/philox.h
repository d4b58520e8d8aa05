// Philox4x64-10, the counter-based generator behind every exact-check input: a pure function of a
// 256-bit counter and a 128-bit key, so any word of any operand can be drawn again on any host.
#pragma once

#include <array>
#include <cstdint>

namespace xk {

using PhiloxCounter = std::array<uint64_t, 4>;
using PhiloxKey = std::array<uint64_t, 2>;

// Ten rounds; the key advances by the Weyl increments before each round after the first. The
// rounds work on plain values, so that no build keeps the counter or the key in memory (the
// sanitized build checked each of their words at every round); each product's halves are taken
// from the 128-bit product where it is formed, since halves written through references stayed in
// memory there too, their scopes marked and unmarked and each store checked at every round. Taken
// inline everywhere, so that a caller left out of the sanitizer's address checks takes it whole.
[[gnu::always_inline]] inline PhiloxCounter philox4x64(PhiloxCounter x, PhiloxKey k) {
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
    const unsigned __int128 p0 = static_cast<unsigned __int128>(kM0) * x0;
    const unsigned __int128 p1 = static_cast<unsigned __int128>(kM1) * x2;
    x0 = static_cast<uint64_t>(p1 >> 64) ^ x1 ^ k0;
    x1 = static_cast<uint64_t>(p1);
    x2 = static_cast<uint64_t>(p0 >> 64) ^ x3 ^ k1;
    x3 = static_cast<uint64_t>(p0);
  }
  return {x0, x1, x2, x3};
}

}  // namespace xk
