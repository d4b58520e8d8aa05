#include "hal/sim/sim_mma_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "core/host_vector_isa.h"

// The unchecked vector fold is optimised as in the release build also in the sanitized one: at that
// build's -O1 it took twice the release build's time, a sixth of a sanitized soak test's.
#if defined(__SANITIZE_ADDRESS__)
#define XK_FOLD_LEVEL , gnu::optimize("O3")
#else
#define XK_FOLD_LEVEL
#endif

namespace xk {
namespace {

constexpr SimMmaModel kModels[] = {
    {"ampere_ada", 24, 16, -132},
    {"hopper_blackwell", 25, 32, -133},
};

constexpr int kMaxGroup = 32;  // products per group at most (32 one-byte elements)

// 2^e as a double, for -1022 <= e <= 1023.
double pow2(int e) { return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52); }

// The f32 word of total · 2^(m - p), cut toward zero.
uint32_t truncateToF32(int64_t total, int m, int p) {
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

// A run of decoded operands: element i at index i · stride.
struct Run {
  const double* value;
  const int32_t* exponent;
  const uint8_t* special;
  int stride;
};

// The accumulator's alignment exponent: that of its hidden bit, or the model's floor for a zero.
int accExponent(const SimMmaModel& model, uint32_t acc) {
  const uint32_t acc_exp = (acc >> 23) & 0xFF;
  return (acc & 0x7FFFFFFFu) == 0 ? model.floor_exponent : acc_exp != 0 ? static_cast<int>(acc_exp) - 127 : -126;
}

bool specialWord(uint32_t acc) { return (acc & 0x7F800000u) == 0x7F800000u; }

// A group with an infinity or a NaN among its operands or in the accumulator: NaN when any
// product is NaN (a NaN operand, zero times infinity) or infinities of both signs meet, else the
// infinity. The products of the other operands do not matter.
[[gnu::always_inline]] inline uint32_t foldSpecial(uint32_t acc, const Run& a, const Run& b, int count) {
  bool nan = (acc & 0x7FFFFFFFu) > 0x7F800000u;
  bool pos_inf = acc == 0x7F800000u;
  bool neg_inf = acc == 0xFF800000u;
  for (int i = 0; i < count; ++i) {
    if (!a.special[i * a.stride] && !b.special[i * b.stride]) continue;
    const double product = a.value[i * a.stride] * b.value[i * b.stride];
    if (std::isnan(product)) {
      nan = true;
    } else if (product > 0) {
      pos_inf = true;
    } else {
      neg_inf = true;
    }
  }
  if (nan || (pos_inf && neg_inf)) return 0x7FFFFFFFu;
  return pos_inf ? 0x7F800000u : 0xFF800000u;
}

// One group onto the accumulator: every term (the accumulator and each product) is scaled so
// that the group's alignment exponent m sits p bits above the units place and cut toward zero,
// the terms are summed exactly and the sum truncated to f32. The scaled terms are exact in double
// (their significands have at most 24 bits and their exponents stay far inside double's range)
// and below 2^27, so the cut is a plain truncation through int32; the sum stays below 2^33.
// Taken inline where it is called, so that it is checked where its caller is and unchecked in the
// tile fold's column by column path; what it calls takes its values, not references into its frame.
[[gnu::always_inline]] inline uint32_t foldGroup(const SimMmaModel& model, uint32_t acc, const Run& a, const Run& b,
                                                 int count) {
  bool special = specialWord(acc);
  for (int i = 0; i < count; ++i) special |= (a.special[i * a.stride] | b.special[i * b.stride]) != 0;
  if (special) return foldSpecial(acc, a, b, count);
  const int p = model.alignment_bits;
  int m = accExponent(model, acc);
  for (int i = 0; i < count; ++i) {
    const int e = a.exponent[i * a.stride] + b.exponent[i * b.stride];
    m = e > m ? e : m;
  }
  const double scale = pow2(p - m);
  // The builtin, not std::bit_cast, whose reference to the word would be a call to checked code
  // reading the unchecked caller's frame.
  double total = static_cast<int32_t>(static_cast<double>(__builtin_bit_cast(float, acc)) * scale);
  for (int i = 0; i < count; ++i)
    total += static_cast<int32_t>(a.value[i * a.stride] * b.value[i * b.stride] * scale);
  return truncateToF32(static_cast<int64_t>(total), m, p);
}

}  // namespace

const SimMmaModel* simMmaModel(const char* name) {
  for (const SimMmaModel& m : kModels) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

const SimMmaModel& simMmaModelForCc(int cc) { return cc >= 90 ? kModels[1] : kModels[0]; }


int simMmaGroup(const SimMmaModel& model, const SimFloatFormat& format) {
  return std::max(1, std::min(kMaxGroup, model.group_bytes / format.element_bytes));
}

#if defined(__SSE2__)
// The finite group of simMmaFoldRow8 two columns per vector: m[j] comes in as the accumulator's
// exponent and leaves as the group's alignment exponent; total[j] is the exact sum of the cut
// terms.
static void foldRow8Sse2(int p, const uint32_t* words, const double* av, const int32_t* ae, const double* bv,
                         const int32_t* be, int count, int32_t* m, double* total) {
  __m128i m_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  __m128i m_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 4));
  auto max32 = [](__m128i x, __m128i y) {
    const __m128i greater = _mm_cmpgt_epi32(x, y);
    return _mm_or_si128(_mm_and_si128(greater, x), _mm_andnot_si128(greater, y));
  };
  for (int i = 0; i < count; ++i) {
    const __m128i a = _mm_set1_epi32(ae[i]);
    m_lo = max32(m_lo, _mm_add_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(be + i * 8))));
    m_hi = max32(m_hi, _mm_add_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(be + i * 8 + 4))));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(m), m_lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(m + 4), m_hi);
  // 2^(p - m) for each column: the biased exponent p - m + 1023 (between 700 and 1300) in the
  // exponent field.
  const __m128i bias = _mm_set1_epi32(p + 1023), zero = _mm_setzero_si128();
  const __m128i e_lo = _mm_sub_epi32(bias, m_lo), e_hi = _mm_sub_epi32(bias, m_hi);
  __m128d scale[4] = {_mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(e_lo, zero), 52)),
                      _mm_castsi128_pd(_mm_slli_epi64(_mm_unpackhi_epi32(e_lo, zero), 52)),
                      _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(e_hi, zero), 52)),
                      _mm_castsi128_pd(_mm_slli_epi64(_mm_unpackhi_epi32(e_hi, zero), 52))};
  __m128d sum[4];
  const __m128 acc_lo = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
  const __m128 acc_hi = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)));
  const __m128d acc[4] = {_mm_cvtps_pd(acc_lo), _mm_cvtps_pd(_mm_movehl_ps(acc_lo, acc_lo)), _mm_cvtps_pd(acc_hi),
                          _mm_cvtps_pd(_mm_movehl_ps(acc_hi, acc_hi))};
  for (int q = 0; q < 4; ++q) sum[q] = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_mul_pd(acc[q], scale[q])));
  for (int i = 0; i < count; ++i) {
    const __m128d x = _mm_set1_pd(av[i]);
    for (int q = 0; q < 4; ++q) {
      const __m128d product = _mm_mul_pd(_mm_mul_pd(x, _mm_loadu_pd(bv + i * 8 + 2 * q)), scale[q]);
      sum[q] = _mm_add_pd(sum[q], _mm_cvtepi32_pd(_mm_cvttpd_epi32(product)));
    }
  }
  for (int q = 0; q < 4; ++q) _mm_storeu_pd(total + 2 * q, sum[q]);
}
#endif

// simMmaFoldRow8's finite group in f32 and int32, eight columns per vector, for R rows of A that
// share B: the words of D in `words`, or false (and `words` as they were) where a column's exact
// sum leaves int32. Valid when every column's alignment exponent m lies in [p - 125, 90] and
// p <= 25 (inF32Range), for these reasons:
// - 2^(p - m) is a normal f32;
// - every product of two values (at most 11 significant bits each) is exact in f32 or, where it
//   falls below f32's normal range, so small that its scaled term is below 1 and its cut 0 either
//   way (the conversions round toward zero, under a TruncatingConversions the caller holds);
// - each scaled term is below 2^27, so it is cut through int32 exactly, and eight of them with the
//   accumulator's stay below 2^31; longer groups add their runs of eight with a check;
// - the sum, converted to f32 toward zero and scaled by 2^(m - p) (a normal f32, the product
//   below 2^97), is truncateToF32 of it: a nonzero sum lands in f32's normal range, a zero one is
//   the word 0.
// A group of Count products (0: of `count`) is folded with its steps unrolled.
template <int R, int Count = 0>
[[gnu::target("avx2"), gnu::always_inline, gnu::no_sanitize("address", "undefined")]] static inline bool foldGroupF32(int p, __m256i (&words)[R],
                                                                    const __m256i (&m)[R],
                                                                    const float* const (&av)[R], const float* bv,
                                                                    int count) {
  if constexpr (Count != 0) count = Count;
  constexpr int kChunk = 8;  // products summed before a check for leaving int32
  __m256 scale[R];
  __m256i part[R], total[R];
  __m256i overflow = _mm256_setzero_si256();
  for (int r = 0; r < R; ++r) {
    scale[r] = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(p + 127), m[r]), 23));
    part[r] = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_castsi256_ps(words[r]), scale[r]));
  }
  int i = 0;
  for (bool first = true;; first = false) {
    const int end = count < i + kChunk ? count : i + kChunk;  // std::min stays a call in the sanitized build
    for (; i < end; ++i) {
      const __m256 y = _mm256_loadu_ps(bv + i * 8);
      for (int r = 0; r < R; ++r) {
        const __m256 product = _mm256_mul_ps(_mm256_mul_ps(_mm256_broadcast_ss(av[r] + i), y), scale[r]);
        part[r] = _mm256_add_epi32(part[r], _mm256_cvttps_epi32(product));
      }
    }
    for (int r = 0; r < R; ++r) {
      if (first) {
        total[r] = part[r];
      } else {
        // A sum leaves int32 when both addends have the sign it lacks.
        const __m256i sum = _mm256_add_epi32(total[r], part[r]);
        overflow = _mm256_or_si256(
            overflow, _mm256_and_si256(_mm256_xor_si256(total[r], sum), _mm256_xor_si256(part[r], sum)));
        total[r] = sum;
      }
      part[r] = _mm256_setzero_si256();
    }
    if (i >= count) break;
  }
  if (_mm256_movemask_ps(_mm256_castsi256_ps(overflow)) != 0) return false;
  for (int r = 0; r < R; ++r) {
    const __m256 unit = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(m[r], _mm256_set1_epi32(127 - p)), 23));
    words[r] = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(total[r]), unit));
  }
  return true;
}

// Whether foldGroupF32 holds for every column of R rows with alignment exponents m.
template <int R>
[[gnu::target("avx2"), gnu::always_inline]] static inline bool inF32Range(int p, const __m256i (&m)[R]) {
  constexpr int kMaxP = 25, kLowest = -125, kHighest = 90;
  if (p > kMaxP) return false;
  const __m256i low = _mm256_set1_epi32(p + kLowest), high = _mm256_set1_epi32(kHighest);
  __m256i out = _mm256_setzero_si256();
  for (int r = 0; r < R; ++r)
    out = _mm256_or_si256(out, _mm256_or_si256(_mm256_cmpgt_epi32(low, m[r]), _mm256_cmpgt_epi32(m[r], high)));
  return _mm256_testz_si256(out, out) != 0;
}

// The finite group of simMmaFoldRow8 on a processor with AVX2, from the accumulator words to the
// words of D, for R rows of A that share B: the same products, scale and cuts as foldRow8Sse2, the
// rows' steps interleaved so that the vector unit works on several at once. Where both operands
// come as f32 too (av32, bv32 not null) and the group's exponents allow, the group is folded in f32
// and int32 (foldGroupF32); otherwise in double, four columns per vector. The cut toward zero of each scaled
// term (an integer below 2^27 in magnitude) is a rounding toward zero in double: where the term is
// a negative fraction it gives -0 rather than +0, which changes no sum of which any term is not
// zero, and a zero sum writes the word 0 either way. truncateToF32 of each column's exact sum (an
// integer below 2^34 in double) is the processor's conversion of the scaled sum to f32, under a
// TruncatingConversions the caller holds. A group of Count products (0: of `count`) is folded with
// its steps unrolled.
template <int R, int Count = 0>
[[gnu::target("avx2"), gnu::always_inline, gnu::no_sanitize("address", "undefined")]] static inline void foldGroupAvx2(int p, int floor_exponent, __m256i (&words)[R],
                                                                     const double* const (&av)[R],
                                                                     const float* const (&av32)[R],
                                                                     const int32_t* const (&ae)[R], const double* bv,
                                                                     const float* bv32, const int32_t* be, int count) {
  if constexpr (Count != 0) count = Count;
  const __m256i zero = _mm256_setzero_si256();
  __m256i m[R];
  for (int r = 0; r < R; ++r) {
    const __m256i biased = _mm256_and_si256(_mm256_srli_epi32(words[r], 23), _mm256_set1_epi32(0xFF));
    m[r] = _mm256_blendv_epi8(_mm256_set1_epi32(-126), _mm256_sub_epi32(biased, _mm256_set1_epi32(127)),
                              _mm256_cmpgt_epi32(biased, zero));
    m[r] = _mm256_blendv_epi8(m[r], _mm256_set1_epi32(floor_exponent),
                              _mm256_cmpeq_epi32(_mm256_and_si256(words[r], _mm256_set1_epi32(0x7FFFFFFF)), zero));
  }
  for (int i = 0; i < count; ++i) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(be + i * 8));
    for (int r = 0; r < R; ++r) m[r] = _mm256_max_epi32(m[r], _mm256_add_epi32(_mm256_set1_epi32(ae[r][i]), e));
  }
  if (bv32 != nullptr && inF32Range<R>(p, m) && foldGroupF32<R, Count>(p, words, m, av32, bv32, count)) return;
  __m256d sum[R][2];
  {
    // 2^(p - m) for each column: the biased exponent p - m + 1023 (between 700 and 1300) in the
    // exponent field.
    __m256d scale[R][2];
    constexpr int kTrunc = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    for (int r = 0; r < R; ++r) {
      const __m256i scale_exponent = _mm256_sub_epi32(_mm256_set1_epi32(p + 1023), m[r]);
      scale[r][0] =
          _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(scale_exponent)), 52));
      scale[r][1] = _mm256_castsi256_pd(
          _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(scale_exponent, 1)), 52));
      const __m256 acc_ps = _mm256_castsi256_ps(words[r]);
      sum[r][0] = _mm256_round_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(acc_ps)), scale[r][0]), kTrunc);
      sum[r][1] = _mm256_round_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(acc_ps, 1)), scale[r][1]), kTrunc);
    }
    // From the f32 values where the operands come with them (then without doubles), else from the
    // doubles.
    for (int i = 0; i < count; ++i) {
      __m256d y[2];
      if (bv32 != nullptr) {
        const __m256 f = _mm256_loadu_ps(bv32 + i * 8);
        y[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(f));
        y[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1));
      } else {
        y[0] = _mm256_loadu_pd(bv + i * 8);
        y[1] = _mm256_loadu_pd(bv + i * 8 + 4);
      }
      for (int r = 0; r < R; ++r) {
        const __m256d x = bv32 != nullptr ? _mm256_set1_pd(av32[r][i]) : _mm256_broadcast_sd(av[r] + i);
        for (int q = 0; q < 2; ++q) {
          const __m256d product = _mm256_mul_pd(_mm256_mul_pd(x, y[q]), scale[r][q]);
          sum[r][q] = _mm256_add_pd(sum[r][q], _mm256_round_pd(product, kTrunc));
        }
      }
    }
  }
  // Each column's word: its exact sum times 2^(m - p) (exact in double), converted to f32 cut toward
  // zero (under TruncatingConversions) — the normal and the subnormal range alike; beyond the f32
  // range the infinity of its sign, and a zero sum the word 0.
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  const __m256d limit = _mm256_set1_pd(0x1p128);
  for (int r = 0; r < R; ++r) {
    const __m256i out_exponent = _mm256_add_epi32(m[r], _mm256_set1_epi32(1023 - p));
    const __m256d v0 = _mm256_mul_pd(sum[r][0], _mm256_castsi256_pd(_mm256_slli_epi64(
                                                    _mm256_cvtepi32_epi64(_mm256_castsi256_si128(out_exponent)), 52)));
    const __m256d v1 = _mm256_mul_pd(sum[r][1], _mm256_castsi256_pd(_mm256_slli_epi64(
                                                    _mm256_cvtepi32_epi64(_mm256_extracti128_si256(out_exponent, 1)), 52)));
    __m256i d = _mm256_castps_si256(_mm256_set_m128(_mm256_cvtpd_ps(v1), _mm256_cvtpd_ps(v0)));
    const __m256d over0 = _mm256_cmp_pd(_mm256_and_pd(v0, abs_mask), limit, _CMP_GE_OQ);
    const __m256d over1 = _mm256_cmp_pd(_mm256_and_pd(v1, abs_mask), limit, _CMP_GE_OQ);
    const __m256i over = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(over0), _mm256_castpd_ps(over1), _MM_SHUFFLE(2, 0, 2, 0))),
        _MM_SHUFFLE(3, 1, 2, 0));
    d = _mm256_blendv_epi8(
        d, _mm256_or_si256(_mm256_and_si256(d, _mm256_set1_epi32(INT32_MIN)), _mm256_set1_epi32(0x7F800000)), over);
    words[r] = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x7FFFFFFF)), zero), d);
  }
}

// The processor's conversions round toward zero, with subnormals kept, while it lives; the mode
// it had comes back at its end. Every other step of the vector fold is exact or names its rounding.
class TruncatingConversions {
 public:
  TruncatingConversions() : m_saved(_mm_getcsr()) {
    constexpr unsigned kDenormalsAreZero = 0x0040;
    _mm_setcsr((m_saved & ~(_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | kDenormalsAreZero)) | _MM_ROUND_TOWARD_ZERO);
  }
  ~TruncatingConversions() { _mm_setcsr(m_saved); }
  TruncatingConversions(const TruncatingConversions&) = delete;
  TruncatingConversions& operator=(const TruncatingConversions&) = delete;

 private:
  unsigned m_saved;
};

// One row's finite group; av32 and bv32 as foldGroupAvx2 takes them (null: in double).
__attribute__((target("avx2"), no_sanitize("address", "undefined"))) static void foldRow8Avx2(const SimMmaModel& model, uint32_t* words, const double* av,
                                                         const float* av32, const int32_t* ae, const double* bv,
                                                         const float* bv32, const int32_t* be, int count) {
  __m256i w[1] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words))};
  const double* const a_values[1] = {av};
  const float* const a_values32[1] = {av32};
  const int32_t* const a_exponents[1] = {ae};
  foldGroupAvx2<1>(model.alignment_bits, model.floor_exponent, w, a_values, a_values32, a_exponents, bv, bv32, be,
                   count);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), w[0]);
}

// `x` where it has its doubles, else `x` with doubles made from its f32 values (exactly) in
// `scratch`, for its first `count` elements. Unchecked in the sanitized build, as the tile fold that
// calls it is: its result is written into that fold's unchecked frame, whose shadow the sanitizer
// does not keep, and a checked write there was reported as a bad access to the fiber's stack.
[[gnu::no_sanitize("address", "undefined")]] static SimMmaOperands withDoubles(const SimMmaOperands& x, int count, std::vector<double>& scratch) {
  if (x.value != nullptr) return x;
  scratch.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) scratch[static_cast<size_t>(i)] = x.value32[i];
  SimMmaOperands with = x;
  with.value = scratch.data();
  return with;
}

// One group of one row column by column (the row's accumulator holds an infinity or a NaN). Left out
// of the sanitized build's checks with the tile fold that calls it (a twentieth of a sanitized
// soak's time): it reads the row's group of A, count elements from g, and the group's k rows of B's
// eight columns, and writes the row's eight words.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] static void foldGroupByColumns(const SimMmaModel& model, uint32_t* words, const SimMmaOperands& a,
                                          const SimMmaOperands& b, int g, int count) {
  constexpr int kCols = 8;
  for (int j = 0; j < kCols; ++j) {
    const Run ar{a.value + g, a.exponent + g, a.special + g, 1};
    const Run br{b.value + g * kCols + j, b.exponent + g * kCols + j, b.special + g * kCols + j, kCols};
    words[j] = foldGroup(model, words[j], ar, br, count);
  }
}

// The word an infinite or NaN accumulator leaves after a group of finite products: the infinity,
// or the canonical NaN.
[[gnu::target("avx2"), gnu::always_inline]] static inline __m256i kept(__m256i word) {
  const __m256i nan =
      _mm256_cmpgt_epi32(_mm256_and_si256(word, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
  return _mm256_blendv_epi8(word, _mm256_set1_epi32(0x7FFFFFFF), nan);
}

// The rows of simMmaFoldRows8 R at a time. A row's group with an infinity or a NaN among its
// operands of A or the group's of B is folded column by column, as simMmaFoldRow8 folds it. A
// column whose accumulator is an infinity or a NaN (an infinite C, or a sum that overflowed) keeps
// it, a NaN becoming the canonical one, when the group's operands are finite: the finite products
// do not change it.
template <int R>
[[gnu::target("avx2"), gnu::always_inline, gnu::no_sanitize("address", "undefined")]] static inline void foldRowsAvx2(const SimMmaModel& model, const uint32_t (*acc)[8],
                                                                    const SimMmaOperands& a, const SimMmaOperands& b,
                                                                    int row, int k, int group, bool operands_special,
                                                                    uint32_t (*d)[8]) {
  constexpr int kCols = 8;
  const __m256i exponent_field = _mm256_set1_epi32(0x7F800000);
  const bool in_f32 = a.value32 != nullptr && b.value32 != nullptr;
  __m256i w[R];
  for (int r = 0; r < R; ++r) w[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc[row + r]));
  for (int g = 0; g < k; g += group) {
    const int count = group < k - g ? group : k - g;
    uint8_t b_special = 0;
    for (int i = 0; operands_special && i < count * kCols; ++i) b_special |= b.special[g * kCols + i];
    int special_rows = 0;  // rows with an infinity or a NaN among the group's operands
    // The rows' top-exponent words are tested once for the group, so that no flag is carried from
    // row to row.
    __m256i top[R];
    __m256i any_top = _mm256_setzero_si256();
    for (int r = 0; r < R; ++r) {
      top[r] = _mm256_cmpeq_epi32(_mm256_and_si256(w[r], exponent_field), exponent_field);
      any_top = _mm256_or_si256(any_top, top[r]);
    }
    const bool special_words = !_mm256_testz_si256(any_top, any_top);
    for (int r = 0; operands_special && r < R; ++r) {
      uint8_t a_special = b_special;
      for (int i = 0; i < count; ++i) a_special |= a.special[(row + r) * k + g + i];
      special_rows |= (a_special != 0) << r;
    }
    if (special_rows == 0) {
      const double* av[R];
      const float* av32[R];
      const int32_t* ae[R];
      __m256i old[R];
      for (int r = 0; r < R; ++r) {
        av[r] = in_f32 ? nullptr : a.value + (row + r) * k + g;
        av32[r] = in_f32 ? a.value32 + (row + r) * k + g : nullptr;
        ae[r] = a.exponent + (row + r) * k + g;
        old[r] = w[r];
      }
      // The groups of the instructions' usual lengths are folded unrolled.
      const double* bv = in_f32 ? nullptr : b.value + g * kCols;
      const float* bv32 = in_f32 ? b.value32 + g * kCols : nullptr;
      const int32_t* be = b.exponent + g * kCols;
      const int p = model.alignment_bits, floor_exponent = model.floor_exponent;
      if (count == 8)
        foldGroupAvx2<R, 8>(p, floor_exponent, w, av, av32, ae, bv, bv32, be, count);
      else if (count == 16)
        foldGroupAvx2<R, 16>(p, floor_exponent, w, av, av32, ae, bv, bv32, be, count);
      else
        foldGroupAvx2<R>(p, floor_exponent, w, av, av32, ae, bv, bv32, be, count);
      for (int r = 0; special_words && r < R; ++r) w[r] = _mm256_blendv_epi8(w[r], kept(old[r]), top[r]);
      continue;
    }
    for (int r = 0; r < R; ++r) {
      alignas(32) uint32_t words[kCols];
      _mm256_store_si256(reinterpret_cast<__m256i*>(words), w[r]);
      const SimMmaOperands a_row{a.value + (row + r) * k, a.exponent + (row + r) * k, a.special + (row + r) * k};
      if (special_rows >> r & 1) {
        foldGroupByColumns(model, words, a_row, b, g, count);
        w[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
      } else {
        foldRow8Avx2(model, words, a_row.value + g, in_f32 ? a.value32 + (row + r) * k + g : nullptr,
                     a_row.exponent + g, b.value + g * kCols, in_f32 ? b.value32 + g * kCols : nullptr,
                     b.exponent + g * kCols, count);
        w[r] = _mm256_blendv_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(words)), kept(w[r]), top[r]);
      }
    }
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d[row + r]), w[r]);
}

// The vector fold (this function and the group and row folds it inlines) is left out of the
// sanitized build's checks: it was two fifths of the simulated card's time in the soak's exact check
// there; it is compiled there at the release build's -O3 as well (XK_FOLD_LEVEL). It reads A's
// rows x k and B's k x 8 decoded operands and C's rows, each loop bounded by rows, k or the group's
// count, and writes D's rows; SimMmaModel.TheTileFoldReadsOnlyItsOperands holds every access
// inside those arrays, with the memory after each one unmapped, in both builds.
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined") XK_FOLD_LEVEL]] static void foldTileAvx2(const SimMmaModel& model, const uint32_t (*acc)[8],
                                                 const SimMmaOperands& a, const SimMmaOperands& b, int rows, int k,
                                                 int group, uint32_t (*d)[8]) {
  // Whether an infinity or a NaN is anywhere among the operands; most instructions have none.
  __m256i marks = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= rows * k; i += 32)
    marks = _mm256_or_si256(marks, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.special + i)));
  uint8_t special = 0;
  for (; i < rows * k; ++i) special |= a.special[i];
  for (i = 0; i + 32 <= k * 8; i += 32)
    marks = _mm256_or_si256(marks, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.special + i)));
  for (; i < k * 8; ++i) special |= b.special[i];
  const bool operands_special =
      special != 0 || !_mm256_testz_si256(marks, marks);
  // The groups with an infinity or a NaN are folded from doubles.
  thread_local std::vector<double> a_doubles, b_doubles;
  const SimMmaOperands fa = operands_special ? withDoubles(a, rows * k, a_doubles) : a;
  const SimMmaOperands fb = operands_special ? withDoubles(b, k * 8, b_doubles) : b;
  const TruncatingConversions truncating;
  int row = 0;
  for (; row + 4 <= rows; row += 4) foldRowsAvx2<4>(model, acc, fa, fb, row, k, group, operands_special, d);
  for (; row + 2 <= rows; row += 2) foldRowsAvx2<2>(model, acc, fa, fb, row, k, group, operands_special, d);
  if (row < rows) foldRowsAvx2<1>(model, acc, fa, fb, row, k, group, operands_special, d);
}

// The eight columns go side by side through each group, so that the host's vector unit takes
// several at once; a group with a special word anywhere in the row is folded column by column.
void simMmaFoldRow8(const SimMmaModel& model, const uint32_t (&acc)[8], const SimMmaOperands& a,
                    const SimMmaOperands& b, int k, int group, uint32_t (&d)[8]) {
  constexpr int kCols = 8;
  if (a.value == nullptr || b.value == nullptr) {
    thread_local std::vector<double> a_doubles, b_doubles;
    return simMmaFoldRow8(model, acc, withDoubles(a, k, a_doubles), withDoubles(b, k * kCols, b_doubles), k, group, d);
  }
  const int p = model.alignment_bits;
  uint32_t words[kCols];
  for (int j = 0; j < kCols; ++j) words[j] = acc[j];
  for (int g = 0; g < k; g += group) {
    const int count = std::min(group, k - g);
    const double* av = a.value + g;
    const int32_t* ae = a.exponent + g;
    const double* bv = b.value + g * kCols;
    const int32_t* be = b.exponent + g * kCols;
    uint8_t special = 0;
    for (int i = 0; i < count; ++i) special |= a.special[g + i];
    for (int i = 0; i < count * kCols; ++i) special |= b.special[g * kCols + i];
    for (int j = 0; j < kCols; ++j) special |= specialWord(words[j]);
    if (special) {
      for (int j = 0; j < kCols; ++j) {
        const Run ar{av, ae, a.special + g, 1};
        const Run br{bv + j, be + j, b.special + g * kCols + j, kCols};
        words[j] = foldGroup(model, words[j], ar, br, count);
      }
      continue;
    }
    if (hostHasAvx2Fma()) {
      const TruncatingConversions truncating;
      const bool in_f32 = a.value32 != nullptr && b.value32 != nullptr;
      foldRow8Avx2(model, words, av, in_f32 ? a.value32 + g : nullptr, ae, bv, in_f32 ? b.value32 + g * kCols : nullptr,
                   be, count);
      continue;
    }
    int32_t m[kCols];
    for (int j = 0; j < kCols; ++j) m[j] = accExponent(model, words[j]);
    double total[kCols];
#if defined(__SSE2__)
    foldRow8Sse2(p, words, av, ae, bv, be, count, m, total);
#else
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < kCols; ++j) m[j] = std::max(m[j], ae[i] + be[i * kCols + j]);
    }
    double scale[kCols];
    for (int j = 0; j < kCols; ++j) {
      scale[j] = pow2(p - m[j]);
      total[j] = static_cast<int32_t>(static_cast<double>(std::bit_cast<float>(words[j])) * scale[j]);
    }
    for (int i = 0; i < count; ++i) {
      const double x = av[i];
      for (int j = 0; j < kCols; ++j) total[j] += static_cast<int32_t>(x * bv[i * kCols + j] * scale[j]);
    }
#endif
    for (int j = 0; j < kCols; ++j) words[j] = truncateToF32(static_cast<int64_t>(total[j]), m[j], p);
  }
  for (int j = 0; j < kCols; ++j) d[j] = words[j];
}

// On a processor with AVX2 the rows go through the vector unit two at a time; otherwise each row
// is folded alone.
void simMmaFoldRows8(const SimMmaModel& model, const uint32_t (*acc)[8], const SimMmaOperands& a,
                     const SimMmaOperands& b, int rows, int k, int group, uint32_t (*d)[8]) {
  if (hostHasAvx2Fma()) return foldTileAvx2(model, acc, a, b, rows, k, group, d);
  thread_local std::vector<double> a_doubles, b_doubles;
  const SimMmaOperands fa = withDoubles(a, rows * k, a_doubles), fb = withDoubles(b, k * 8, b_doubles);
  for (int row = 0; row < rows; ++row) {
    const SimMmaOperands a_row{fa.value + row * k, fa.exponent + row * k, fa.special + row * k};
    simMmaFoldRow8(model, acc[row], a_row, fb, k, group, d[row]);
  }
}

uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& format, uint32_t acc, const uint32_t* a,
                   const uint32_t* b, int k) {
  return simMmaDot(model, format, format, acc, a, b, k);
}

uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& a_format, const SimFloatFormat& b_format,
                   uint32_t acc, const uint32_t* a, const uint32_t* b, int k) {
  const int group = simMmaGroup(model, a_format);
  double av[kMaxGroup], bv[kMaxGroup];
  int32_t ae[kMaxGroup], be[kMaxGroup];
  uint8_t as[kMaxGroup], bs[kMaxGroup];
  for (int g = 0; g < k; g += group) {
    const int count = std::min(group, k - g);
    simMmaDecode(a_format, a + g, count, SimMmaOperands{av, ae, as});
    simMmaDecode(b_format, b + g, count, SimMmaOperands{bv, be, bs});
    acc = foldGroup(model, acc, Run{av, ae, as, 1}, Run{bv, be, bs, 1}, count);
  }
  return acc;
}

}  // namespace xk
