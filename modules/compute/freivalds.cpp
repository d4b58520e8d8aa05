#include "modules/compute/freivalds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>

#include "modules/common/philox.h"

namespace xk {
namespace {

using u128 = unsigned __int128;

uint64_t mulMod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>(static_cast<u128>(a) * b % m); }

uint64_t powMod(uint64_t base, uint64_t e, uint64_t m) {
  uint64_t result = 1 % m;
  base %= m;
  while (e) {
    if (e & 1) result = mulMod(result, base, m);
    base = mulMod(base, base, m);
    e >>= 1;
  }
  return result;
}

double halfValue(uint16_t w) {
  const int x = (w >> 10) & 0x1F;
  const int fraction = w & 0x3FF;
  const double v = x == 0 ? std::ldexp(static_cast<double>(fraction), -24)
                          : std::ldexp(static_cast<double>(fraction + 1024), x - 25);
  return (w & 0x8000) ? -v : v;
}

bool finiteHalf(uint16_t w) { return (w & 0x7C00) != 0x7C00; }

// An integer-valued double (|v| < 2^53) as a residue in [0, p).
uint64_t residue(double v, uint64_t p) {
  const uint64_t magnitude = static_cast<uint64_t>(std::fabs(v)) % p;
  return v < 0 && magnitude ? p - magnitude : magnitude;
}

// Sum of x[k] * r[k] mod p, exact products added in runs of 32 and reduced once per run.
uint64_t dotMod(const uint64_t* x, const uint64_t* r, int n, uint64_t p) {
  uint64_t total = 0;
  for (int k = 0; k < n;) {
    u128 run = 0;
    const int end = std::min(n, k + 32);
    for (; k < end; ++k) run += static_cast<u128>(x[k]) * r[k];
    total = static_cast<uint64_t>((static_cast<u128>(total) + run % p) % p);
  }
  return total;
}

uint64_t randomSeed() {
  std::random_device device;
  const uint64_t high = device();
  return high << 32 | static_cast<uint32_t>(device());
}

}  // namespace

bool isPrime61(uint64_t a) {
  static constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (a <= 1) return false;
  for (uint64_t b : kBases) {
    if (a == b) return true;
    if (a % b == 0) return false;
  }
  uint64_t d = a - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (uint64_t b : kBases) {
    uint64_t x = powMod(b, d, a);
    if (x == 1 || x == a - 1) continue;
    if (s <= 1) return false;
    bool reached = false;
    for (int i = 0; i < s - 1 && !reached; ++i) {
      x = mulMod(x, x, a);
      reached = x == a - 1;
    }
    if (!reached) return false;
  }
  return true;
}

std::vector<double> freivaldsRowScales(int n, const std::vector<uint16_t>& matrix) {
  const size_t un = static_cast<size_t>(std::max(n, 0));
  std::vector<double> scales(un, 1.0);
  for (size_t i = 0; i < un; ++i) {
    bool any = false;
    int least = 0;
    for (size_t j = 0; j < un; ++j) {
      const uint16_t w = matrix[i * un + j];
      if (!finiteHalf(w)) throw std::invalid_argument("Freivalds: an input is not finite");
      const double v = halfValue(w);
      if (v == 0.0) continue;
      int e = 0;
      const double f = std::frexp(std::fabs(v), &e);
      const uint64_t bits = static_cast<uint64_t>(std::ldexp(f, 53));
      const int lowest = std::countr_zero(bits) + e - 53;
      least = any ? std::min(least, lowest) : lowest;
      any = true;
    }
    if (any) scales[i] = std::ldexp(1.0, -least);
  }
  return scales;
}

FreivaldsSetup prepareFreivalds(const std::vector<uint16_t>& a, const std::vector<uint16_t>& bt, int n, uint64_t p) {
  if (p - 3 > (uint64_t{1} << 61) - 4 || !isPrime61(p))
    throw std::invalid_argument("Freivalds: the modulus is not a prime in [3, 2^61)");
  FreivaldsSetup setup;
  setup.n = n;
  setup.p = p;
  setup.row_scale = freivaldsRowScales(n, a);
  setup.col_scale = freivaldsRowScales(n, bt);
  const size_t un = static_cast<size_t>(n);
  setup.a_mod.resize(un * un);
  setup.b_mod.resize(un * un);
  double max_a = 0, max_b = 0;
  auto integral = [](double v) {
    if (v != std::trunc(v) || std::fabs(v) >= 0x1p53)
      throw std::invalid_argument("Freivalds: an input is not an integer below 2^53 after scaling");
    return v;
  };
  for (size_t i = 0; i < un; ++i)
    for (size_t j = 0; j < un; ++j) {
      const double av = integral(halfValue(a[i * un + j]) * setup.row_scale[i]);
      const double bv = integral(halfValue(bt[i * un + j]) * setup.col_scale[i]);
      max_a = std::max(max_a, std::fabs(av));
      max_b = std::max(max_b, std::fabs(bv));
      setup.a_mod[i * un + j] = residue(av, p);
      setup.b_mod[j * un + i] = residue(bv, p);
    }
  setup.bound = static_cast<double>(n) * max_a * max_b;
  if (!(setup.bound < 0x1p52)) throw std::invalid_argument("Freivalds: K = n max|A'| max|B'| >= 2^52");
  if (!(static_cast<double>(p) > 2 * setup.bound))
    throw std::invalid_argument("Freivalds: 2K >= p, a difference could be a multiple of p");
  return setup;
}

FreivaldsResult freivaldsProbe(const FreivaldsSetup& setup, const std::vector<float>& card, uint64_t seed) {
  FreivaldsResult result;
  result.seed = seed;
  const int n = setup.n;
  const size_t un = static_cast<size_t>(n);
  const uint64_t p = setup.p;
  std::vector<uint64_t> r;
  r.reserve(un);
  for (uint64_t block = 0; r.size() < un; ++block) {
    const PhiloxCounter words = philox4x64({block, 0, 0, 0}, {seed, kFreivaldsTag});
    for (uint64_t w : words) {
      const uint64_t v = w & ((uint64_t{1} << 61) - 1);
      if (v < p && r.size() < un) r.push_back(v);
    }
  }
  std::vector<uint64_t> x(un), y(un), z(un);
  for (size_t j = 0; j < un; ++j) x[j] = dotMod(&setup.b_mod[j * un], r.data(), n, p);
  for (size_t l = 0; l < un; ++l) y[l] = dotMod(&setup.a_mod[l * un], x.data(), n, p);
  for (size_t l = 0; l < un; ++l) {
    bool usable = true;
    for (size_t m = 0; m < un; ++m) {
      const float c = card[l * un + m];
      if (!std::isfinite(c)) {
        ++result.nonfinite;
        usable = false;
        continue;
      }
      const double v = static_cast<double>(c) * setup.row_scale[l] * setup.col_scale[m];
      if (std::fabs(v) < 0x1p52 && v != std::trunc(v)) {
        ++result.non_integer;
        usable = false;
      } else if (std::fabs(v) > setup.bound) {
        ++result.out_of_bound;
        usable = false;
      } else {
        z[m] = residue(v, p);
      }
    }
    if (usable && dotMod(z.data(), r.data(), n, p) != y[l]) {
      if (result.rows_mismatched++ == 0) result.first_row = static_cast<int64_t>(l);
    }
  }
  return result;
}

bool freivaldsSeesPlant(const FreivaldsSetup& setup, const std::vector<float>& card,
                        const std::vector<uint32_t>& predicted) {
  const size_t un = static_cast<size_t>(setup.n);
  size_t row = un;
  for (size_t l = 0; l < un && row == un; ++l) {
    bool equal = true;
    for (size_t m = 0; m < un && equal; ++m) equal = std::bit_cast<uint32_t>(card[l * un + m]) == predicted[l * un + m];
    if (equal) row = l;
  }
  if (row == un) return true;
  const double s = setup.col_scale[0] * setup.row_scale[row];
  const double v = static_cast<double>(card[row * un]) * s;
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > setup.bound) return false;
  const double e = v + 1 > setup.bound ? v - 1 : v + 1;
  const float planted = static_cast<float>(e / s);
  if (static_cast<double>(planted) * s != e) return false;
  std::vector<float> copy = card;
  copy[row * un] = planted;
  const uint64_t seed = randomSeed();
  const FreivaldsResult with_plant = freivaldsProbe(setup, copy, seed);
  const FreivaldsResult without = freivaldsProbe(setup, card, seed);
  return with_plant.rows_mismatched == without.rows_mismatched + 1 && with_plant.nonfinite == without.nonfinite &&
         with_plant.non_integer == without.non_integer && with_plant.out_of_bound == without.out_of_bound;
}

}  // namespace xk
