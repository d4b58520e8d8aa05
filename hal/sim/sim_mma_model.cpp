#include "hal/sim/sim_mma_model.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace xk {
namespace {

constexpr SimMmaModel kModels[] = {
    {"ampere_ada", 24, 16, -132},
    {"hopper_blackwell", 25, 32, -133},
};

constexpr int kMaxGroup = 32;  // products per group at most (32 one-byte elements)

struct Decoded {
  int64_t significand = 0;  // with the hidden bit; 0 for a zero
  int exponent = 0;         // of the hidden bit's place
  bool negative = false;
  int kind = 0;  // 0 finite, 1 infinity, 2 NaN
};

Decoded decode(const SimFloatFormat& f, uint32_t word) {
  const uint32_t v = word >> f.bit_offset;
  const uint32_t frac_mask = (1u << f.fraction_bits) - 1;
  const uint32_t exp_max = (1u << f.exponent_bits) - 1;
  const uint32_t fraction = v & frac_mask;
  const uint32_t x = (v >> f.fraction_bits) & exp_max;
  const int bias = (1 << (f.exponent_bits - 1)) - 1;
  Decoded d;
  d.negative = (v >> (f.fraction_bits + f.exponent_bits)) & 1;
  if (f.finite_only ? (x == exp_max && fraction == frac_mask) : x == exp_max) {
    d.kind = f.finite_only || fraction != 0 ? 2 : 1;
    return d;
  }
  if (x == 0) {
    d.significand = fraction;
    d.exponent = 1 - bias;
  } else {
    d.significand = fraction | (int64_t{1} << f.fraction_bits);
    d.exponent = static_cast<int>(x) - bias;
  }
  return d;
}

// Shifts a magnitude left (s >= 0) or right, cutting toward zero.
int64_t shifted(int64_t magnitude, int s) {
  if (s >= 0) return magnitude << s;
  return -s >= 63 ? 0 : magnitude >> -s;
}

uint32_t foldGroup(const SimMmaModel& model, const SimFloatFormat& fa, const SimFloatFormat& fb, uint32_t acc,
                   const uint32_t* a, const uint32_t* b, int count) {
  bool nan = (acc & 0x7FFFFFFFu) > 0x7F800000u;
  bool pos_inf = acc == 0x7F800000u;
  bool neg_inf = acc == 0xFF800000u;
  Decoded da[kMaxGroup], db[kMaxGroup];
  for (int i = 0; i < count; ++i) {
    da[i] = decode(fa, a[i]);
    db[i] = decode(fb, b[i]);
    const Decoded& x = da[i];
    const Decoded& y = db[i];
    if (x.kind == 2 || y.kind == 2) {
      nan = true;
    } else if (x.kind == 1 || y.kind == 1) {
      if ((x.kind == 0 && x.significand == 0) || (y.kind == 0 && y.significand == 0)) {
        nan = true;
      } else if (x.negative != y.negative) {
        neg_inf = true;
      } else {
        pos_inf = true;
      }
    }
  }
  if (nan || (pos_inf && neg_inf)) return 0x7FFFFFFFu;
  if (pos_inf) return 0x7F800000u;
  if (neg_inf) return 0xFF800000u;

  // The accumulator's term.
  const uint32_t acc_exp = (acc >> 23) & 0xFF;
  int64_t s = acc & 0x7FFFFF;
  int e = -126;
  bool acc_negative = (acc >> 31) != 0;
  if (acc_exp != 0) {
    s |= 0x800000;
    e = static_cast<int>(acc_exp) - 127;
  }
  if (s == 0) acc_negative = false;
  int m = s != 0 ? e : model.floor_exponent;
  for (int i = 0; i < count; ++i) {
    if (da[i].significand != 0 && db[i].significand != 0) m = std::max(m, da[i].exponent + db[i].exponent);
  }
  const int p = model.alignment_bits;
  int64_t total = shifted(s, p + e - m - 23);
  if (acc_negative) total = -total;
  for (int i = 0; i < count; ++i) {
    if (da[i].significand == 0 || db[i].significand == 0) continue;
    int64_t term = shifted(da[i].significand * db[i].significand,
                           p + da[i].exponent + db[i].exponent - fa.fraction_bits - fb.fraction_bits - m);
    total += da[i].negative != db[i].negative ? -term : term;
  }

  // Back to f32, truncating.
  if (total == 0) return 0;
  const uint32_t sign = total < 0 ? 0x80000000u : 0;
  const uint64_t mag = static_cast<uint64_t>(total < 0 ? -total : total);
  const int len = std::bit_width(mag);
  const int big_e = len - 1 + m - p;
  if (big_e > 127) return sign | 0x7F800000u;
  if (big_e >= -126) {
    uint64_t frac = len > 24 ? mag >> (len - 24) : mag << (24 - len);
    return sign | static_cast<uint32_t>(big_e + 127) << 23 | static_cast<uint32_t>(frac & 0x7FFFFF);
  }
  const int sh = m - p + 149;
  uint64_t sub = sh >= 0 ? (sh >= 64 ? 0 : mag << sh) : (-sh >= 64 ? 0 : mag >> -sh);
  return sub != 0 ? sign | static_cast<uint32_t>(sub) : 0;
}

}  // namespace

const SimMmaModel* simMmaModel(const char* name) {
  for (const SimMmaModel& m : kModels) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

const SimMmaModel& simMmaModelForCc(int cc) { return cc >= 90 ? kModels[1] : kModels[0]; }

uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& format, uint32_t acc, const uint32_t* a,
                   const uint32_t* b, int k) {
  return simMmaDot(model, format, format, acc, a, b, k);
}

uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& a_format, const SimFloatFormat& b_format,
                   uint32_t acc, const uint32_t* a, const uint32_t* b, int k) {
  const int group = std::max(1, std::min(kMaxGroup, model.group_bytes / a_format.element_bytes));
  for (int g = 0; g < k; g += group)
    acc = foldGroup(model, a_format, b_format, acc, a + g, b + g, std::min(group, k - g));
  return acc;
}

}  // namespace xk
