// The known-answer tests of the AMD matrix instructions as this program's own tile kernels use
// them: the fixed 32 x 32 problem (amd_check_vocabulary.h) multiplied on the calling thread's
// current device through the instruction's tile kernel and compared element by element with its
// exact product. A right product shows that the kernel's fragment layout fits the card's family;
// a wrong one is the test's finding, reported in the status's note. The tests never judge the
// card: the backend decides what a finding means.
#pragma once

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/amd_check_vocabulary.h"

namespace xk::amd_mma {

// The test of a floating-point instruction (index 3, 4, 5, 8, 9, 12, 13, 14, 15 or 18, named by
// what `context.instruction` points at): an element is wrong when it differs from the right value
// by more than 0.25, or is not a number. Answers a value whatever the product, with the outcome in
// `*context.status`; any other index answers {unsupported, "not a floating-point instruction of
// the gemm check"} and leaves the status untouched.
Result<Unit> floatGemmInstructionCheck(GpuRuntime& rt, unsigned instruction, const InstructionCheckContext& context);

// The test of an INT8 instruction (index 6, 10, 16 or 17); `context.instruction` points at the
// backend's six instruction fields fp32, fp16, bf16, fp8, int8, int4, and the note names the int8
// one. The comparison is exact. Any other index answers {unsupported, "not an integer instruction
// of the gemm check"} and leaves the status untouched.
Result<Unit> intGemmInstructionCheck(GpuRuntime& rt, unsigned instruction, const InstructionCheckContext& context);

}  // namespace xk::amd_mma
