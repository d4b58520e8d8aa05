// How the simulated tensor unit adds floating-point products into an f32 accumulator. The
// order and precision of that sum are not documented; each card class is described by a model:
// a group of products (a fixed number of operand bytes) is added at once with the accumulator,
// every term aligned to the largest exponent of the group, cut toward zero at a fixed number of
// bits below it, summed exactly and the sum truncated to f32. Groups are folded in increasing k.
// The models are this program's reading of the card classes and are not confirmed on a card.
#pragma once

#include <cstdint>

namespace xk {

struct SimMmaModel {
  const char* name;
  int alignment_bits;   // bits kept below the alignment exponent
  int group_bytes;      // operand bytes added at once (products per group = group_bytes / element bytes)
  int floor_exponent;   // the alignment exponent when the accumulator and every product are zero
};

// "ampere_ada" or "hopper_blackwell"; null for any other name.
const SimMmaModel* simMmaModel(const char* name);
// The model of a card of compute capability cc (major·10 + minor): hopper_blackwell from 9.0,
// ampere_ada below.
const SimMmaModel& simMmaModelForCc(int cc);

// An operand format: the element's word is shifted right by bit_offset, then read as sign,
// exponent and fraction. `finite_only` formats (e4m3) have no infinities and one NaN pattern per
// sign (all exponent and fraction bits set).
struct SimFloatFormat {
  int exponent_bits;
  int fraction_bits;
  int element_bytes;
  int bit_offset;
  bool finite_only;
};
inline constexpr SimFloatFormat kSimF16{5, 10, 2, 0, false};
inline constexpr SimFloatFormat kSimBf16{8, 7, 2, 0, false};
inline constexpr SimFloatFormat kSimTf32{8, 10, 4, 13, false};  // an f32 word of which the low 13 bits are ignored
inline constexpr SimFloatFormat kSimE4m3{4, 3, 1, 0, true};
inline constexpr SimFloatFormat kSimE5m2{5, 2, 1, 0, false};

// Operand elements decoded for folding, one array per field: the exact value (±infinity and NaN
// included), the exponent of the hidden bit's place (kSimMmaNoExponent for a zero, an infinity or
// a NaN) and whether the element is an infinity or a NaN. `value32`, where not null, holds each
// value as an f32 as well (exact for every format above); the fold reads it when both operands
// have it. With value32, `value` may be null: the decode then writes no doubles, and the fold
// makes them from the f32 values where it needs them.
struct SimMmaOperands {
  double* value;
  int32_t* exponent;
  uint8_t* special;
  float* value32 = nullptr;
};
inline constexpr int32_t kSimMmaNoExponent = -(1 << 20);  // below any real pair's exponent sum
void simMmaDecode(const SimFloatFormat& format, const uint32_t* words, int count, const SimMmaOperands& out);

// Products the model adds at once in `format` (its A operand's).
int simMmaGroup(const SimMmaModel& model, const SimFloatFormat& format);

// One row of D of an instruction eight columns wide: d[j] is the f32 word for
// acc[j] + Σ a[i]·b[i][j], i < k, with `a` one row of A (k decoded elements) and `b` k rows of 8
// (row-major), folded `group` products at a time; each word equals simMmaDot's for the element
// words.
void simMmaFoldRow8(const SimMmaModel& model, const uint32_t (&acc)[8], const SimMmaOperands& a,
                    const SimMmaOperands& b, int k, int group, uint32_t (&d)[8]);

// Every row of D of an instruction eight columns wide at once: d[r] is simMmaFoldRow8's row for
// acc[r] and row r of `a` (rows x k decoded elements, row-major), every row with the same `b`.
// d may be acc.
void simMmaFoldRows8(const SimMmaModel& model, const uint32_t (*acc)[8], const SimMmaOperands& a,
                     const SimMmaOperands& b, int rows, int k, int group, uint32_t (*d)[8]);

// The f32 word the tensor unit writes for acc + Σ a[i]·b[i], i < k: the products are folded into
// the accumulator word `acc` one group at a time. a and b hold element words.
uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& format, uint32_t acc, const uint32_t* a,
                   const uint32_t* b, int k);
// The same with A and B in different formats (the mixed FP8 product: E5M2 A, E4M3 B).
uint32_t simMmaDot(const SimMmaModel& model, const SimFloatFormat& a_format, const SimFloatFormat& b_format,
                   uint32_t acc, const uint32_t* a, const uint32_t* b, int k);

}  // namespace xk
