/*
 * Defines the kernel descriptors through which the soak launches its matrix products, operand
 * fill, prefill count and hot verify, with host-side forms of them for a simulated card. The
 * products have separate twins that write real values only at sampled positions, while the other
 * three run the shared bodies from the header. Operands must be filled and the output prefilled
 * before the first product, because a twin row recognises unwritten output by its prefill. The
 * verify stands apart: the host computes its seed and expected bits here and hands them to the
 * launch.
 */
#include "modules/soak/kernels/own_gemm_kernels.h"

#include <cmath>
#include <cstring>
#include <span>

#include "modules/check_toolkit.h"
#include "modules/common/narrowing.h"
#include "modules/soak/amd/own_gemm.h"

XK_DECLARE_CUDA_KERNEL(kCountUnwrittenCuda)
XK_DECLARE_CUDA_KERNEL(kFillOperandCuda)
XK_DECLARE_CUDA_KERNEL(kHotVerifyKernelCuda)
XK_DECLARE_HIP_KERNEL(countUnwritten)
XK_DECLARE_HIP_KERNEL(fillOperand)
XK_DECLARE_HIP_KERNEL(hotVerifyKernel)
XK_DECLARE_HIP_KERNEL(sgemmTn)
XK_DECLARE_HIP_KERNEL(gemmWmmaF16)
XK_DECLARE_HIP_KERNEL(gemmWmmaBf16)
XK_DECLARE_HIP_KERNEL(gemmWmmaI8)

namespace xk {
namespace own_gemm {

namespace {

constexpr int32_t kTwinThreads = 256;

// The product as the simulated card runs it: one block of 256 threads, thread k taking the rows
// r with r mod 256 = k. A row still at the prefill gets a finite stand-in (0) in every output and,
// at the sampled positions, the exact product (FP64, rounded to the output type); a row already
// written (a heater's launch into the output of the one before) is left as it is. The launch
// lasts its 2n^3 operations over the card's rate.
template <OwnGemmPrec P>
void gemmTwinRows(KernelThread& t, const uint8_t* a, const uint8_t* b, uint8_t* c, int32_t n) {
  // One block covers every row, so the other blocks of a larger grid leave at once and no two
  // threads write the same row.
  if (t.blockIdx.x != 0 || t.blockIdx.y != 0) return;
  const size_t in_row = static_cast<size_t>(n) * inputBytes(P);
  const uint32_t out = outputBytes(P);
  const size_t out_row = static_cast<size_t>(n) * out;
  for (int32_t r = static_cast<int32_t>(t.threadIdx.x); r < n; r += kTwinThreads) {
    uint8_t* row = c + static_cast<size_t>(r) * out_row;
    // The first element stands for the whole row: only its 2 or 4 bytes are compared with the
    // prefill.
    bool at_fill = true;
    for (uint32_t k = 0; k < out; ++k) at_fill = at_fill && row[k] == kUnwrittenOutputByte;
    if (!at_fill) continue;
    std::memset(row, 0, out_row);
    for (int32_t i = 0; i < 16; ++i) {
      // Only the thread that owns a sampled row pays for it: 16 dot products of length n instead
      // of n. Positions that coincide are rewritten with the same value.
      if (sampleRow(i, n) != r) continue;
      for (int32_t j = 0; j < 16; ++j) {
        const int32_t col = sampleColumn(j, n);
        // B is stored transposed, so column col of the second operand is the contiguous row col of
        // b.
        const double v = fp64DotReference(P, a + static_cast<size_t>(r) * in_row,
                                          b + static_cast<size_t>(col) * in_row, n).value;
        uint8_t* at = row + static_cast<size_t>(col) * out;
        if constexpr (P == OwnGemmPrec::fp16) {
          const uint16_t h = floatToHalfBits(static_cast<float>(v));
          std::memcpy(at, &h, 2);
        } else if constexpr (P == OwnGemmPrec::bf16) {
          const uint16_t h = floatToBf16Bits(static_cast<float>(v));
          std::memcpy(at, &h, 2);
        } else if constexpr (P == OwnGemmPrec::fp32) {
          const float f = static_cast<float>(v);
          std::memcpy(at, &f, 4);
        } else {
          const int32_t s = static_cast<int32_t>(v);
          std::memcpy(at, &s, 4);
        }
      }
    }
  }
}

// Rows are stepped by n elements and a.row is not read, so the twin needs A and B packed without
// padding.
void sgemmTwin(KernelThread& t, const SgemmTnArgs& a) {
  gemmTwinRows<OwnGemmPrec::fp32>(t, reinterpret_cast<const uint8_t*>(a.a), reinterpret_cast<const uint8_t*>(a.b),
                                  reinterpret_cast<uint8_t*>(a.c), a.n);
}
template <OwnGemmPrec P>
void wmmaTwin(KernelThread& t, const GemmWmmaArgs& a) {
  gemmTwinRows<P>(t, reinterpret_cast<const uint8_t*>(a.a), reinterpret_cast<const uint8_t*>(a.b),
                  static_cast<uint8_t*>(a.c), a.n);
}

// Widened before multiplying, since n = 2048 already gives 2^33; an n of 0 or less gives 0.
uint64_t cube(int32_t n) {
  const uint64_t u = n > 0 ? static_cast<uint64_t>(n) : 0;
  return u * u * u;
}

// Bytes are both inputs read once plus the output: FP32 at n = 1024 gives 1048576 x (2 x 4 + 4) =
// 12582912 bytes and 2147483648 operations. P also selects the type args is cast to, so it must
// match the descriptor's argument struct.
template <OwnGemmPrec P>
KernelWork gemmWork(const void* args, const LaunchShape&) {
  const int32_t n = P == OwnGemmPrec::fp32 ? static_cast<const SgemmTnArgs*>(args)->n
                                           : static_cast<const GemmWmmaArgs*>(args)->n;
  const uint64_t nn = n > 0 ? static_cast<uint64_t>(n) * static_cast<uint64_t>(n) : 0;
  return KernelWork{nn * (2 * inputBytes(P) + outputBytes(P)), 2 * cube(n),
                    P == OwnGemmPrec::fp32 ? KernelPrecision::fp32 : KernelPrecision::tensor};
}

// The n x n output elements as bytes, of length 0 when n is not positive; int8 products count 4
// bytes an element, so n = 4 gives 64.
template <OwnGemmPrec P>
std::span<std::byte> gemmOutput(const void* args) {
  int32_t n = 0;
  void* c = nullptr;
  if constexpr (P == OwnGemmPrec::fp32) {
    n = static_cast<const SgemmTnArgs*>(args)->n;
    c = static_cast<const SgemmTnArgs*>(args)->c;
  } else {
    n = static_cast<const GemmWmmaArgs*>(args)->n;
    c = static_cast<const GemmWmmaArgs*>(args)->c;
  }
  const size_t nn = n > 0 ? static_cast<size_t>(n) * static_cast<size_t>(n) : 0;
  return {static_cast<std::byte*>(c), nn * outputBytes(P)};
}

// Must equal the row stride of gemmTwinRows: with fewer threads, some rows would keep the prefill.
constexpr KernelTraits kGemmTraits = [] {
  KernelTraits t;
  t.twin_threads = kTwinThreads;
  return t;
}();

// Word j of a fill of precision `prec` with `seed`: the elements the body writes into it.
uint64_t operandFillWord(int32_t prec, uint64_t seed, uint64_t j) {
  const auto p = static_cast<OwnGemmPrec>(prec);
  const uint32_t bytes = inputBytes(p);
  uint8_t word[8] = {};
  // Element numbering continues across words, as in the body: for fp16, word 3 holds elements 12
  // to 15.
  for (uint32_t e = 0; e < 8 / bytes; ++e) {
    writeOperand(p, word + e * bytes, operandWord(static_cast<uint32_t>(seed), j * (8 / bytes) + e));
  }
  uint64_t w = 0;
  std::memcpy(&w, word, 8);
  return w;
}

// The fill on a card that holds its memory as pattern ranges: the body's threads reach every
// element, so a fill of whole words is one span of the words the body writes.
RangeTwinResult fillOperandRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const FillOperandArgs*>(args);
  const auto prec = static_cast<int32_t>(a.prec);
  // The count limit keeps count x 4 bytes from wrapping in 64 bits. A fill that ends inside a
  // word, such as three FP32 elements (12 bytes), goes to the body.
  if (prec < 0 || prec > 3 || a.count > (uint64_t{1} << 60)) return RangeTwinResult::use_body;
  const uint64_t bytes = a.count * inputBytes(a.prec);
  if (bytes % 8 != 0 || !mem.holds(a.buffer, bytes)) return RangeTwinResult::use_body;
  mem.fill(a.buffer, bytes / 8, WordPattern{&operandFillWord, prec, a.seed, 0, 0, &patternRun<&operandFillWord>});
  return RangeTwinResult::ran;
}

}  // namespace

uint64_t verifySeed() {
  uint64_t x = 0x51A7E5EEDC0FFEEull;
  for (int32_t i = 0; i < kVerifyIterations; ++i) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The mixed output becomes the next step's state, so each step depends on the whole chain
    // before it.
    x = z ^ (z >> 31);
  }
  // verifyBody ORs the low word with the bits of 1.0f; any other bit left there could change the
  // start value and fail every thread.
  return x & ~uint64_t{0xFFFFFFFF};
}

// Must mirror verifyBody step for step, including the single rounding of fma and the reset after
// each step, because the results are compared bit for bit. The chain starts 1, 3, 10, 41, 83. It
// holds only for launches of kVerifyIterations steps.
uint32_t verifyExpected() {
  float f = 1.0f;
  for (int32_t j = 0; j < kVerifyIterations; ++j) {
    f = std::fmaf(f, static_cast<float>(j % 3 + 2), 1.0f);
    if (f > 8e6f) f = 1.0f;
  }
  return floatBits(f);
}

// The null takes the place of a CUDA kernel, which the products do not have. Twin, output span and
// work must all be instantiated for the same precision.
const KernelInfo kSgemmTnKernel = withWork(
    makeKernel<SgemmTnArgs, sgemmTwin>("sgemmTn", nullptr, XK_HIP_KERNEL(sgemmTn), kGemmTraits,
                                       &gemmOutput<OwnGemmPrec::fp32>),
    &gemmWork<OwnGemmPrec::fp32>);
const KernelInfo kGemmWmmaF16Kernel = withWork(
    makeKernel<GemmWmmaArgs, wmmaTwin<OwnGemmPrec::fp16>>("gemmWmmaF16", nullptr, XK_HIP_KERNEL(gemmWmmaF16),
                                                          kGemmTraits, &gemmOutput<OwnGemmPrec::fp16>),
    &gemmWork<OwnGemmPrec::fp16>);
const KernelInfo kGemmWmmaBf16Kernel = withWork(
    makeKernel<GemmWmmaArgs, wmmaTwin<OwnGemmPrec::bf16>>("gemmWmmaBf16", nullptr, XK_HIP_KERNEL(gemmWmmaBf16),
                                                          kGemmTraits, &gemmOutput<OwnGemmPrec::bf16>),
    &gemmWork<OwnGemmPrec::bf16>);
const KernelInfo kGemmWmmaI8Kernel = withWork(
    makeKernel<GemmWmmaArgs, wmmaTwin<OwnGemmPrec::int8>>("gemmWmmaI8", nullptr, XK_HIP_KERNEL(gemmWmmaI8),
                                                          kGemmTraits, &gemmOutput<OwnGemmPrec::int8>),
    &gemmWork<OwnGemmPrec::int8>);

const KernelInfo kCountUnwrittenKernel =
    makeBodyKernel<CountUnwrittenArgs, NoShared, &countUnwrittenBody<KernelThread>>(
        "countUnwritten", XK_CUDA_KERNEL(kCountUnwrittenCuda), XK_HIP_KERNEL(countUnwritten));
// The range form is tried for whole-word fills and must give the same bytes as the body, which
// handles the rest.
const KernelInfo kFillOperandKernel =
    withRanges(makeBodyKernel<FillOperandArgs, NoShared, &fillOperandBody<KernelThread>>(
                   "fillOperand", XK_CUDA_KERNEL(kFillOperandCuda), XK_HIP_KERNEL(fillOperand)),
               fillOperandRanges);
const KernelInfo kHotVerifyKernel = makeBodyKernel<VerifyArgs, NoShared, &verifyBody<KernelThread>>(
    "hotVerifyKernel", XK_CUDA_KERNEL(kHotVerifyKernelCuda), XK_HIP_KERNEL(hotVerifyKernel));

}  // namespace own_gemm
}  // namespace xk
