#include "modules/compute/fp16_inputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "modules/common/narrowing.h"
#include "modules/common/philox.h"

namespace xk {
namespace {

// A draw below k from a word: the high half of the 128-bit product.
uint64_t drawBelow(uint64_t r, uint64_t k) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * k) >> 64);
}

PhiloxCounter draw(uint64_t seed, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  return philox4x64({w0, w1, w2, w3}, {seed, kFp16InputTag});
}

bool isSubnormalHalf(uint16_t h) { return (h & 0x7C00) == 0 && (h & 0x03FF) != 0; }

uint64_t isqrt(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

// The per-element word of families C1, C2, C3 and the random part of C6.
uint16_t randomWord(uint8_t family, const PhiloxCounter& r) {
  const uint16_t sign = static_cast<uint16_t>((r[0] >> 63) << 15);
  const uint16_t fraction = static_cast<uint16_t>(r[0] & 0x3FF);
  switch (family) {
    case 1:
    case 2:
      for (int k = 0; k < 4; ++k) {
        const double u = static_cast<double>(r[k] >> 40);
        const float x = family == 1 ? static_cast<float>(u * 0x1p-23 - 1.0) : static_cast<float>(u * 0x1p-24);
        const uint16_t h = floatToHalfRne(x);
        if (!isSubnormalHalf(h)) return h;
      }
      return 0x0000;
    case 3:
      return static_cast<uint16_t>(sign | (1 + drawBelow(r[1], 30)) << 10 | fraction);
    default: {  // 6
      static constexpr uint16_t kBoundary[4] = {0x7BFF, 0x0400, 0x0001, 0x3C00};
      switch (r[2] >> 61) {
        case 0:
        case 1:
          return static_cast<uint16_t>(sign | fraction);
        case 2:
          return static_cast<uint16_t>(sign | kBoundary[r[1] & 3]);
        case 3:
          return sign;
        default:
          return static_cast<uint16_t>(sign | (1 + drawBelow(r[3], 30)) << 10 | fraction);
      }
    }
  }
}

}  // namespace

uint16_t floatToHalfRne(float x) { return floatToHalfBits(x); }

void generateInputs(uint64_t seed, uint8_t family, int n, uint32_t input, std::vector<uint16_t>& a,
                    std::vector<uint16_t>& b) {
  if (static_cast<uint32_t>(n - 1) > 0xFFFFu) throw std::invalid_argument("generateInputs: needs 1 <= n <= 65536");
  const uint64_t un = static_cast<uint64_t>(n);
  uint64_t m = 0;
  uint64_t s = 0;
  if (family == 4) {
    m = isqrt((uint64_t{1} << 24) / un);
    if (m > 2048)
      throw std::invalid_argument("generateInputs: C4 needs M(n) <= 2048, integers exact in FP16 (n >= 4)");
    s = 1;
    while ((m << s) < 0x3FF80001ULL) ++s;
  }
  const uint64_t count = un * un;
  a.assign(count, 0);
  b.assign(count, 0);
  std::vector<uint16_t>* matrices[2] = {&a, &b};
  std::vector<uint64_t> scale;
  for (uint64_t f = 0; f < 2; ++f) {
    uint16_t* out = matrices[f]->data();
    if (family == 4) {
      scale.resize(un);
      for (uint64_t j = 0; j < un; ++j) scale[j] = draw(seed, j, (f + 1) << 32 | un, f << 16 | 0x401, input)[0];
    }
    const uint64_t tag = f << 16 | uint64_t{family} << 8 | 1;
    for (uint64_t i = 0; i < un; ++i)
      for (uint64_t j = 0; j < un; ++j) {
        const PhiloxCounter r = draw(seed, i * un + j, un, tag, input);
        if (family != 4) {
          out[i * un + j] = randomWord(family, r);
          continue;
        }
        const int64_t x = static_cast<int64_t>(drawBelow(r[0], 2 * m + 1)) - static_cast<int64_t>(m);
        const int e = static_cast<int>(drawBelow(scale[f == 0 ? i : j], s)) - 14;
        out[i * un + j] = floatToHalfRne(std::ldexp(static_cast<float>(x), e));
      }
  }
  if (family == 6) plantC6Specials(seed, n, input, a, b);
}

void plantC6Specials(uint64_t seed, int n, uint32_t input, std::vector<uint16_t>& a, std::vector<uint16_t>& b) {
  const uint64_t un = static_cast<uint64_t>(n);
  for (uint64_t f = 0; f < 2; ++f)
    for (uint64_t g = 0; g < un; ++g) {
      const PhiloxCounter r = draw(seed, g, uint64_t{3} << 32 | un, f << 16 | 0x601, input);
      const uint64_t m = drawBelow(r[0], un);
      const uint64_t w = (m + 1 + drawBelow(r[1], un - 1)) % un;
      const uint16_t infinity = static_cast<uint16_t>((r[2] >> 63) << 15 | 0x7C00);
      const uint16_t second_infinity = static_cast<uint16_t>(((r[2] >> 62) & 1) << 15 | 0x7C00);
      const uint64_t kind = g % 16;
      if (f == 0) {
        uint16_t* row = &a[g * un];
        if (kind == 1) {
          for (uint64_t j = 0; j < un; ++j) row[j] &= 0x83FF;
        } else if (kind == 5) {
          for (uint64_t j = 1; j < un; j += 2) row[j] = row[j - 1] ^ 0x8000;
        } else if (kind == 11) {
          row[m] = infinity;
        } else if (kind == 13) {
          row[m] = infinity;
          row[w] = second_infinity;
        }
      } else {
        auto at = [&](uint64_t i) -> uint16_t& { return b[i * un + g]; };
        if (kind == 1) {
          for (uint64_t i = 0; i < un; ++i) at(i) &= 0x83FF;
        } else if (kind == 3) {
          const uint16_t payload = static_cast<uint16_t>(r[3] & 0x3FF);
          at(m) = static_cast<uint16_t>(infinity | (payload ? payload : 0x200));
        } else if (kind == 7) {
          at(m) = infinity;
        } else if (kind == 9) {
          for (uint64_t i = 1; i < un; i += 2) at(i) = at(i - 1);
        }
      }
    }
}

void generateAccumInputs(uint64_t seed, int n, uint32_t input, std::vector<uint16_t>& a, std::vector<uint16_t>& b,
                         std::vector<float>& c0) {
  generateInputs(seed, 6, n, input, a, b);
  const uint64_t un = static_cast<uint64_t>(n);
  for (uint64_t row = 2; row < un; row += 16)
    for (uint64_t j = 0; j < un; ++j) a[row * un + j] &= 0x8000;
  static constexpr uint32_t kBoundary[4] = {0x00000001, 0x007FFFFF, 0x00800000, 0x00800001};
  c0.assign(un * un, 0.0f);
  for (uint64_t i = 0; i < un * un; ++i) {
    const PhiloxCounter r = draw(seed, i, un, 0x20601, input);
    const uint32_t sign = static_cast<uint32_t>(r[0] >> 63) << 31;
    const uint32_t fraction = static_cast<uint32_t>(r[0] & 0x7FFFFF);
    uint32_t word;
    if ((r[2] >> 62) == 3) {
      word = sign | static_cast<uint32_t>(97 + drawBelow(r[3], 41)) << 23 | fraction;
    } else {
      switch (r[2] >> 61) {
        case 4:
          word = sign;
          break;
        case 5:
          word = sign | kBoundary[r[1] & 3];
          break;
        default:
          word = sign | (fraction ? fraction : 1);
          break;
      }
    }
    c0[i] = std::bit_cast<float>(word);
  }
}

std::vector<Fp16PlanEntry> fp16PlanList(bool with_c6, int calls, int c4_inputs) {
  calls = std::max(1, calls);
  std::vector<Fp16PlanEntry> plan = {{1, 0, calls}, {2, 0, calls}, {3, 0, calls}};
  if (with_c6) plan.push_back({6, 0, calls});
  for (int i = 0; i < std::max(1, c4_inputs); ++i) plan.push_back({4, i, 1});
  return plan;
}

}  // namespace xk
