// The one interface through which the compute checks multiply matrices on a card.
//
// Matrices are square n x n, dense, in device memory of the backend's card and column-major:
// element (i, j) at i + j*n. Every product computes C = A * B over k = 0 .. n-1 (read row-major, the
// same call computes C[r][c] = sum B[r][k] * A[k][c], as the exact checks' host answers do). A
// successful call has written all of C and the card has finished; A and B are not modified.
// - gemm: FP32 operands. "fp32" is the fma chain per element in ascending k from +0; the other
//   precisions convert A and B on the card and multiply with a matrix instruction accumulating in
//   FP32.
// - gemmFp64: the same fma chain in FP64.
// - gemmInt8, gemmInt4: signed 8-bit (INT4: -8 .. 7, one per byte) values, exact int32 sums.
// A refusal (no kernel for the precision or format, an n the tiles cannot cover) is reported before
// any device work and leaves C untouched. A failure at or after a launch leaves C undefined.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/gemm_precision.h"
#include "core/result.h"

namespace xk {

// The machine code an exact check of one precision would run, for the passport comparison.
struct ExactKernelCode {
  bool available = false;   // false: every other field is zero or empty
  int arch = 0;             // the card's compute capability, major * 10 + minor
  const char* kernel = "";  // the kernel's name
  std::string error;        // the runtime's text when it refused to describe the kernel
  int code_version = 0;     // architecture of the machine code the runtime loaded; 0 when not read
  int ptx_version = 0;      // virtual architecture that code was built from; 0 when not read
  std::string force_ptx_jit;  // CUDA_FORCE_PTX_JIT when set and not "0"; "(empty)" for ""
};

// How an exact check's comparison counts on a card.
enum class CertificationLevel : int32_t { certified = 0, observed = 1, none = 2 };

class IBlasBackend {
 public:
  virtual ~IBlasBackend() = default;
  virtual bool supportsFloatGemm(GemmPrecision p) const = 0;
  virtual Result<Unit> gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) = 0;
  virtual bool supportsInt8() const = 0;
  virtual Result<Unit> gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) = 0;
  virtual bool supportsInt4() const = 0;
  virtual std::string int4RefusalNote() const = 0;
  virtual Result<Unit> gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) = 0;
  virtual bool fp64ExactCertified() const = 0;
  virtual bool fp64ExactObserved() const = 0;
  virtual Result<Unit> gemmFp64(int n, const double* a, const double* b, double* c) = 0;
  virtual bool fp32ExactObserved() const = 0;
  virtual bool fp32ExactCertified() const = 0;
  virtual bool fp32KeepsSubnormals() const = 0;
  // The precision's kernel was written without a card to confirm it: its exact comparison is an
  // observation only.
  virtual bool observes(GemmPrecision p) const = 0;
  virtual std::string backendNote() const = 0;
  virtual ExactKernelCode exactKernelCode(GemmPrecision p) const = 0;
};

// The level of an exact format (fp64, fp32, int8 or int4) on this backend, before the passport
// comparison may lower it; none for any other precision.
CertificationLevel exactCertificationLevel(const IBlasBackend& backend, GemmPrecision p);

// CUDA_FORCE_PTX_JIT as an ExactKernelCode carries it.
std::string forcePtxJitText();

}  // namespace xk
