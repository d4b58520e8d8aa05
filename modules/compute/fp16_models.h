// Instruction models of the tensor unit for FP16 products with an FP32 accumulator, and the plan
// sets of the exact FP16 check.
//
// The check does not compare with a tolerance: it predicts, word for word, what a healthy tensor
// unit of the card's class writes, and calls every other word wrong. A model adds a group of
// products into the accumulator the way the unit does: all terms aligned to the largest exponent,
// each cut at a fixed number of bits below it, summed exactly and cut to FP32. Because a model could
// itself be wrong, every C4 input is also answered independently in double precision, where its
// integer data make the product exact; a disagreement is a defect of this tool.
//
// This predictor is deliberately written apart from the simulated card's tensor unit: the two agree
// on a simulated card only when both are right.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/gemm_inject.h"
#include "core/result.h"
#include "modules/compute/fp16_inputs.h"
#include "modules/compute/fp16_kernel_passports.h"
#include "modules/compute/row_pool.h"

namespace xk {

struct Fp16Format {
  int exponent_bits = 5;
  int fraction_bits = 10;
  int element_bytes = 2;
  int bit_offset = 0;  // right shift applied to the 16-bit word before decoding
};
inline constexpr Fp16Format kFp16Format{};

struct Fp16InstructionModel {
  int alignment_bits;
  int group_bytes;  // group_bytes / element_bytes products are added together
  int floor_exponent;
  const char* name;
};

// "ampere_ada" and "hopper_blackwell"; null for any other name.
const Fp16InstructionModel* findFp16Model(const std::string& name);

struct DecodedHalf {
  int32_t significand = 0;
  int32_t exponent = 0;
  uint8_t negative = 0;
  uint8_t kind = 0;  // 0 finite, 1 infinity, 2 NaN
  int32_t fraction_bits = 10;
};

DecodedHalf decodeHalf(uint16_t word, const Fp16Format& format = kFp16Format);

// The n*n FP32 words a healthy tensor unit of the model's class writes for C = A*B (+ c0), A and B
// row-major FP16 words; n must be a multiple of the group (of at most 32 products). Rows are
// spread over `threads` threads.
std::vector<uint32_t> predictFp16Product(const Fp16InstructionModel& model, const Fp16Format& format,
                                         const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int n,
                                         const std::vector<float>* c0, int threads = allHostCpus(),
                                         const AnswerThreadStarter& start = startPlainThread);

// The independent answer of a C4 input: double sums in ascending k, stored as float.
std::vector<float> exactC4Answer(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int n,
                                 int threads = allHostCpus(),
                                 const AnswerThreadStarter& start = startPlainThread);

struct Fp16InputPlan {
  int family = 0;
  uint32_t input = 0;
  int calls = 0;
  std::vector<uint16_t> A;
  std::vector<uint16_t> bt;  // B transposed: bt[j*n + i] = B[i][j]
  std::vector<uint32_t> predicted;
  std::vector<float> c0;  // the given accumulator; empty when the kernel starts from zero
};

struct Fp16PlanSet {
  const Fp16InstructionModel* model = nullptr;
  uint64_t seed = 0;
  bool seed_from_env = false;
  std::vector<Fp16InputPlan> inputs;
};

inline constexpr const char* kFp16ModelDisagrees =
    "the host's instruction model and the independent C4 answer disagree -- a defect of this tool, nothing "
    "about the card";

// Generates, predicts, cross-checks (C4) and appends one input.
Result<Unit> buildInputPlan(Fp16PlanSet& set, int n, int family, uint32_t input, int calls);

// Every input of the plan list at n = 1024, then the accumulating specials input when asked.
Result<Unit> buildPlanSet(const std::string& class_name, bool with_c6, int calls, int c4_inputs, uint64_t seed,
                          bool seed_from_env, Fp16PlanSet& out, bool with_accum);

struct Fp16PlanCacheEntry {
  std::string class_name;
  bool with_c6 = false;
  bool with_accum = false;
  std::unique_ptr<Fp16PlanSet> set;
  std::string error;  // empty when the set was built; a failed build is never retried
};

// The exact FP16 plan sets of one run, shared by the checks of all cards.
struct Fp16HotPlans {
  // `iterations` is the caller's iteration count; the seed is the run's configured exact seed,
  // overridden by XK_FP16_EXACT_SEED as every exact check reads it.
  Fp16HotPlans(int iterations, int c4_inputs, uint64_t seed);

  int repeats;
  int c4_inputs;
  uint64_t seed;
  bool seed_from_env;
  std::string seed_error;
  ExactInject fp16_inject;
  std::recursive_mutex mutex;
  std::vector<Fp16PlanCacheEntry> cache;
};

// The plan set of the row's class, built on first use (under the mutex) and kept for the run.
Result<const Fp16PlanSet*> plansForClass(Fp16HotPlans& plans, const Fp16PassportRow& row);

}  // namespace xk
