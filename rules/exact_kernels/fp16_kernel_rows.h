// The passport rows of the exact FP16 kernel: one row per architecture on which its machine code was
// confirmed on cards. The evidence texts are tested only for being empty or not.
#pragma once

#include <cstdint>
#include <span>

namespace xk {

struct Fp16PassportRow {
  int32_t arch = 0;  // SM code, such as 86
  // The instruction-model class of the architecture: "ampere_ada" or "hopper_blackwell".
  const char* model_class = "";
  const char* sass_sha256 = "";  // the confirmed native machine code; not read at run time
  int32_t cards = 0;             // how many cards confirmed the code
  // Evidence that planted corruptions were caught on this code; empty when none.
  const char* injection_seen = "";
  // Evidence that, with subnormals, infinities and NaN in the plan, cards gave the model's words;
  // its presence adds those inputs to the plan.
  const char* specials_seen = "";
  const char* wgmma_sass_sha256 = "";  // the confirmed warpgroup kernel's machine code, or empty
  const char* models = "";             // card models that confirmed the code, separated by '|'
  // Evidence that a reproduced exact FP16 finding with its software stack ruled out was seen on a
  // faulty card of this architecture; empty when none.
  const char* fault_seen = "";
  // Evidence whose presence adds the accumulating variant of the specials input to the plan.
  const char* accum_seen = "";
};

// Rows for 80, 86, 89, 90 and 120, in that order.
std::span<const Fp16PassportRow> fp16KernelPassports();

}  // namespace xk
