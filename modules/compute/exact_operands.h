// Operands and host answers of the bit-exact checks (INT8, INT4, FP64, FP32).
//
// Matrices are square n x n and column-major: element (row r, column c) lies at index c*n + r, and
// the product is C = A * B. Every operand word is a pure function of (seed, format, family, n,
// input, operand, element), drawn from Philox4x64-10, so the card's inputs can be drawn again on
// any host. The host answers are the right answers bit for bit: int32 sums for the integer formats
// and the fma chain (from +0, ascending k, one rounding per step) for FP32 and FP64.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exact_verdict_text.h"
#include "modules/compute/row_pool.h"

namespace xk {


// "INT8", "INT4", "FP64", "FP32"; "?" for any other value.
const char* exactFormatName(ExactFormat format);

// The exact checks' tag in the generator key ("EXF1").
inline constexpr uint64_t kExactOperandTag = 0x45584631ULL;

// The first Philox word of element `element` of operand `operand` (0 = A, 1 = B).
uint64_t exactOperandDraw(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input, int operand,
                          uint64_t element);

// Fill A and B (resized to n*n, A first) with the family's values. The integer form takes the INT8
// ranges for the INT8 format and the INT4 ranges (one value per byte) for every other format.
// Families outside 1..5 give zeros.
void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<int8_t>& a, std::vector<int8_t>& b);
void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<float>& a, std::vector<float>& b);
void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<double>& a, std::vector<double>& b);

// The right answer of INT8 and INT4: int8 products widened and summed in int32 (exact for
// n <= 131071).
std::vector<int32_t> hostAnswerInt8(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int n);

// The fma chain: every element starts at +0 and takes fma(A(r, j), B(j, c), acc) for ascending j.
// Columns are shared among up to eight threads (no more than the processors this process may run
// on); each element is computed whole by one of them in that order, so the answer is the same for
// any thread count (also when a thread cannot start).
std::vector<float> hostAnswerFp32(const std::vector<float>& a, const std::vector<float>& b, int n);
std::vector<double> hostAnswerFp64(const std::vector<double>& a, const std::vector<double>& b, int n);


// The same answers with an explicit upper bound on the worker threads and the way they start
// (tests pin the answer's independence from both); `threads` below 1 counts as 1. When a worker
// cannot start, no further one is started and the caller computes the remaining columns itself.
std::vector<float> hostAnswerFp32(const std::vector<float>& a, const std::vector<float>& b, int n, int threads,
                                  const AnswerThreadStarter& start);
std::vector<double> hostAnswerFp64(const std::vector<double>& a, const std::vector<double>& b, int n, int threads,
                                   const AnswerThreadStarter& start);
std::vector<int32_t> hostAnswerInt8(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int n, int threads,
                                    const AnswerThreadStarter& start);

// The seed of every exact check of a run.
struct ExactSeed {
  uint64_t seed = 0;
  bool from_env = false;  // the value came from XK_FP16_EXACT_SEED
  std::string error;      // empty, or "XK_FP16_EXACT_SEED is not a number: <value>"
};

inline constexpr const char* kExactSeedVariable = "XK_FP16_EXACT_SEED";

// Longest part of an environment value copied into a text that evidence may carry.
inline constexpr size_t kEnvironmentTextLimit = 64;

// `env_value` is the variable's value (null when unset). Unset or empty: the configured seed when
// given, else the default. Otherwise the value in any C base prefix; text left over after the
// number sets `error` (quoting at most kEnvironmentTextLimit bytes of the value) and the seed keeps
// what was read.
ExactSeed resolveExactSeed(const char* env_value, std::optional<uint64_t> configured, uint64_t fallback);

// A fresh seed from two draws of the platform's non-deterministic source, the first the high 32 bits.
uint64_t drawExactSeed();

// An environment value as evidence may quote it: valid UTF-8, cut to kEnvironmentTextLimit bytes
// (with "..." when cut).
std::string boundedEnvironmentText(const char* value);

}  // namespace xk
