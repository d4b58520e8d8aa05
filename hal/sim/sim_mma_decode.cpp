// The decode of the simulated tensor unit's operands (sim_mma_model.h): element words to the
// fields the fold reads, eight at a time in the vector unit where the processor has AVX2 and F16C.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <immintrin.h>

#include "core/host_vector_isa.h"
#include "hal/sim/sim_mma_model.h"

// The unchecked vector pass of the decode is optimised as in the release build also in the sanitized
// one, whose -O1 took half again the release build's time there.
#if defined(__SANITIZE_ADDRESS__)
#define XK_DECODE_LEVEL , gnu::optimize("O3")
#else
#define XK_DECODE_LEVEL
#endif

namespace xk {
namespace {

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

// Whether the processor converts half-precision words in the vector unit (every processor with
// AVX2 does; asked once).
bool hostHasF16c() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c");
  }();
  return has;
}

// Eight finite values that an f32 holds exactly, stored as f32 and as double where asked, none special.
[[gnu::target("avx2"), gnu::always_inline]] inline void storeEightAvx2(__m256 f, double* value, float* value32, uint8_t* special) {
  if (value32 != nullptr) _mm256_storeu_ps(value32, f);
  if (value != nullptr) {
    _mm256_storeu_pd(value, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
    _mm256_storeu_pd(value + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(special), _mm_setzero_si128());
}

// The first pass of decodeRun (below) eight elements at a time in the vector unit, for a processor
// with AVX2, zeros and subnormals included: the same doubles and exponents as decodeRare gives
// them. `count` is a multiple of eight, at most 512; answers which runs of eight hold a word of the
// top exponent, which decodeRare decodes again (bit b: elements 8b to 8b + 7).
//
// A finite number's double is the same whichever way it is formed: where the format is the top of
// an f32 (bf16, tf32) the vector unit widens that f32 (a subnormal f32 widens exactly), an f16 it
// widens with the processor's half-precision conversion (exact for every finite f16, a subnormal
// included), otherwise it is put together from the fields, a subnormal's as its fraction times the
// weight of its last bit. The processor has F16C beside AVX2 (hostHasF16c).
template <int E, int F, int Off>
[[gnu::target("avx2,f16c"), gnu::no_sanitize("address", "undefined") XK_DECODE_LEVEL]] uint64_t decodeNormalsAvx2(const uint32_t* __restrict in, int count, double* __restrict value,
                                                  float* __restrict value32, int32_t* __restrict exponent,
                                                  uint8_t* __restrict special) {
  constexpr uint32_t kFracMask = (1u << F) - 1, kExpMax = (1u << E) - 1, kMagMask = (1u << (E + F)) - 1;
  constexpr int kBias = (1 << (E - 1)) - 1;
  constexpr uint64_t kRebias = static_cast<uint64_t>(1023 - kBias) << 52;
  const __m256i exp_max = _mm256_set1_epi32(static_cast<int>(kExpMax));
  const __m256i bias = _mm256_set1_epi32(kBias);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mag_mask = _mm256_set1_epi64x(kMagMask);
  const __m256i rebias = _mm256_set1_epi64x(static_cast<long long>(kRebias));
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i frac_mask = _mm256_set1_epi32(static_cast<int>(kFracMask));
  const __m256i subnormal_exponent = _mm256_set1_epi32(1 - kBias);
  const __m256i no_exponent = _mm256_set1_epi32(kSimMmaNoExponent);
  const __m256d last_bit = _mm256_set1_pd(std::ldexp(1.0, 1 - kBias - F));
  uint64_t rare = 0;
  for (int i = 0; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), Off);
    const __m256i x = _mm256_and_si256(_mm256_srli_epi32(v, F), exp_max);
    const __m256i fraction = _mm256_and_si256(v, frac_mask);
    const __m256i low = _mm256_cmpeq_epi32(x, zero);  // a zero or a subnormal
    const bool any_low = _mm256_movemask_epi8(low) != 0;
    __m256i e = _mm256_sub_epi32(x, bias);
    if (any_low) {
      const __m256i low_exponent =
          _mm256_blendv_epi8(subnormal_exponent, no_exponent, _mm256_cmpeq_epi32(fraction, zero));
      e = _mm256_blendv_epi8(e, low_exponent, low);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(exponent + i), e);
    rare |= uint64_t{_mm256_movemask_epi8(_mm256_cmpeq_epi32(x, exp_max)) != 0} << (i / 8);
    if constexpr (E == 8) {
      const __m256 f = _mm256_castsi256_ps(_mm256_slli_epi32(v, 23 - F));
      storeEightAvx2(f, value == nullptr ? nullptr : value + i, value32 == nullptr ? nullptr : value32 + i, special + i);
      continue;
    }
    if constexpr (E == 5 && F == 10) {
      // The low halves of the eight words side by side, widened to f32 and then to double.
      const __m256i halves = _mm256_shuffle_epi8(
          v, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13, -1,
                              -1, -1, -1, -1, -1, -1, -1));
      const __m256 f = _mm256_cvtph_ps(_mm256_castsi256_si128(_mm256_permute4x64_epi64(halves, _MM_SHUFFLE(3, 1, 2, 0))));
      storeEightAvx2(f, value == nullptr ? nullptr : value + i, value32 == nullptr ? nullptr : value32 + i, special + i);
      continue;
    }
    for (int half = 0; half < 2; ++half) {
      const __m256i w = _mm256_cvtepu32_epi64(half ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
      const __m256i sign = _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(w, E + F), one), 63);
      const __m256i bits =
          _mm256_or_si256(sign, _mm256_add_epi64(_mm256_slli_epi64(_mm256_and_si256(w, mag_mask), 52 - F), rebias));
      __m256d d = _mm256_castsi256_pd(bits);
      const __m256i low_lanes =
          _mm256_cvtepi32_epi64(half ? _mm256_extracti128_si256(low, 1) : _mm256_castsi256_si128(low));
      if (any_low && !_mm256_testz_si256(low_lanes, low_lanes)) {
        const __m128i f = half ? _mm256_extracti128_si256(fraction, 1) : _mm256_castsi256_si128(fraction);
        const __m256d small = _mm256_or_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(f), last_bit), _mm256_castsi256_pd(sign));
        d = _mm256_blendv_pd(d, small, _mm256_castsi256_pd(low_lanes));
      }
      if (value != nullptr) _mm256_storeu_pd(value + i + 4 * half, d);
      if (value32 != nullptr) _mm_storeu_ps(value32 + i + 4 * half, _mm256_cvtpd_ps(d));  // exact
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(special + i), _mm_setzero_si128());
  }
  return rare;
}

// The rare words among elements begin .. end - 1 of a run read as normal numbers: zeros,
// subnormals, infinities and NaNs (and, for e4m3, the other words of the top exponent) decoded one
// by one.
template <int E, int F, int Off, bool FiniteOnly>
void decodeRare(const uint32_t* words, int begin, int end, const SimMmaOperands& out) {
  constexpr uint32_t kFracMask = (1u << F) - 1, kExpMax = (1u << E) - 1;
  constexpr int kBias = (1 << (E - 1)) - 1;
  for (int i = begin; i < end; ++i) {
    const uint32_t v = words[i] >> Off;
    const uint32_t fraction = v & kFracMask, x = (v >> F) & kExpMax;
    if (x != 0 && x != kExpMax) continue;
    const bool negative = (v >> (E + F)) & 1;
    const bool special = FiniteOnly ? (x == kExpMax && fraction == kFracMask) : x == kExpMax;
    if (!special && x != 0) continue;  // an e4m3 normal number of the top exponent
    double value = 0.0;
    int32_t e = kSimMmaNoExponent;
    if (special) {
      value = FiniteOnly || fraction != 0 ? std::numeric_limits<double>::quiet_NaN()
                                          : std::numeric_limits<double>::infinity();
    } else if (fraction != 0) {
      e = 1 - kBias;
      value = static_cast<double>(fraction) * std::ldexp(1.0, 1 - kBias - F);
    }
    if (negative) value = -value;
    if (out.value != nullptr) out.value[i] = value;
    if (out.value32 != nullptr) out.value32[i] = static_cast<float>(value);  // a zero, an infinity, a NaN or exact
    out.exponent[i] = e;
    out.special[i] = special;
  }
}

// simMmaDecode for one format known at compile time. Every element is first read as a normal
// number, its double put together from its fields; the rare words are then decoded again one by
// one (in the vector form, which decodes zeros and subnormals itself: only the runs of eight that
// hold a word of the top exponent).
template <int E, int F, int Off, bool FiniteOnly>
[[gnu::no_sanitize("address", "undefined")]] void decodeRun(const uint32_t* words, int count, const SimMmaOperands& out) {
  constexpr uint32_t kExpMax = (1u << E) - 1, kMagMask = (1u << (E + F)) - 1;
  constexpr int kBias = (1 << (E - 1)) - 1;
  constexpr uint64_t kRebias = static_cast<uint64_t>(1023 - kBias) << 52;
  constexpr uint32_t kRebias32 = static_cast<uint32_t>(127 - kBias) << 23;
  constexpr int kVectorRun = 512;  // elements of one call of the vector pass
  // Through restricted pointers: the stores do not reach the words or one another, so the loop
  // runs in the vector unit.
  double* __restrict value = out.value;
  float* __restrict value32 = out.value32;
  int32_t* __restrict exponent = out.exponent;
  uint8_t* __restrict special = out.special;
  const uint32_t* __restrict in = words;
  int i = 0;
  if (hostHasAvx2Fma() && hostHasF16c()) {
    while (count - i >= 8) {
      const int run = std::min((count - i) / 8 * 8, kVectorRun);
      for (uint64_t rare = decodeNormalsAvx2<E, F, Off>(in + i, run, value ? value + i : nullptr,
                                                        value32 ? value32 + i : nullptr,
                                                        exponent + i, special + i);
           rare != 0;
           rare &= rare - 1) {
        const int block = i + 8 * std::countr_zero(rare);
        decodeRare<E, F, Off, FiniteOnly>(words, block, block + 8, out);
      }
      i += run;
    }
  }
  const int rest = i;
  bool rare = false;
  for (; i < count; ++i) {
    const uint32_t v = in[i] >> Off;
    const uint32_t x = (v >> F) & kExpMax;
    const uint64_t sign = static_cast<uint64_t>((v >> (E + F)) & 1) << 63;
    if (value != nullptr)
      value[i] = std::bit_cast<double>(sign | ((static_cast<uint64_t>(v & kMagMask) << (52 - F)) + kRebias));
    if (value32 != nullptr) {
      value32[i] = std::bit_cast<float>(static_cast<uint32_t>(sign >> 32) |
                                        ((static_cast<uint32_t>(v & kMagMask) << (23 - F)) + kRebias32));
    }
    exponent[i] = static_cast<int32_t>(x) - kBias;
    special[i] = 0;
    rare |= x == 0 || x == kExpMax;
  }
  if (rare) decodeRare<E, F, Off, FiniteOnly>(words, rest, count, out);
}

// Whether two formats read an element alike (their element sizes aside).
bool sameFields(const SimFloatFormat& x, const SimFloatFormat& y) {
  return x.exponent_bits == y.exponent_bits && x.fraction_bits == y.fraction_bits && x.bit_offset == y.bit_offset &&
         x.finite_only == y.finite_only;
}

}  // namespace

void simMmaDecode(const SimFloatFormat& format, const uint32_t* words, int count, const SimMmaOperands& out) {
  if (sameFields(format, kSimF16)) return decodeRun<5, 10, 0, false>(words, count, out);
  if (sameFields(format, kSimBf16)) return decodeRun<8, 7, 0, false>(words, count, out);
  if (sameFields(format, kSimTf32)) return decodeRun<8, 10, 13, false>(words, count, out);
  if (sameFields(format, kSimE4m3)) return decodeRun<4, 3, 0, true>(words, count, out);
  if (sameFields(format, kSimE5m2)) return decodeRun<5, 2, 0, false>(words, count, out);
  for (int i = 0; i < count; ++i) {
    const Decoded d = decode(format, words[i]);
    double v = 0.0;
    int32_t e = kSimMmaNoExponent;
    if (d.kind == 2) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else if (d.kind == 1) {
      v = std::numeric_limits<double>::infinity();
    } else if (d.significand != 0) {
      v = static_cast<double>(d.significand) * std::ldexp(1.0, d.exponent - format.fraction_bits);
      e = d.exponent;
    }
    if (d.negative) v = -v;
    if (out.value != nullptr) out.value[i] = v;
    if (out.value32 != nullptr) out.value32[i] = static_cast<float>(v);
    out.exponent[i] = e;
    out.special[i] = d.kind != 0;
  }
}

}  // namespace xk
