// The self-test injectors of the compute checks: `XK_GEMM_INJECT` (one element of the gemm step's
// products) and `XK_FP16_INJECT` (a shape of words of the exact FP16 product), read into one
// request per run before any GPU work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/inject_spec.h"

namespace xk {

inline constexpr const char* kGemmInjectVariable = "XK_GEMM_INJECT";
inline constexpr const char* kFp16InjectVariable = "XK_FP16_INJECT";

// What an exact FP16 request's index counts.
enum class InjectShape : int32_t { element = 0, row = 1, column = 2, tile = 3 };

struct ExactInject {
  InjectShape shape = InjectShape::element;
  int64_t index = -1;                        // -1: disarmed
  uint32_t mask = 0x1;                       // XOR-ed into each corrupted word; never 0 once armed
  bool always = false;                       // every call on the C1 input, the ladder's repeats included
  const char* env_name = kGemmInjectVariable;  // the variable the request came from
  std::string note;                          // empty, or why an armed request plants nothing

  bool armed() const { return index >= 0; }
};

// `XK_GEMM_INJECT` as the gemm step reads it: the injector grammar with the unit "element", and a
// mask with no bit in the low 32 bits replaced by 0x1 (with a warning), since the products' words
// are 32 bits wide.
InjectSpec parseGemmInject(const char* value);

// One value of `XK_FP16_INJECT` ("<element|row|column|tile>:<index>[:<hex mask>][:always]"; null
// or empty: disarmed). A malformed value disarms with one line on standard error.
ExactInject parseFp16Inject(const char* value);

// The request of one exact FP16 check over an n x n product: an armed `XK_FP16_INJECT` wins over
// `gemm_spec`; an armed request that plans no word keeps its arming and gets a note.
ExactInject makeExactInject(const char* fp16_value, const InjectSpec& gemm_spec, int n);

// The row-major word numbers (word i*n + j is row i, column j) the request corrupts, in order.
std::vector<uint64_t> plannedInjectWords(const ExactInject& inject, int n);

// The sentence that describes an armed request in the check's result.
std::string describeExactInject(const ExactInject& inject);

}  // namespace xk
