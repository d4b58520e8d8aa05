// Float to the narrow operand formats of the matrix instructions, written in integer arithmetic so
// that the card's conversion kernels and the host compute the same bits.
// All round to nearest, ties to even. A NaN stays a quiet NaN of the same sign; FP16 and BF16 keep
// infinities and overflow to them; the FP8 formats saturate to their largest finite value (as the
// card's satfinite conversions do), with E4M3's NaN 0x7F.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

// Keeps `kept` when the dropped `rest` is below half of one unit (`half`), rounds up above it and to
// even on a tie.
XK_HD inline uint32_t roundNearestEven(uint32_t kept, uint32_t rest, uint32_t half) {
  return (rest > half || (rest == half && (kept & 1u))) ? kept + 1u : kept;
}

XK_HD inline uint16_t floatToHalfBits(float x) {
  const uint32_t bits = floatBits(x);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x1FFu));
  if (magnitude > 0x477FFFFFu) return static_cast<uint16_t>(sign | 0x7C00u);
  const uint32_t exponent = magnitude >> 23;
  if (exponent < 102) return sign;
  if (exponent <= 112) {  // a subnormal half
    const uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126 - exponent;
    return static_cast<uint16_t>(
        sign | roundNearestEven(significand >> shift, significand & ((1u << shift) - 1u), 1u << (shift - 1)));
  }
  // A carry out of the fraction moves to the next exponent, or to the infinity: both are right.
  return static_cast<uint16_t>(
      sign | roundNearestEven((exponent - 112) << 10 | (magnitude & 0x7FFFFFu) >> 13, magnitude & 0x1FFFu, 0x1000u));
}

XK_HD inline uint16_t floatToBf16Bits(float x) {
  const uint32_t bits = floatBits(x);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x0040u);
  return static_cast<uint16_t>(roundNearestEven(bits >> 16, bits & 0xFFFFu, 0x8000u));
}

// TF32 keeps the float's sign and exponent and the top 10 fraction bits; held in a float.
XK_HD inline float floatToTf32(float x) {
  const uint32_t bits = floatBits(x);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return bitsFloat(bits | 0x00400000u);
  if ((bits & 0x7F800000u) == 0x7F800000u) return x;
  const uint32_t rounded = roundNearestEven(bits >> 13, bits & 0x1FFFu, 0x1000u) << 13;
  // Rounding past the largest finite value saturates, as the card's conversion does.
  if ((rounded & 0x7F800000u) == 0x7F800000u) return bitsFloat((bits & 0x80000000u) | 0x7F7FE000u);
  return bitsFloat(rounded);
}

// E4M3: bias 7, no infinities, largest 448 (0x7E), NaN 0x7F. E5M2: bias 15, largest 57344 (0x7B),
// NaN 0x7E.
template <bool E5M2>
XK_HD inline uint8_t floatToFp8Bits(float x) {
  constexpr int kFractionBits = E5M2 ? 2 : 3;
  constexpr int kBias = E5M2 ? 15 : 7;
  constexpr uint32_t kMaxFinite = E5M2 ? 0x7Bu : 0x7Eu;
  constexpr uint32_t kNaN = E5M2 ? 0x7Eu : 0x7Fu;
  const uint32_t bits = floatBits(x);
  const uint32_t sign = (bits >> 24) & 0x80u;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<uint8_t>(sign | kNaN);
  if (magnitude == 0x7F800000u) return static_cast<uint8_t>(sign | kMaxFinite);
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  const int min_normal = 1 - kBias;
  uint32_t code;
  if (exponent >= min_normal) {
    const uint32_t shift = 23 - kFractionBits;
    const uint32_t kept =
        static_cast<uint32_t>(exponent + kBias) << kFractionBits | (magnitude & 0x7FFFFFu) >> shift;
    code = roundNearestEven(kept, magnitude & ((1u << shift) - 1u), 1u << (shift - 1));
  } else {
    // Subnormal: units of 2^(min_normal - kFractionBits).
    const int shift = 23 - kFractionBits + (min_normal - exponent);
    if (shift > 31) return static_cast<uint8_t>(sign);
    const uint32_t significand = (magnitude & 0x7FFFFFu) | (exponent == -127 ? 0u : 0x800000u);
    code = roundNearestEven(significand >> shift, significand & ((1u << shift) - 1u), 1u << (shift - 1));
  }
  if (code > kMaxFinite) code = kMaxFinite;
  return static_cast<uint8_t>(sign | code);
}

}  // namespace xk
