// The GEMM backend of AMD cards: the program's own HIP kernels (amd_gemm_kernels.h) behind the
// same interface as the NVIDIA backend. Which matrix instruction serves each precision follows
// from the card's family (`amdArchFamily` of its architecture name), read once at creation. Before
// the backend is trusted, creation proves each chosen matrix instruction with its known-answer
// test (amd_instruction_checks.h): a wrong fragment layout in this program's kernel is caught
// before its products can be taken for a card computing wrong. A failed floating-point or INT8
// test refuses the whole backend; a failed INT4 test takes INT4 away, with a note.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/gemm_backend.h"

namespace xk {

class AmdGemmBackend : public IBlasBackend {
 public:
  // The instruction (amd_check_vocabulary.h numbering) serving each precision; 0 for none. The
  // integer known-answer test reads the six in this order.
  enum Slot { kFp32, kFp16, kBf16, kFp8, kInt8, kInt4 };

  // The family table's row for `arch_name`, no test run.
  AmdGemmBackend(GpuRuntime& rt, std::string arch_name);

  bool supportsFloatGemm(GemmPrecision p) const override;
  Result<Unit> gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) override;
  bool supportsInt8() const override { return instr[kInt8] != 0; }
  Result<Unit> gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) override;
  bool supportsInt4() const override { return instr[kInt4] != 0; }
  std::string int4RefusalNote() const override { return int4_note; }
  Result<Unit> gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) override;
  bool fp64ExactCertified() const override { return fp64_mode == 2 && fp64_certified; }
  bool fp64ExactObserved() const override { return fp64_mode == 2 && !fp64_certified; }
  Result<Unit> gemmFp64(int n, const double* a, const double* b, double* c) override;
  bool fp32ExactObserved() const override { return instr[kFp32] == 1; }
  bool fp32ExactCertified() const override { return instr[kFp32] == 1 && fp32_certified; }
  bool fp32KeepsSubnormals() const override { return true; }
  bool observes(GemmPrecision) const override { return false; }
  std::string backendNote() const override { return ""; }
  ExactKernelCode exactKernelCode(GemmPrecision) const override { return {}; }

  // Packs A (transposed) and B to INT4 and multiplies with the INT4 instruction `instruction`:
  // out[r·n + c] = sum over k of B[r·n + k]·A[k·n + c].
  Result<Unit> int4PackAndMultiply(int instruction, int n, const int8_t* a, const int8_t* b, int32_t* c);

  std::array<int, 6> instr{};  // by Slot
  int fp64_mode = 0;           // 2: FP64 on the vector FMA kernel; 0: none
  bool layouts_verified = false;  // creation runs no known-answer test
  bool fp64_certified = false;
  bool fp32_certified = false;
  std::string arch_name;
  std::string int4_note;  // why creation took INT4 away; empty otherwise

 private:
  GpuRuntime* m_rt;
};

// The backend of the calling thread's current HIP device on `rt`, its matrix instructions proven by their known-answer tests where the family needs it.
Result<std::unique_ptr<IBlasBackend>> createAmdGemmBackend(GpuRuntime& rt);

// The INT4 known-answer test of `instruction` (named `name`): the note, empty when every element is
// right, or the Error of a HIP call that failed.
Result<std::string> int4KnownAnswerTest(AmdGemmBackend& backend, GpuRuntime& rt, int instruction, const char* name);

}  // namespace xk
