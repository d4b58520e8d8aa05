/*
 * Narrows floats by setting NaN aside, rounding the magnitude and putting the sign back last. FP16
 * and BF16 round with integer arithmetic on the float's bits; FP8 searches a table of its
 * representable values, built once on first use.
 */
#include "modules/compute/amd_narrowing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace xk::amd_mma {
namespace {

uint32_t bitsOf(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The non-negative values of an E4M3 encoding by magnitude code, strictly increasing: codes 0x00
// to 0x7E (OCP, 0x7F is NaN) or 0x00 to 0x7F (FNUZ).
std::vector<double> fp8Values(bool fnuz) {
  const int bias = fnuz ? 8 : 7;
  const int count = fnuz ? 128 : 127;
  std::vector<double> values(static_cast<size_t>(count));
  for (int c = 0; c < count; ++c) {
    const int e = c >> 3, m = c & 7;
    // For OCP code 0x7E, e is 15 and m is 6, giving 14 x 2^5 = 448. With e at 0 the implicit
    // leading 8 is absent.
    values[static_cast<size_t>(c)] = e > 0 ? std::ldexp(8 + m, e - bias - 3) : std::ldexp(m, 1 - bias - 3);
  }
  return values;
}

const std::vector<double>& fp8E4m3Values() {
  static const std::vector<double> values = fp8Values(false);
  return values;
}
const std::vector<double>& fp8E4m3FnuzValues() {
  static const std::vector<double> values = fp8Values(true);
  return values;
}

}  // namespace

uint16_t floatToHalfBits(float x) {
  if (std::isnan(x)) return 0x7E00;
  const uint32_t a = bitsOf(x) & 0x7FFFFFFFu;
  uint32_t r;
  if (a > 0x387FFFFFu) {
    // Rebases the exponent from bias 127 to 15, then rounds away 13 bits. The added odd bit
    // settles ties to even: 0x3F801000 gives 0x3C00, while 0x3F803000 gives 0x3C02.
    r = (a - 0x38000000u + 0xFFFu + (a >> 13 & 1u)) >> 13;
    if (r >= 0x7BFFu) r = 0x7BFFu;
  } else {
    // Below 2^-14 the result counts steps of 2^-24. The tie rule comes from the current rounding
    // mode, which must be the default; rounding up to 1024 yields 0x400, the smallest normal.
    r = static_cast<uint32_t>(std::nearbyint(std::fabs(x) * 16777216.0f));
  }
  return static_cast<uint16_t>((bitsOf(x) >> 16 & 0x8000u) | r);
}

uint16_t floatToBf16Bits(float x) {
  if (std::isnan(x)) return 0x7FC0;
  const uint32_t a = bitsOf(x) & 0x7FFFFFFFu;
  // The same tie rule over 16 bits: 0x3F808000 gives 0x3F80 and 0x3F818000 gives 0x3F82.
  uint32_t r = (a + 0x7FFFu + (a >> 16 & 1u)) >> 16;
  if (r >= 0x7F7Fu) r = 0x7F7Fu;
  return static_cast<uint16_t>((bitsOf(x) >> 16 & 0x8000u) | r);
}

uint8_t floatToFp8E4m3(float x, bool fnuz) {
  if (std::isnan(x)) return fnuz ? 0x80 : 0x7F;
  const std::vector<double>& table = fnuz ? fp8E4m3FnuzValues() : fp8E4m3Values();
  const double e = std::fabs(static_cast<double>(x));
  uint32_t code;
  // Catches infinity too, and guarantees that the search below finds a larger entry, so table[u]
  // exists. Since table[0] is 0, u is at least 1.
  if (e >= table.back()) {
    code = static_cast<uint32_t>(table.size() - 1);
  } else {
    const size_t u = static_cast<size_t>(std::upper_bound(table.begin(), table.end(), e) - table.begin());
    const double dl = e - table[u - 1], du = table[u] - e;
    if (dl < du) code = static_cast<uint32_t>(u - 1);
    else if (du < dl) code = static_cast<uint32_t>(u);
    else code = static_cast<uint32_t>((u - 1) % 2 == 0 ? u - 1 : u);
  }
  // In FNUZ 0x80 is the NaN, so a negative value that rounds to zero must lose its sign.
  if (std::signbit(x)) return fnuz && code == 0 ? 0x00 : static_cast<uint8_t>(code | 0x80u);
  return static_cast<uint8_t>(code);
}

}  // namespace xk::amd_mma
