// Operands for tests that hold two forms of the same arithmetic to the same bits: random words
// mixed with the values where forms part (subnormals, infinities, NaNs with their payloads, signed
// zeros, the largest and smallest normals).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace xk::test {

template <typename T>
std::vector<T> specialFloats(size_t count, uint32_t seed) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  using L = std::numeric_limits<T>;
  const T specials[] = {T(0),
                        -T(0),
                        T(1),
                        -T(1),
                        L::infinity(),
                        -L::infinity(),
                        L::denorm_min(),
                        -L::denorm_min(),
                        L::min() / T(3),
                        L::min(),
                        L::max(),
                        -L::max(),
                        L::quiet_NaN(),
                        std::bit_cast<T>(std::bit_cast<Bits>(L::quiet_NaN()) | Bits{0x5A5}),
                        -std::bit_cast<T>(std::bit_cast<Bits>(L::quiet_NaN()) | Bits{0x3C}),
                        L::signaling_NaN(),
                        T(0.1),
                        T(-3.75)};
  std::mt19937_64 rng(seed);
  std::vector<T> out(count);
  for (T& x : out) {
    const uint64_t r = rng();
    if (r % 4 == 0) {
      x = specials[(r >> 8) % std::size(specials)];
    } else if (r % 4 == 1) {
      x = std::bit_cast<T>(static_cast<Bits>(rng()));  // any word: NaNs, subnormals and huge values too
    } else {
      x = static_cast<T>(std::uniform_real_distribution<double>(-2, 2)(rng));
    }
  }
  return out;
}

}  // namespace xk::test
