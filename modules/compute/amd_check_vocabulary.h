// What the AMD GEMM backend, its known-answer tests and its kernel launches share: the numbering
// and names of the matrix instructions, the Error of a failed HIP call, the fixed 32 x 32
// known-answer problem with its exact product, the status a test writes and the note that reports
// wrong products.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk::amd_mma {

// Instruction index: 0 none, 1 the vector FMA kernel (no matrix instruction), 2 unused, 3 to 18
// the matrix instructions.
inline constexpr int kNoInstruction = 0;
inline constexpr int kVectorFma = 1;

// The instruction's name ("wmma f16 16x16x16 (gfx11)"); "?" outside 3 to 18.
const char* mmaInstructionName(int index);

// A failed HIP call: kind cuda_error, context `text` + ": " + the runtime's message for `status`.
Error hipCallError(GpuRuntime& rt, const char* text, int status);

// The fixed problem of every known-answer test: a and b are 32 x 32 row-major, every entry -1, 0
// or +1; c[i][j] = sum over k of a[i][k] * b[j][k] (row j of b holds column j of the right-hand
// factor), every partial sum exact in every operand format and in an FP32 accumulator.
inline constexpr int kKnownAnswerSide = 32;
struct KnownAnswerOperands {
  std::vector<float> a;
  std::vector<float> b;
  std::vector<int32_t> c;
};
KnownAnswerOperands makeKnownAnswerOperands();

// What one known-answer test found. Right product: note engaged and empty, no error. Wrong
// product: note engaged with the mismatch note. Not run to its end: note disengaged, error set.
// Every test assigns both members.
struct KnownAnswerStatus {
  std::optional<std::string> note;
  std::optional<Error> error;
};

// The caller's operands, its status record (which the test writes) and the instruction under test
// (for the integer test: the backend's six instruction fields, fp32 .. int4, of which int8 is
// tested).
struct InstructionCheckContext {
  const KnownAnswerOperands* operands = nullptr;
  KnownAnswerStatus* status = nullptr;
  const int* instruction = nullptr;
};

// "<name>: <wrong> of <compared> elements wrong, first Out[<row>][<col>] = <card, %f> where
// <right> is right"; row and column of the 32-wide known-answer product.
std::string mismatchNote(const char* name, uint64_t wrong, uint64_t compared, uint64_t first_index, double card_value,
                         int64_t right_value);

}  // namespace xk::amd_mma
