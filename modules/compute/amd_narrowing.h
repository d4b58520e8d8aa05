// The host conversions that narrow float operands to the element types the AMD matrix
// instructions read: FP16, BF16 and FP8 E4M3 in the OCP encoding (gfx12 WMMA) or the FNUZ encoding
// (MFMA). All round to nearest, ties to even, and saturate to the largest finite value instead of
// making an infinity; a NaN becomes the format's one NaN whatever its sign. Unlike the NVIDIA
// conversions (narrowing.h), which follow the card's own conversion instructions, these fix
// exactly which values reach the card, so a known answer stays known.
#pragma once

#include <cstdint>

namespace xk::amd_mma {

// FP16: sign bit 15, exponent bits 14-10 (bias 15); largest finite 0x7BFF, NaN 0x7E00.
uint16_t floatToHalfBits(float x);
// BF16: the upper half of a binary32; largest finite 0x7F7F, NaN 0x7FC0.
uint16_t floatToBf16Bits(float x);
// FP8 E4M3. OCP (`fnuz` false): bias 7, largest 0x7E (448), NaN 0x7F/0xFF, negative zero 0x80.
// FNUZ (`fnuz` true): bias 8, largest 0x7F (240), NaN 0x80, no negative zero.
uint8_t floatToFp8E4m3(float x, bool fnuz);

}  // namespace xk::amd_mma
