// Inputs of the exact FP16 check: square matrices of half-precision words, each a pure function of
// (seed, family, n, input number), drawn from Philox4x64-10. The families are named C1, C2, C3, C4
// and C6 in every message (there is no C5):
//   C1  values evenly in [-1, 1), rounded to FP16 (no subnormals)
//   C2  values evenly in [0, 1) (nothing cancels)
//   C3  random normal values over the whole exponent range
//   C4  integers scaled by a power of two per row of A and per column of B, small enough that every
//       dot product is exact in FP32: answered independently and probed by Freivalds' check
//   C6  subnormals, infinities, NaN, signed zeros, the extreme normals, and planted rows and
//       columns that cancel exactly; optionally with an FP32 accumulator full of awkward values
// Matrices are row-major: element (i, j) at i*n + j.
#pragma once

#include <cstdint>
#include <vector>

namespace xk {

// The generator key's second word ("K116").
inline constexpr uint64_t kFp16InputTag = 0x4b31313600000000ULL;

// One input of a plan and how many kernel calls it gets.
struct Fp16PlanEntry {
  int family = 0;
  int input = 0;
  int calls = 0;
};

// FP32 to FP16, round to nearest, ties to even; a NaN stays a quiet NaN with its lower payload.
uint16_t floatToHalfRne(float x);

// Resizes A and B to n*n words and fills them. Throws std::invalid_argument with the whole message
// "generateInputs: needs 1 <= n <= 65536" or, for C4, "generateInputs: C4 needs M(n) <= 2048,
// integers exact in FP16 (n >= 4)". `family` must be 1, 2, 3, 4 or 6.
void generateInputs(uint64_t seed, uint8_t family, int n, uint32_t input, std::vector<uint16_t>& a,
                    std::vector<uint16_t>& b);

// The structured part of C6, applied after its random elements: subnormal-only rows and columns,
// cancelling pairs in A against equal pairs in B, infinities and NaN at drawn places.
void plantC6Specials(uint64_t seed, int n, uint32_t input, std::vector<uint16_t>& a, std::vector<uint16_t>& b);

// C6 with an n x n FP32 accumulator `c0` of subnormals, zeros and boundary values; every row of A
// with index 2 mod 16 is cut to its sign bits, so those output rows show the accumulator passed
// through the tensor unit.
void generateAccumInputs(uint64_t seed, int n, uint32_t input, std::vector<uint16_t>& a, std::vector<uint16_t>& b,
                         std::vector<float>& c0);

// C1, C2, C3 (and C6 when asked), each one input repeated `calls` times (at least 1), then
// `c4_inputs` (at least 1) fresh C4 inputs called once each.
std::vector<Fp16PlanEntry> fp16PlanList(bool with_c6, int calls, int c4_inputs);

}  // namespace xk
