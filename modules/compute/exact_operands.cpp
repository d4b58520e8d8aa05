/*
 * Draws the operand matrices of the bit-exact products and computes on the host the words a card's
 * product is compared with. Each element follows from seed, format, family, order, input, operand
 * and index alone: exactOperandDraw supplies 64 random bits and a per-format value function shapes
 * them, so the same arguments rebuild the same matrices. The hostAnswer functions take such
 * matrices, column-major, through either the AVX2 path or the plain column loops, spread over
 * threads. The seed comes from resolveExactSeed, or from drawExactSeed when a fresh one is wanted.
 */
#include "modules/compute/exact_operands.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <system_error>

#include "core/host_vector_isa.h"
#include "core/utf8.h"
#include "modules/compute/exact_products.h"
#include "modules/common/philox.h"

namespace xk {

const char* exactFormatName(ExactFormat format) {
  switch (format) {
    case ExactFormat::int8: return "INT8";
    case ExactFormat::int4: return "INT4";
    case ExactFormat::fp64: return "FP64";
    case ExactFormat::fp32: return "FP32";
  }
  return "?";
}

// Left out of the sanitizer's address checks: it reads and writes only its own counter, key and
// generator words, at constant places, and no memory of the program's; the checks of that frame,
// marked and unmarked at each draw, were a twentieth of a sanitized gemm run.
[[gnu::no_sanitize("address")]] uint64_t exactOperandDraw(uint64_t seed, ExactFormat format, uint8_t family, int n,
                                                          uint32_t input, int operand, uint64_t element) {
  // The packing keeps the fields apart: the format sits above the 32-bit order and the operand
  // above the 8-bit family, so operand 1 of family 3 gives 0x103. Changing it changes the matrices
  // every seed stands for.
  const PhiloxCounter counter = {element, (uint64_t{static_cast<uint8_t>(format)} << 32) | static_cast<uint32_t>(n),
                                 (static_cast<uint64_t>(operand) << 8) | family, uint64_t{input}};
  // Only the first of the block's four words is used, so an element depends on no other element
  // and may be drawn in any order.
  return philox4x64(counter, {seed, kExactOperandTag})[0];
}

namespace {

// Widened before the multiplication, because n * n leaves a 32-bit int from n = 46341 on. A zero
// or negative order gives empty matrices.
uint64_t elementCount(int n) { return n > 0 ? uint64_t(n) * uint64_t(n) : 0; }

// Families 1, 4 and 5 cover the whole signed range, family 2 its non-negative half, and family 3
// picks among the extremes and the values around zero. For x = 300, family 1 gives 300 % 256 - 128
// = -84 when wide and 300 % 16 - 8 = 4 when not.
int8_t intValue(uint64_t x, bool wide, uint8_t family) {
  static constexpr int8_t kEdges8[7] = {-128, -127, -1, 0, 1, 126, 127};
  static constexpr int8_t kEdges4[7] = {-8, -7, -1, 0, 1, 6, 7};
  switch (family) {
    case 1:
    case 4:
    case 5: return wide ? static_cast<int8_t>(int(x % 256) - 128) : static_cast<int8_t>(int(x % 16) - 8);
    case 2: return wide ? static_cast<int8_t>(x % 128) : static_cast<int8_t>(x % 8);
    case 3: return wide ? kEdges8[x % 7] : kEdges4[x % 7];
    default: return 0;
  }
}

// 2^e for -1022 <= e <= 1023. Every value below is an integer below 2^53 or a double in [1, 2) or
// [-1, 1) times such a power, each product a normal double or zero, so it is exact: the bits of
// std::ldexp of the same operands, without a library call per element.
double exactPow2(int e) { return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52); }

float fp32Value(uint64_t x, uint8_t family, int operand, int n, uint64_t j) {
  // The top 24 bits make u a multiple of 2^-24 in [0, 1). Both u and 2u - 1 then fit a float's
  // significand, so the casts below do not round.
  const double u = static_cast<double>(x >> 40) * 0x1p-24;
  switch (family) {
    case 1:
    case 4: return static_cast<float>(2.0 * u - 1.0);
    case 2: return static_cast<float>(u);
    case 3: {
      // Significand, exponent and sign come from separate bits of x (0-22, 23-30 and 63). The
      // exponent runs from -20 to 20: a field of 255 gives 255 % 41 - 20 = -11.
      const double m = static_cast<double>(x & 0x7FFFFFULL);
      const int e = static_cast<int>(((x >> 23) & 0xFF) % 41) - 20;
      const double v = (1.0 + m * 0x1p-23) * exactPow2(e);
      return static_cast<float>((x >> 63) ? -v : v);
    }
    case 5: {
      // The scale depends on the position: in A on the row (j % n), in B on the column (j / n).
      // Upper rows of A at 2^-64 meet columns of B at 2^-60 to 2^-83, so products fall around and
      // below 2^-126, the smallest normal float. For column 32 of B, 32 % 32 is under 24 and 32 %
      // 24 = 8, so p = -68. Even at p = -124 the values are multiples of 2^-147, which a subnormal
      // float holds exactly.
      const uint64_t un = static_cast<uint64_t>(n);
      int p;
      if (operand == 0) {
        p = (j % un) < (un >> 1) ? -64 : -124;
      } else {
        const uint64_t c = j / un;
        p = (c % 32) < 24 ? -(60 + static_cast<int>(c % 24)) : 0;
      }
      return static_cast<float>((2.0 * u - 1.0) * exactPow2(p));
    }
    default: return 0.0f;
  }
}

// The double counterpart of fp32Value: 53 random bits for the uniform families, and exponents from
// -40 to 40 in family 3. Family 5 has no scaling by position here and draws like family 1.
double fp64Value(uint64_t x, uint8_t family) {
  const double u = static_cast<double>(x >> 11) * 0x1p-53;
  switch (family) {
    case 1:
    case 4:
    case 5: return 2.0 * u - 1.0;
    case 2: return u;
    case 3: {
      const double m = static_cast<double>(x & ((1ULL << 52) - 1));
      const int e = static_cast<int>(((x >> 52) & 0x7FF) % 81) - 40;
      const double v = (1.0 + m * 0x1p-52) * exactPow2(e);
      return (x >> 63) ? -v : v;
    }
    default: return 0.0;
  }
}

// Resizes both matrices to n * n and passes value_of the random word, the operand (0 for a, 1 for
// b) and the element index. With no elements value_of is never called, so fp32Value may divide by
// n.
template <typename T, typename ValueOf>
void fill(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input, std::vector<T>& a,
          std::vector<T>& b, ValueOf value_of) {
  const uint64_t count = elementCount(n);
  a.assign(count, T{});
  b.assign(count, T{});
  std::vector<T>* operands[2] = {&a, &b};
  for (int operand = 0; operand < 2; ++operand) {
    T* out = operands[operand]->data();
    for (uint64_t j = 0; j < count; ++j)
      out[j] = value_of(exactOperandDraw(seed, format, family, n, input, operand, j), operand, j);
  }
}


// The baseline forms (exact_products.h has the vector ones). The chain for columns [lo, hi): blocks
// of columns and rows keep the touched part of C in cache; each element still sees k = 0, 1, ...,
// n - 1 in order.
inline float fmaAsWritten(float x, float y, float z) { return libraryFmaf(x, y, z); }
inline double fmaAsWritten(double x, double y, double z) { return libraryFma(x, y, z); }

// Adds A times B into columns [lo, hi) of c, which must start at zero. Calls on disjoint column
// ranges write disjoint memory and can run in parallel.
template <typename T>
inline void fmaColumnsBody(const T* a, const T* b, T* c, int n, int lo, int hi) {
  constexpr int kColumnBlock = 8;
  constexpr int kRowBlock = 512;
  for (int c0 = lo; c0 < hi; c0 += kColumnBlock) {
    const int c1 = std::min(hi, c0 + kColumnBlock);
    for (int r0 = 0; r0 < n; r0 += kRowBlock) {
      const int r1 = std::min(n, r0 + kRowBlock);
      // Each step rounds, so the result depends on k ascending for every element; splitting k into
      // partial sums would change the words.
      for (int k = 0; k < n; ++k) {
        const T* ak = a + size_t(k) * n;
        for (int col = c0; col < c1; ++col) {
          const T x = b[size_t(col) * n + k];
          T* cc = c + size_t(col) * n;
          for (int r = r0; r < r1; ++r) cc[r] = fmaAsWritten(ak[r], x, cc[r]);
        }
      }
    }
  }
}

// Integer sums do not depend on the order. A product is at most 128 * 128 = 16384 in magnitude, so
// the 32-bit sums cannot overflow for n up to 131071.
inline void intColumnsBody(const int8_t* a, const int8_t* b, int32_t* c, int n, int lo, int hi) {
  constexpr int kColumnBlock = 8;
  constexpr int kRowBlock = 1024;
  for (int c0 = lo; c0 < hi; c0 += kColumnBlock) {
    const int c1 = std::min(hi, c0 + kColumnBlock);
    for (int r0 = 0; r0 < n; r0 += kRowBlock) {
      const int r1 = std::min(n, r0 + kRowBlock);
      for (int k = 0; k < n; ++k) {
        const int8_t* ak = a + size_t(k) * n;
        for (int col = c0; col < c1; ++col) {
          const int32_t x = b[size_t(col) * n + k];
          int32_t* cc = c + size_t(col) * n;
          for (int r = r0; r < r1; ++r) cc[r] += int32_t(ak[r]) * x;
        }
      }
    }
  }
}

template <typename T>
std::vector<T> fmaChain(const std::vector<T>& a, const std::vector<T>& b, int n, int threads,
                        const AnswerThreadStarter& start) {
  // The chain accumulates into c, so the zeros are its starting value.
  std::vector<T> c(elementCount(n), T{});
  if (hostHasAvx2Fma())
    fmaChainAnswerAvx2(a.data(), b.data(), c.data(), n, threads, start);
  else
    splitRows(n, threads, start, [&](int lo, int hi) { fmaColumnsBody(a.data(), b.data(), c.data(), n, lo, hi); });
  return c;
}

// Up to eight threads, and no more than the processors this process may run on.
int answerThreads() { return std::min(8, allHostCpus()); }

}  // namespace

void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<int8_t>& a, std::vector<int8_t>& b) {
  // Any format other than INT8 gets the 4-bit range, still stored one value per byte.
  const bool wide = format == ExactFormat::int8;
  fill(seed, format, family, n, input, a, b, [&](uint64_t x, int, uint64_t) { return intValue(x, wide, family); });
}

void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<float>& a, std::vector<float>& b) {
  fill(seed, format, family, n, input, a, b,
       [&](uint64_t x, int operand, uint64_t j) { return fp32Value(x, family, operand, n, j); });
}

void generateExactOperands(uint64_t seed, ExactFormat format, uint8_t family, int n, uint32_t input,
                           std::vector<double>& a, std::vector<double>& b) {
  fill(seed, format, family, n, input, a, b, [&](uint64_t x, int, uint64_t) { return fp64Value(x, family); });
}

// Takes one value per byte, so 4-bit operands work as well. Both matrices must hold n * n
// elements; their sizes are not checked.
std::vector<int32_t> hostAnswerInt8(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int n, int threads,
                                    const AnswerThreadStarter& start) {
  std::vector<int32_t> c(elementCount(n), 0);
  if (hostHasAvx2Fma())
    int8AnswerAvx2(a.data(), b.data(), c.data(), n, threads, start);
  else
    splitRows(n, threads, start, [&](int lo, int hi) { intColumnsBody(a.data(), b.data(), c.data(), n, lo, hi); });
  return c;
}

std::vector<int32_t> hostAnswerInt8(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int n) {
  return hostAnswerInt8(a, b, n, answerThreads(), startPlainThread);
}

std::vector<float> hostAnswerFp32(const std::vector<float>& a, const std::vector<float>& b, int n, int threads,
                                  const AnswerThreadStarter& start) {
  return fmaChain(a, b, n, threads, start);
}

std::vector<double> hostAnswerFp64(const std::vector<double>& a, const std::vector<double>& b, int n, int threads,
                                   const AnswerThreadStarter& start) {
  return fmaChain(a, b, n, threads, start);
}

std::vector<float> hostAnswerFp32(const std::vector<float>& a, const std::vector<float>& b, int n) {
  return fmaChain(a, b, n, answerThreads(), startPlainThread);
}

std::vector<double> hostAnswerFp64(const std::vector<double>& a, const std::vector<double>& b, int n) {
  return fmaChain(a, b, n, answerThreads(), startPlainThread);
}

std::string boundedEnvironmentText(const char* value) {
  if (!value) return {};
  const std::string text(value);
  if (text.size() <= kEnvironmentTextLimit) return sanitizeUtf8(text);
  // text[cut] is the first byte left out. While it is a continuation byte the cut moves back, so a
  // character straddling the limit is dropped whole. The dots come on top of the limit.
  size_t cut = kEnvironmentTextLimit;  // never inside a multi-byte sequence
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return sanitizeUtf8(text.substr(0, cut)) + "...";
}

// A non-empty environment value wins over the configured seed, and that one over the fallback.
ExactSeed resolveExactSeed(const char* env_value, std::optional<uint64_t> configured, uint64_t fallback) {
  ExactSeed out;
  if (!env_value || !*env_value) {
    out.seed = configured.value_or(fallback);
    return out;
  }
  out.from_env = true;
  char* end = nullptr;
  // Base 0 reads the prefix: "0x10" is 16 and "010" is 8. Trailing text such as "12x" sets the
  // error while seed still holds 12, so the error has to be looked at first.
  out.seed = std::strtoull(env_value, &end, 0);
  if (end == env_value || *end != '\0')
    out.error = std::string("XK_FP16_EXACT_SEED is not a number: ") + boundedEnvironmentText(env_value);
  return out;
}

uint64_t drawExactSeed() {
  std::random_device device;
  // Held in 64 bits so that the shift below keeps the first draw as the upper half.
  const uint64_t high = device();
  return high << 32 | static_cast<uint32_t>(device());
}

}  // namespace xk
