#include "modules/compute/fp16_models.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <immintrin.h>

#include "core/check_environment.h"
#include "core/host_vector_isa.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/exact_products.h"

namespace xk {
namespace {

constexpr Fp16InstructionModel kModels[] = {
    {24, 16, -132, "ampere_ada"},
    {25, 32, -133, "hopper_blackwell"},
};

constexpr uint32_t kNaNWord = 0x7FFFFFFF;
constexpr uint32_t kPlusInfinity = 0x7F800000;
constexpr uint32_t kMinusInfinity = 0xFF800000;

// A decoded operand as the inner loop reads it.
struct Term {
  int32_t significand;
  int16_t exponent;
  uint8_t negative;
  uint8_t kind;
};

Term toTerm(const DecodedHalf& d) {
  return {d.significand, static_cast<int16_t>(d.exponent), d.negative, d.kind};
}

// A magnitude in units of 2^(m - P): shifted left for a non-negative shift, else right and cut
// toward zero (nothing survives a right shift of 63 or more).
inline int64_t aligned(int64_t magnitude, int shift) {
  if (shift >= 0) return magnitude << shift;
  return -shift >= 63 ? 0 : magnitude >> -shift;
}

// Back to FP32 from T units of 2^(m - P), cutting toward zero.
uint32_t truncateToFloat(int64_t t, int m, int p) {
  if (t == 0) return 0;
  const uint32_t sign = t < 0 ? 0x80000000u : 0;
  const uint64_t magnitude = t < 0 ? uint64_t(0) - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
  const int length = 64 - std::countl_zero(magnitude);
  const int e = length - 1 + m - p;
  if (e > 127) return sign | kPlusInfinity;
  if (e >= -126) {
    const uint64_t bits = length > 24 ? magnitude >> (length - 24) : magnitude << (24 - length);
    return sign | static_cast<uint32_t>(e + 127) << 23 | static_cast<uint32_t>(bits & 0x7FFFFF);
  }
  const int shift = m - p + 149;
  uint64_t sub;
  if (shift >= 0)
    sub = magnitude << shift;
  else
    sub = -shift >= 64 ? 0 : magnitude >> -shift;
  return sub ? sign | static_cast<uint32_t>(sub) : 0;
}

// The most products one group adds (32 one-byte elements in a 32-byte group).
constexpr int kMaxGroupProducts = 32;

// The products a[k] * b[k], k < g, none of them an infinity or NaN, folded into a finite
// accumulator word. G is the group's size where the caller knows it (8 or 16: the loops unroll),
// else 0 and the size is g (at most kMaxGroupProducts). Signs and shifts are as random as the
// operands, so both are taken without a branch. The sanitized build leaves this loop unchecked for
// undefined behaviour and for its memory accesses: checking its every shift and sum took two fifths
// of that build's `collect` runs, and the address checks of its reads and arrays a third of what
// was left. Its products are of significands of at most 11 bits, aligned to at most P bits above
// the largest, at most 32 of them added; every shift is masked or clamped; it reads the `count`
// terms of one group of a row and of a column, which its callers take from within the operands,
// and writes only its own arrays, of `count` entries. The tests that hold its words to the exact
// products run in both builds. The maximum and the clamp are written out: the sanitized build's
// -O1 called std::max and std::clamp for every product.
template <int G>
[[gnu::no_sanitize("undefined", "address")]] inline uint32_t foldFiniteGroup(uint32_t acc, const Term* a, const Term* b, int g, int p, int floor_exponent,
                                int fraction_bits_sum) {
  const int count = G > 0 ? G : g;
  const uint32_t biased = (acc >> 23) & 0xFF;
  const uint32_t fraction = acc & 0x7FFFFF;
  const int64_t s = biased != 0 ? int64_t{fraction | 0x800000} : int64_t{fraction};
  const int e = biased != 0 ? static_cast<int>(biased) - 127 : -126;
  int m = s != 0 ? e : floor_exponent;
  int64_t magnitude[G > 0 ? G : kMaxGroupProducts];
  int exponent[G > 0 ? G : kMaxGroupProducts];
#pragma GCC unroll 16
  for (int k = 0; k < count; ++k) {
    magnitude[k] = int64_t{a[k].significand} * b[k].significand;
    exponent[k] = a[k].exponent + b[k].exponent;
    m = magnitude[k] != 0 && exponent[k] > m ? exponent[k] : m;
  }
  int64_t t = aligned(s, p + e - m - 23);
  if (s != 0 && (acc >> 31)) t = -t;
  const int product_shift = p - fraction_bits_sum - m;
#pragma GCC unroll 16
  for (int k = 0; k < count; ++k) {
    // A non-zero product's exponent is at most m, so its shift is small; a zero product's shift
    // may be anything, and it adds nothing either way.
    const int shift = product_shift + exponent[k];
    const int64_t up = static_cast<int64_t>(static_cast<uint64_t>(magnitude[k]) << (shift & 63));
    const int64_t down = magnitude[k] >> (shift >= 0 ? 0 : -shift > 63 ? 63 : -shift);
    const int64_t term = shift >= 0 ? up : down;
    const int64_t sign = -static_cast<int64_t>(a[k].negative ^ b[k].negative);
    t += (term ^ sign) - sign;
  }
  return truncateToFloat(t, m, p);
}

// Folds the products a[k] * b[k], k < g, into the accumulator word; `specials` when one of them
// may be an infinity or NaN. Unchecked in the sanitized build, as the finite fold it ends in: it
// reads the same g terms of a row and a column, and its checked scan of a group's kinds, called for
// every group with an infinity or a NaN, was a fortieth of the sanitized soak tests' time.
[[gnu::no_sanitize("undefined", "address")]] uint32_t foldGroup(uint32_t acc, const Term* a, const Term* b, int g,
                                                                bool specials, const Fp16InstructionModel& model,
                                                                int fraction_bits_sum) {
  if (specials || (acc & 0x7F800000) == 0x7F800000) {
    bool nan = (acc & 0x7FFFFFFF) > kPlusInfinity;
    bool plus = acc == kPlusInfinity;
    bool minus = acc == kMinusInfinity;
    for (int k = 0; k < g; ++k) {
      if (a[k].kind == 2 || b[k].kind == 2) {
        nan = true;
      } else if ((a[k].kind == 1 && b[k].kind == 0 && b[k].significand == 0) ||
                 (b[k].kind == 1 && a[k].kind == 0 && a[k].significand == 0)) {
        nan = true;
      } else if (a[k].kind == 1 || b[k].kind == 1) {
        (a[k].negative ^ b[k].negative ? minus : plus) = true;
      }
    }
    if (nan || (plus && minus)) return kNaNWord;
    if (plus) return kPlusInfinity;
    if (minus) return kMinusInfinity;
  }
  return foldFiniteGroup<0>(acc, a, b, g, model.alignment_bits, model.floor_exponent, fraction_bits_sum);
}

// The words of rows [lo, hi) of the product, for groups of G products (0: any other size). The
// rows are taken a block at a time, and each column is read once per block while it is in the
// cache: the columns of one row alone outgrow it, and streaming them again for every row leaves the
// core waiting on memory. Four rows are folded side by side: each output word is a chain of
// dependent groups, and four chains keep the core busy where one would leave it waiting.
template <int G>
void predictRows(size_t lo, size_t hi, size_t un, int g, const std::vector<Term>& rows,
                 const std::vector<Term>& columns, const std::vector<uint8_t>& row_special,
                 const std::vector<uint8_t>& column_special, const std::vector<float>* c0,
                 const Fp16InstructionModel& model, int fraction_bits_sum, std::vector<uint32_t>& out) {
  const size_t groups = un / static_cast<size_t>(g);
  const int p = model.alignment_bits;
  auto fold = [&](uint32_t acc, const Term* a, const Term* b, bool specials) {
    if constexpr (G > 0) {
      if (!specials && (acc & 0x7F800000) != 0x7F800000)
        return foldFiniteGroup<G>(acc, a, b, G, p, model.floor_exponent, fraction_bits_sum);
    }
    return foldGroup(acc, a, b, g, specials, model, fraction_bits_sum);
  };
  auto start = [&](size_t i, size_t j) { return c0 ? std::bit_cast<uint32_t>((*c0)[i * un + j]) : 0u; };
  constexpr size_t kBlock = 32, kSide = 4;
  for (size_t i0 = lo; i0 < hi; i0 += kBlock) {
    const size_t i1 = std::min(hi, i0 + kBlock);
    for (size_t j = 0; j < un; ++j) {
      const Term* column = &columns[j * un];
      const uint8_t* column_sp = &column_special[j * groups];
      size_t i = i0;
      for (; i + kSide <= i1; i += kSide) {
        uint32_t acc[kSide];
        for (size_t r = 0; r < kSide; ++r) acc[r] = start(i + r, j);
        for (size_t q = 0; q < groups; ++q)
          for (size_t r = 0; r < kSide; ++r)
            acc[r] = fold(acc[r], &rows[(i + r) * un + q * g], column + q * g,
                          row_special[(i + r) * groups + q] | column_sp[q]);
        for (size_t r = 0; r < kSide; ++r) out[(i + r) * un + j] = acc[r];
      }
      for (; i < i1; ++i) {
        uint32_t acc = start(i, j);
        for (size_t q = 0; q < groups; ++q)
          acc = fold(acc, &rows[i * un + q * g], column + q * g, row_special[i * groups + q] | column_sp[q]);
        out[i * un + j] = acc;
      }
    }
  }
}

// The operands of predictRows as the vector form reads them: significands carry their sign, and
// B's columns come eight at a time, so that one load gives a term of eight neighbouring columns. B's
// significands are lifted by the products' alignment lift (alignment bits less the two operands'
// fraction bits, from 0 to 5 where the vector form runs), so a product comes out of the multiply
// already in the units of its group's sum. A zero operand's exponent is kZeroTermExponent, so the
// exponent sum of a zero product is below every group's largest exponent and its shift leaves
// nothing, with no test of the product.
struct VectorOperands {
  std::vector<int32_t> row_significand, row_exponent;      // [i * n + k]
  std::vector<int32_t> panel_significand, panel_exponent;  // [(panel * n + k) * 8 + lane]
  std::vector<uint8_t> panel_special;  // [panel * groups + q]: bit `lane` when that column's group q has an inf or NaN
};

constexpr size_t kLanes = 8;
// Far below any group's largest exponent (the floor is above -200), and two of them and a shift still
// fit in 32 bits.
constexpr int32_t kZeroTermExponent = -(1 << 20);

int32_t laneExponent(const Term& t) { return t.significand == 0 ? kZeroTermExponent : t.exponent; }

VectorOperands vectorOperands(const std::vector<Term>& rows, const std::vector<Term>& columns,
                              const std::vector<uint8_t>& column_special, size_t un, size_t groups, int product_lift) {
  VectorOperands v;
  v.row_significand.resize(un * un);
  v.row_exponent.resize(un * un);
  for (size_t x = 0; x < un * un; ++x) {
    v.row_significand[x] = rows[x].negative ? -rows[x].significand : rows[x].significand;
    v.row_exponent[x] = laneExponent(rows[x]);
  }
  const size_t panels = un / kLanes;
  v.panel_significand.resize(panels * un * kLanes);
  v.panel_exponent.resize(panels * un * kLanes);
  v.panel_special.assign(panels * groups, 0);
  for (size_t panel = 0; panel < panels; ++panel)
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const size_t j = panel * kLanes + lane;
      for (size_t k = 0; k < un; ++k) {
        const Term& t = columns[j * un + k];
        const int32_t lifted = t.significand << product_lift;
        v.panel_significand[(panel * un + k) * kLanes + lane] = t.negative ? -lifted : lifted;
        v.panel_exponent[(panel * un + k) * kLanes + lane] = laneExponent(t);
      }
      for (size_t q = 0; q < groups; ++q)
        if (column_special[j * groups + q]) v.panel_special[panel * groups + q] |= static_cast<uint8_t>(1u << lane);
    }
  return v;
}

// The vector form below is left unchecked by the sanitized build, as foldFiniteGroup is: its checks
// made the sanitized build's exact FP16 predictions several times slower than the rest of its
// `gemm` runs needed. Every index it reads is bounded by construction: a row i below n, a group q
// below n / G (so k0 + G <= n), a panel below n / 8 (so a panel's lanes and terms lie within
// panel_significand and panel_exponent, n * n entries each), and the accumulator and output words
// of row i and those panels within the n * n words that predictFp16Product checked c0 holds and
// sized `out` to. It writes only `out` and its own registers. The tests that hold its words to the
// baseline form and to the exact products run in both builds.
#define XK_FP16_NO_CHECKS no_sanitize("address", "undefined")
#define XK_FP16_AVX2 __attribute__((target("avx2"), always_inline, XK_FP16_NO_CHECKS)) inline

// 2^(x - 1023) for four biased exponents x.
XK_FP16_AVX2 __m256d pow2Lanes(__m128i biased_exponents) {
  return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(biased_exponents), 52));
}

// Whether the vector fold below holds for the model and format: both of its lifts are at least 0, and
// eight terms below 2^(p + 2) and the accumulator's add up within its 32-bit lanes.
bool vectorFoldFits(const Fp16InstructionModel& model, int fraction_bits_sum) {
  return model.alignment_bits >= 23 && model.alignment_bits >= fraction_bits_sum && model.alignment_bits <= 25;
}

// truncateToFloat of eight exact sums in units of 2^(m - p), each lane's sum held in double (lanes
// 0-3 in lo, 4-7 in hi): the high and low words of the eight doubles in lane order give the sign,
// the length (from the exponent) and the 23 bits below the leading one.
XK_FP16_AVX2 __m256i wordsOfSums(__m256d total_lo, __m256d total_hi, __m256i m, int p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256 lo_ps = _mm256_castpd_ps(total_lo), hi_ps = _mm256_castpd_ps(total_hi);
  const __m256i high = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(lo_ps, hi_ps, _MM_SHUFFLE(3, 1, 3, 1))),
                                                _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i low = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(lo_ps, hi_ps, _MM_SHUFFLE(2, 0, 2, 0))),
                                               _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i sign = _mm256_and_si256(high, _mm256_set1_epi32(INT32_MIN));
  const __m256i biased_length = _mm256_and_si256(_mm256_srli_epi32(high, 20), _mm256_set1_epi32(0x7FF));
  const __m256i fraction = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(high, _mm256_set1_epi32(0xFFFFF)), 3),
                                           _mm256_srli_epi32(low, 29));
  const __m256i word_exponent = _mm256_sub_epi32(_mm256_add_epi32(biased_length, m), _mm256_set1_epi32(1023 + p));
  __m256i word = _mm256_or_si256(_mm256_slli_epi32(_mm256_add_epi32(word_exponent, _mm256_set1_epi32(127)), 23), fraction);
  word = _mm256_blendv_epi8(word, _mm256_set1_epi32(int32_t(kPlusInfinity)), _mm256_cmpgt_epi32(word_exponent, _mm256_set1_epi32(127)));
  __m256i nothing = _mm256_cmpeq_epi32(biased_length, zero);
  const __m256i under = _mm256_cmpgt_epi32(_mm256_set1_epi32(-126), word_exponent);
  // Below the normal range (rare but for tiny operands, so worked out only when a lane is there):
  // the sum in units of 2^-149, cut toward zero (exact in double: a product by a power of two, at
  // most 2^24).
  if (_mm256_movemask_ps(_mm256_castsi256_ps(under)) != 0) {
    const __m256i sub_shift = _mm256_add_epi32(m, _mm256_set1_epi32(149 - p + 1023));
    const __m256d magnitude_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    const __m128i sub_lo = _mm256_cvttpd_epi32(
        _mm256_mul_pd(_mm256_and_pd(total_lo, magnitude_mask), pow2Lanes(_mm256_castsi256_si128(sub_shift))));
    const __m128i sub_hi = _mm256_cvttpd_epi32(
        _mm256_mul_pd(_mm256_and_pd(total_hi, magnitude_mask), pow2Lanes(_mm256_extracti128_si256(sub_shift, 1))));
    const __m256i sub = _mm256_set_m128i(sub_hi, sub_lo);
    word = _mm256_blendv_epi8(word, sub, under);
    nothing = _mm256_or_si256(nothing, _mm256_and_si256(under, _mm256_cmpeq_epi32(sub, zero)));
  }
  return _mm256_andnot_si256(nothing, _mm256_or_si256(word, sign));
}

// foldFiniteGroup<G> for eight accumulator words at once, one column per lane, and for C panels of
// columns side by side against one row of A (the row's terms are read once for all of them, and
// the C dependent chains of groups overlap on the core): the same steps on 32-bit lanes. Panel c's
// terms are at bs + c * stride and be + c * stride. Every term is below 2^(p + 2) (p is at most 25),
// so eight of them and the accumulator's add up within 32 bits; the sums of eight are then added in
// double, where they are exact. Lanes whose group is special come out meaningless and are folded
// again by the caller.
template <int G, int C>
XK_FP16_AVX2 void foldFiniteGroupLanes(__m256i (&acc)[C], const int32_t* as, const int32_t* ae, const int32_t* bs,
                                       const int32_t* be, size_t stride, int p, int floor_exponent) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i e[C], s[C], m[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
    const __m256i biased = _mm256_and_si256(_mm256_srli_epi32(acc[c], 23), _mm256_set1_epi32(0xFF));
    const __m256i normal = _mm256_cmpgt_epi32(biased, zero);
    s[c] = _mm256_or_si256(_mm256_and_si256(acc[c], _mm256_set1_epi32(0x7FFFFF)),
                           _mm256_and_si256(normal, _mm256_set1_epi32(0x800000)));
    e[c] = _mm256_blendv_epi8(_mm256_set1_epi32(-126), _mm256_sub_epi32(biased, _mm256_set1_epi32(127)), normal);
    m[c] = _mm256_blendv_epi8(e[c], _mm256_set1_epi32(floor_exponent), _mm256_cmpeq_epi32(s[c], zero));
  }
  // A zero product's exponent sum is below every m (kZeroTermExponent).
#pragma GCC unroll 16
  for (int k = 0; k < G; ++k) {
    const __m256i row_exponent = _mm256_set1_epi32(ae[k]);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
      m[c] = _mm256_max_epi32(m[c], _mm256_add_epi32(row_exponent, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                       be + c * stride + k * kLanes))));
  }
  // The accumulator moves by p - 23 + e - m and a product (lifted already) by its exponent - m: e and
  // every non-zero product's exponent are at most m (a zero accumulator may lie above m, and moves
  // nothing), and the accumulator's lift is at least 0 (vectorFoldFits). It is lifted first, which
  // drops no bit while the lifted magnitude fits in 31 bits, then moved down, so the cut is the
  // scalar's right shift by the difference. A drop of 32 or more gives zero, as the scalar's shifts
  // of these magnitudes do.
  const __m128i acc_lift = _mm_cvtsi32_si128(p - 23);
  __m256i part[C];
  __m256d total_lo[C], total_hi[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c)
    part[c] = _mm256_sign_epi32(_mm256_srlv_epi32(_mm256_sll_epi32(s[c], acc_lift), _mm256_sub_epi32(m[c], e[c])), acc[c]);
#pragma GCC unroll 16
  for (int k = 0; k < G; ++k) {
    const __m256i row_significand = _mm256_set1_epi32(as[k]);
    const __m256i row_exponent = _mm256_set1_epi32(ae[k]);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const size_t at = c * stride + k * kLanes;
      const __m256i product =
          _mm256_mullo_epi32(row_significand, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs + at)));
      const __m256i drop = _mm256_sub_epi32(_mm256_sub_epi32(m[c], row_exponent),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(be + at)));
      const __m256i term = _mm256_srlv_epi32(_mm256_abs_epi32(product), drop);
      part[c] = _mm256_add_epi32(part[c], _mm256_sign_epi32(term, product));
      if (k % kLanes == kLanes - 1) {
        const __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(part[c]));
        const __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(part[c], 1));
        total_lo[c] = k < static_cast<int>(kLanes) ? lo : _mm256_add_pd(total_lo[c], lo);
        total_hi[c] = k < static_cast<int>(kLanes) ? hi : _mm256_add_pd(total_hi[c], hi);
        part[c] = zero;
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) acc[c] = wordsOfSums(total_lo[c], total_hi[c], m[c], p);
}

// What the vector form reads and writes, as plain pointers taken once from predictFp16Product's
// vectors (n * n entries each, but the special flags: n * (n / G) and (n / 8) * (n / G)).
struct LaneWork {
  size_t un;
  const Term* rows;
  const Term* columns;
  const int32_t* row_significand;
  const int32_t* row_exponent;
  const int32_t* panel_significand;
  const int32_t* panel_exponent;
  const uint8_t* panel_special;
  const uint8_t* row_special;
  const float* c0;  // null when the product starts from zero
  uint32_t* out;
  const Fp16InstructionModel* model;
  int fraction_bits_sum;
};

// The words of row i against C panels of columns from `panel` on: predictRows<G> with eight columns
// side by side in each.
template <int G, int C>
XK_FP16_AVX2 void foldRowAgainstPanels(const LaneWork& w, size_t i, size_t panel) {
  const size_t un = w.un, groups = un / G, stride = un * kLanes;
  const int p = w.model->alignment_bits;
  const int32_t* bs = w.panel_significand + panel * stride;
  const int32_t* be = w.panel_exponent + panel * stride;
  const int32_t* as = w.row_significand + i * un;
  const int32_t* ae = w.row_exponent + i * un;
  const __m256i infinity_bits = _mm256_set1_epi32(int32_t(kPlusInfinity));
  __m256i acc[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
    const size_t at = i * un + (panel + c) * kLanes;
    acc[c] = w.c0 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.c0 + at)) : _mm256_setzero_si256();
  }
  for (size_t q = 0; q < groups; ++q) {
    const size_t k0 = q * G;
    const bool row_has_special = w.row_special[i * groups + q] != 0;
    __m256i before[C];
    unsigned redo[C], any_redo = 0;
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      before[c] = acc[c];
      const unsigned term_special = row_has_special ? 0xFFu : w.panel_special[(panel + c) * groups + q];
      const unsigned acc_special = static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(acc[c], infinity_bits), infinity_bits))));
      redo[c] = (term_special << 8) | acc_special;
      any_redo |= redo[c];
    }
    foldFiniteGroupLanes<G, C>(acc, as + k0, ae + k0, bs + k0 * kLanes, be + k0 * kLanes, stride, p,
                               w.model->floor_exponent);
    if (any_redo == 0) continue;
    for (int c = 0; c < C; ++c) {
      const unsigned lanes = (redo[c] >> 8) | (redo[c] & 0xFF);
      if (lanes == 0) continue;
      alignas(32) uint32_t was[kLanes], now[kLanes];
      _mm256_store_si256(reinterpret_cast<__m256i*>(was), before[c]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(now), acc[c]);
      for (size_t lane = 0; lane < kLanes; ++lane)
        if (lanes >> lane & 1)
          now[lane] = foldGroup(was[lane], w.rows + i * un + k0, w.columns + ((panel + c) * kLanes + lane) * un + k0, G,
                                (redo[c] >> (8 + lane) & 1) != 0, *w.model, w.fraction_bits_sum);
      acc[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(now));
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w.out + i * un + (panel + c) * kLanes), acc[c]);
}

// predictRows<G> for rows [lo, hi) with eight columns side by side (G is 8 or 16, so n is a
// multiple of eight). A block of rows is run against a pair of panels of columns while the pair is
// in the cache.
template <int G>
__attribute__((target("avx2"), XK_FP16_NO_CHECKS)) void predictRowsAvx2(const LaneWork& w, size_t lo, size_t hi) {
  const size_t panels = w.un / kLanes;
  constexpr size_t kBlock = 32, kPair = 2;
  for (size_t i0 = lo; i0 < hi; i0 += kBlock) {
    const size_t i1 = hi - i0 < kBlock ? hi : i0 + kBlock;
    size_t panel = 0;
    for (; panel + kPair <= panels; panel += kPair)
      for (size_t i = i0; i < i1; ++i) foldRowAgainstPanels<G, kPair>(w, i, panel);
    for (; panel < panels; ++panel)
      for (size_t i = i0; i < i1; ++i) foldRowAgainstPanels<G, 1>(w, i, panel);
  }
}

double exactHalfValue(uint16_t w) {
  const int x = (w >> 10) & 0x1F;
  if (x == 0) return 0.0;
  const double v = std::ldexp(static_cast<double>((w & 0x3FF) + 1024), x - 25);
  return (w & 0x8000) ? -v : v;
}

}  // namespace

const Fp16InstructionModel* findFp16Model(const std::string& name) {
  for (const auto& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

DecodedHalf decodeHalf(uint16_t word, const Fp16Format& format) {
  const uint32_t v = static_cast<uint32_t>(word) >> format.bit_offset;
  const int bias = (1 << (format.exponent_bits - 1)) - 1;
  const uint32_t fraction_mask = (1u << format.fraction_bits) - 1;
  const uint32_t exponent_max = (1u << format.exponent_bits) - 1;
  const uint32_t x = (v >> format.fraction_bits) & exponent_max;
  const uint32_t fraction = v & fraction_mask;
  DecodedHalf d;
  d.negative = static_cast<uint8_t>((v >> (format.exponent_bits + format.fraction_bits)) & 1);
  d.fraction_bits = format.fraction_bits;
  if (x == exponent_max) {
    d.kind = fraction == 0 ? 1 : 2;
  } else if (x == 0) {
    d.significand = static_cast<int32_t>(fraction);
    d.exponent = 1 - bias;
  } else {
    d.significand = static_cast<int32_t>(fraction | (fraction_mask + 1));
    d.exponent = static_cast<int32_t>(x) - bias;
  }
  return d;
}

std::vector<uint32_t> predictFp16Product(const Fp16InstructionModel& model, const Fp16Format& format,
                                         const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int n,
                                         const std::vector<float>* c0, int threads,
                                         const AnswerThreadStarter& start) {
  const int g = model.group_bytes / format.element_bytes;
  const size_t un = static_cast<size_t>(n);
  if (n <= 0 || g < 1 || g > kMaxGroupProducts || n % g != 0 || a.size() != un * un || b.size() != un * un ||
      (c0 && c0->size() != un * un))
    return {};
  // A by rows and B by columns, so both operands of one output word are contiguous; and per group,
  // whether it holds an infinity or NaN (only such groups take the slow path).
  const size_t groups = un / static_cast<size_t>(g);
  std::vector<Term> rows(un * un), columns(un * un);
  std::vector<uint8_t> row_special(un * groups, 0), column_special(un * groups, 0);
  for (size_t i = 0; i < un; ++i)
    for (size_t k = 0; k < un; ++k) {
      rows[i * un + k] = toTerm(decodeHalf(a[i * un + k], format));
      columns[k * un + i] = toTerm(decodeHalf(b[i * un + k], format));
      if (rows[i * un + k].kind) row_special[i * groups + k / g] = 1;
      if (columns[k * un + i].kind) column_special[k * groups + i / g] = 1;
    }
  const int fraction_bits_sum = 2 * format.fraction_bits;
  std::vector<uint32_t> out(un * un);
  if ((g == 8 || g == 16) && vectorFoldFits(model, fraction_bits_sum) && hostHasAvx2Fma()) {
    const VectorOperands v =
        vectorOperands(rows, columns, column_special, un, groups, model.alignment_bits - fraction_bits_sum);
    const LaneWork work{un,
                        rows.data(),
                        columns.data(),
                        v.row_significand.data(),
                        v.row_exponent.data(),
                        v.panel_significand.data(),
                        v.panel_exponent.data(),
                        v.panel_special.data(),
                        row_special.data(),
                        c0 ? c0->data() : nullptr,
                        out.data(),
                        &model,
                        fraction_bits_sum};
    splitRows(n, threads, start, [&](int lo, int hi) {
      const size_t from = static_cast<size_t>(lo), to = static_cast<size_t>(hi);
      if (g == 8)
        predictRowsAvx2<8>(work, from, to);
      else
        predictRowsAvx2<16>(work, from, to);
    });
    return out;
  }
  splitRows(n, threads, start, [&](int lo, int hi) {
    const size_t from = static_cast<size_t>(lo), to = static_cast<size_t>(hi);
    if (g == 8)
      predictRows<8>(from, to, un, g, rows, columns, row_special, column_special, c0, model, fraction_bits_sum, out);
    else if (g == 16)
      predictRows<16>(from, to, un, g, rows, columns, row_special, column_special, c0, model, fraction_bits_sum, out);
    else
      predictRows<0>(from, to, un, g, rows, columns, row_special, column_special, c0, model, fraction_bits_sum, out);
  });
  return out;
}

std::vector<float> exactC4Answer(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int n, int threads,
                                 const AnswerThreadStarter& start) {
  const size_t un = static_cast<size_t>(std::max(n, 0));
  if (a.size() != un * un || b.size() != un * un) return {};
  std::vector<double> av(un * un), bv(un * un);  // bv by columns
  for (size_t i = 0; i < un; ++i)
    for (size_t k = 0; k < un; ++k) {
      av[i * un + k] = exactHalfValue(a[i * un + k]);
      bv[k * un + i] = exactHalfValue(b[i * un + k]);
    }
  std::vector<float> out(un * un);
  const bool vector = hostHasAvx2Fma();
  splitRows(n, threads, start, [&](int lo, int hi) {
    if (vector) {
      doubleDotProductAvx2(av.data(), bv.data(), out.data(), un, static_cast<size_t>(lo), static_cast<size_t>(hi));
      return;
    }
    for (size_t i = static_cast<size_t>(lo); i < static_cast<size_t>(hi); ++i)
      for (size_t j = 0; j < un; ++j) {
        double sum = 0.0;
        for (size_t k = 0; k < un; ++k) sum += av[i * un + k] * bv[j * un + k];
        out[i * un + j] = static_cast<float>(sum);
      }
  });
  return out;
}

Result<Unit> buildInputPlan(Fp16PlanSet& set, int n, int family, uint32_t input, int calls) {
  Fp16InputPlan plan;
  plan.family = family;
  plan.input = input;
  plan.calls = calls;
  std::vector<uint16_t> b;
  generateInputs(set.seed, static_cast<uint8_t>(family), n, input, plan.A, b);
  const size_t un = static_cast<size_t>(n);
  plan.bt.resize(un * un);
  for (size_t i = 0; i < un; ++i)
    for (size_t j = 0; j < un; ++j) plan.bt[j * un + i] = b[i * un + j];
  plan.predicted = predictFp16Product(*set.model, kFp16Format, plan.A, b, n, nullptr);
  if (family == 4) {
    const std::vector<float> answer = exactC4Answer(plan.A, b, n);
    if (answer.size() != plan.predicted.size() ||
        std::memcmp(answer.data(), plan.predicted.data(), answer.size() * sizeof(float)) != 0)
      return makeError(FailureKind::inconclusive, kFp16ModelDisagrees);
  }
  set.inputs.push_back(std::move(plan));
  return Unit{};
}

Result<Unit> buildPlanSet(const std::string& class_name, bool with_c6, int calls, int c4_inputs, uint64_t seed,
                          bool seed_from_env, Fp16PlanSet& out, bool with_accum) {
  const Fp16InstructionModel* model = findFp16Model(class_name);
  if (!model) return makeError(FailureKind::inconclusive, "no instruction model named " + class_name);
  out.model = model;
  out.seed = seed;
  out.seed_from_env = seed_from_env;
  constexpr int kN = 1024;
  // Each input is built on a thread of its own: its generation, decoding and the serial ends of its
  // predictions overlap the others' rows. An input depends on its seed, family and number alone, so
  // the set is the one a build in plan order makes, and its first failing input in plan order is
  // the answer.
  const std::vector<Fp16PlanEntry> entries = fp16PlanList(with_c6, calls, c4_inputs);
  const size_t count = entries.size() + (with_accum ? 1 : 0);
  std::vector<Fp16PlanSet> parts(count);
  std::vector<std::optional<Error>> failures(count);
  std::vector<std::exception_ptr> thrown(count);  // rethrown on the caller's thread, in plan order
  auto buildInput = [&](size_t at) {
    Fp16PlanSet& part = parts[at];
    part.model = model;
    part.seed = seed;
    if (at < entries.size()) {
      Result<Unit> built = buildInputPlan(part, kN, entries[at].family, static_cast<uint32_t>(entries[at].input),
                                          entries[at].calls);
      if (!built) failures[at] = std::move(built).error();
      return;
    }
    Fp16InputPlan plan;
    plan.family = 6;
    plan.input = 1;
    plan.calls = std::max(1, calls);
    std::vector<uint16_t> b;
    generateAccumInputs(seed, kN, 1, plan.A, b, plan.c0);
    plan.bt.resize(size_t{kN} * kN);
    for (size_t i = 0; i < kN; ++i)
      for (size_t j = 0; j < kN; ++j) plan.bt[j * kN + i] = b[i * kN + j];
    plan.predicted = predictFp16Product(*model, kFp16Format, plan.A, b, kN, &plan.c0);
    part.inputs.push_back(std::move(plan));
  };
  auto build = [&](size_t at) {
    try {
      buildInput(at);
    } catch (...) {
      thrown[at] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(count);
  size_t inline_from = count;  // a worker the system refuses to start leaves the rest to this thread
  for (size_t at = 0; at + 1 < count && inline_from == count; ++at) {
    try {
      workers.emplace_back(build, at);
    } catch (const std::system_error&) {
      inline_from = at;
    }
  }
  if (count > 0) {
    for (size_t at = std::min(inline_from, count - 1); at < count; ++at) build(at);
  }
  for (std::thread& w : workers) w.join();
  for (size_t at = 0; at < count; ++at) {
    if (thrown[at]) std::rethrow_exception(thrown[at]);
    if (failures[at]) return std::move(*failures[at]);
    for (Fp16InputPlan& plan : parts[at].inputs) out.inputs.push_back(std::move(plan));
  }
  return Unit{};
}

Fp16HotPlans::Fp16HotPlans(int iterations, int c4_inputs_, uint64_t seed_)
    : repeats(std::max(2, iterations)), c4_inputs(c4_inputs_) {
  const ExactSeed resolved = resolveExactSeed(checkEnv(kExactSeedVariable), seed_, seed_);
  seed = resolved.seed;
  seed_from_env = resolved.from_env;
  seed_error = resolved.error;
}

Result<const Fp16PlanSet*> plansForClass(Fp16HotPlans& plans, const Fp16PassportRow& row) {
  std::lock_guard<std::recursive_mutex> lock(plans.mutex);
  if (!plans.seed_error.empty()) return makeError(FailureKind::inconclusive, plans.seed_error);
  const std::string name = row.model_class ? row.model_class : "";
  const bool with_c6 = row.specials_seen && *row.specials_seen;
  const bool with_accum = row.accum_seen && *row.accum_seen;
  Fp16PlanCacheEntry* entry = nullptr;
  for (auto& e : plans.cache)
    if (name == e.class_name && e.with_c6 == with_c6 && e.with_accum == with_accum) entry = &e;
  if (!entry) {
    Fp16PlanCacheEntry fresh;
    fresh.class_name = name;
    fresh.with_c6 = with_c6;
    fresh.with_accum = with_accum;
    fresh.set = std::make_unique<Fp16PlanSet>();
    Result<Unit> built = buildPlanSet(name, with_c6, plans.repeats, plans.c4_inputs, plans.seed, plans.seed_from_env,
                                      *fresh.set, with_accum);
    if (!built) fresh.error = built.error().context;
    plans.cache.push_back(std::move(fresh));
    entry = &plans.cache.back();
  }
  if (!entry->error.empty()) return makeError(FailureKind::inconclusive, entry->error);
  return static_cast<const Fp16PlanSet*>(entry->set.get());
}

}  // namespace xk
