// The AMD soak's own kernels: the matrix products that heat a card and prove they compute
// (`sgemmTn`, `gemmWmma<...>`: AMD device code with behavioural twins), and the single-source
// bodies beside them: `countUnwritten` (outputs still at the prefill), `fillOperand` (operands of
// finite values from a seed) and `hotVerifyKernel` (the hot leg's device-wide correctness verify).
#pragma once

#include <cmath>
#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk {
namespace own_gemm {

// The precision of an own matrix product; its values are stored.
enum class OwnGemmPrec : int32_t { bf16 = 0, fp16 = 1, fp32 = 2, int8 = 3 };

XK_HD inline uint32_t inputBytes(OwnGemmPrec p) {
  return p == OwnGemmPrec::fp32 ? 4u : p == OwnGemmPrec::int8 ? 1u : 2u;
}
XK_HD inline uint32_t outputBytes(OwnGemmPrec p) { return p == OwnGemmPrec::bf16 || p == OwnGemmPrec::fp16 ? 2u : 4u; }

// C = A x B^T of n x n row-major matrices (B holds the second operand transposed); `row` is the
// row length of A and B: elements for `sgemmTn`, 16-byte vectors for the WMMA kernels.
struct SgemmTnArgs {
  const float* a;
  const float* b;
  float* c;
  int32_t n;
  int32_t row;
};
struct GemmWmmaArgs {
  const uint32_t* a;  // 16-byte vectors of four words
  const uint32_t* b;
  void* c;
  int32_t n;
  int32_t row;
};

struct CountUnwrittenArgs {
  const uint8_t* c;
  uint64_t count;
  int32_t element_bytes;
  uint64_t* counter;
};

struct FillOperandArgs {
  OwnGemmPrec prec;
  uint8_t* buffer;
  uint64_t count;
  uint32_t seed;
};

struct VerifyArgs {
  uint64_t seed;
  uint32_t expected;
  int32_t iterations;
  uint32_t* failures;
  uint32_t* blocks_ran;
};

// Adds to the counter the outputs whose every byte still holds the prefill, 0x7F
// (`kUnwrittenOutputByte`, check_toolkit.h), grid-stride.
template <class Thread>
XK_HD void countUnwrittenBody(Thread& t, const CountUnwrittenArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  uint64_t unwritten = 0;
  for (uint64_t i = t.globalX(); i < a.count; i += stride) {
    const uint8_t* e = a.c + i * static_cast<uint64_t>(a.element_bytes);
    bool all = true;
    for (int32_t k = 0; k < a.element_bytes; ++k) all = all && e[k] == 0x7Fu;
    if (all) ++unwritten;
  }
  if (unwritten != 0) t.atomicAdd(a.counter, unwritten);
}

// A word of the seed's stream at index i (SplitMix64's finaliser).
XK_HD inline uint64_t operandWord(uint32_t seed, uint64_t i) {
  uint64_t z = (uint64_t{seed} << 32 ^ i) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Writes the element of the precision that stream word w gives at `element`: k / 128 with k in
// -128..127 for the floating-point forms (exact in each, so products and their sums stay small and
// finite), the byte itself for int8.
XK_HD inline void writeOperand(OwnGemmPrec prec, uint8_t* element, uint64_t w) {
  const int32_t k = static_cast<int32_t>(w & 0xFFu) - 128;
  const float v = static_cast<float>(k) / 128.0f;
  const uint32_t bits = floatBits(v);
  switch (prec) {
    case OwnGemmPrec::int8: *element = static_cast<uint8_t>(w & 0xFFu); break;
    case OwnGemmPrec::fp32: memcpy(element, &bits, 4); break;
    case OwnGemmPrec::bf16: {
      const uint16_t h = static_cast<uint16_t>(bits >> 16);  // k / 128 has at most 8 significant bits
      memcpy(element, &h, 2);
      break;
    }
    case OwnGemmPrec::fp16: {
      // k / 128 = +-m x 2^e with m < 256: exact in half; built from the float's fields.
      uint16_t h = 0;
      if (bits != 0 && bits != 0x80000000u) {
        const uint32_t sign = bits >> 31, exp = (bits >> 23) & 0xFFu, frac = bits & 0x7FFFFFu;
        h = static_cast<uint16_t>(sign << 15 | (exp - 112u) << 10 | frac >> 13);
      } else {
        h = static_cast<uint16_t>((bits >> 16) & 0x8000u);
      }
      memcpy(element, &h, 2);
      break;
    }
  }
}

// Fills `count` elements of the precision from the seed's stream, element i from its word i.
template <class Thread>
XK_HD void fillOperandBody(Thread& t, const FillOperandArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  const uint64_t bytes = inputBytes(a.prec);
  for (uint64_t i = t.globalX(); i < a.count; i += stride) writeOperand(a.prec, a.buffer + i * bytes, operandWord(a.seed, i));
}

// One step count, and the chain each thread of the verify runs: f = fma(f, (j mod 3) + 2, 1),
// back to 1 once above 8e6. The seed's low word is 0 and makes the start value (1.0), so that the
// chain is not a constant the compiler could fold.
inline constexpr int32_t kVerifyIterations = 20000;

template <class Thread>
XK_HD void verifyBody(Thread& t, const VerifyArgs& a) {
  float f = bitsFloat(static_cast<uint32_t>(a.seed) | 0x3F800000u);
  for (int32_t j = 0; j < a.iterations; ++j) {
    f = t.faultPoint(fmaf(f, static_cast<float>(j % 3 + 2), 1.0f), "verify");
    if (f > 8e6f) f = 1.0f;
  }
  if (floatBits(f) != a.expected) t.atomicAdd(a.failures, 1u);
  if (t.threadIdx.x == 0) t.atomicAdd(a.blocks_ran, 1u);
}

// What the host hands the verify: the expected chain result's bits and the seed (20000 SplitMix64
// steps from a fixed start, its low word cleared).
uint32_t verifyExpected();
uint64_t verifySeed();

extern const KernelInfo kSgemmTnKernel;
extern const KernelInfo kGemmWmmaF16Kernel;
extern const KernelInfo kGemmWmmaBf16Kernel;
extern const KernelInfo kGemmWmmaI8Kernel;
extern const KernelInfo kCountUnwrittenKernel;
extern const KernelInfo kFillOperandKernel;
extern const KernelInfo kHotVerifyKernel;

}  // namespace own_gemm
}  // namespace xk
