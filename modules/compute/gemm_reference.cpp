#include "modules/compute/gemm_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/host_vector_isa.h"
#include "modules/check_toolkit.h"

namespace xk {

namespace {

// Columns [i, i + 4) of R = A * B: each column of A is read once for the four while it is in the
// cache (a column at a time streamed the whole of A from memory for each column of R). Each element
// still adds its products in ascending k, a rounding for each product and each sum.
// Without undefined-behaviour checks of its own (those are made where a function is written, not
// where it is taken inline): the forms below bound its indices (see referenceBlocksAvx2).
[[gnu::always_inline, gnu::no_sanitize("undefined")]] inline void referenceFourColumns(const float* a, const float* b, double* r, size_t order,
                                                        size_t i) {
  double* __restrict c0 = r + i * order;
  double* __restrict c1 = c0 + order;
  double* __restrict c2 = c1 + order;
  double* __restrict c3 = c2 + order;
  for (size_t k = 0; k < order; ++k) {
    const double b0 = b[i * order + k], b1 = b[(i + 1) * order + k], b2 = b[(i + 2) * order + k],
                 b3 = b[(i + 3) * order + k];
    const float* ak = a + k * order;
    for (size_t row = 0; row < order; ++row) {
      const double x = ak[row];
      c0[row] += x * b0;
      c1[row] += x * b1;
      c2[row] += x * b2;
      c3[row] += x * b3;
    }
  }
}

void referenceBlocks(const float* a, const float* b, double* r, size_t order, size_t blocks) {
  for (size_t i = 0; i < blocks * 4; i += 4) referenceFourColumns(a, b, r, order, i);
}
// The same steps in the vector unit's wider registers (the build never fuses a product and a sum).
// Left out of the sanitized build's checks, and compiled there at the release build's -O3, whose
// vectorizer makes this form (a sixth of the sanitized gemm step went to it): every row and k is
// below `order` and every column below blocks * 4 <= order, so each read lies in A's and B's
// order x order elements and each write in R's;
// ReferenceGemmInDouble.EachElementAddsItsProductsInAscendingK holds them there with the memory after
// each unmapped, in both builds.
#if defined(__SANITIZE_ADDRESS__)
#define XK_REFERENCE_LEVEL , gnu::optimize("O3")
#else
#define XK_REFERENCE_LEVEL
#endif
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined") XK_REFERENCE_LEVEL]] void referenceBlocksAvx2(const float* a, const float* b,
                                                                                         double* r, size_t order,
                                                                                         size_t blocks) {
  for (size_t i = 0; i < blocks * 4; i += 4) referenceFourColumns(a, b, r, order, i);
}

}  // namespace

void referenceGemmInDouble(const float* a, const float* b, double* r, int n) {
  const size_t order = n > 0 ? static_cast<size_t>(n) : 0;
  std::fill(r, r + order * order, 0.0);
  const size_t blocks = order / 4;
  (hostHasAvx2Fma() ? referenceBlocksAvx2 : referenceBlocks)(a, b, r, order, blocks);
  for (size_t i = blocks * 4; i < order; ++i) {
    double* column = r + i * order;
    for (size_t k = 0; k < order; ++k) {
      const double bk = b[i * order + k];
      const float* ak = a + k * order;
      for (size_t row = 0; row < order; ++row) column[row] += double(ak[row]) * bk;
    }
  }
}

void referenceGemmInDouble(const std::vector<float>& a, const std::vector<float>& b, std::vector<double>& r, int n) {
  const size_t order = n > 0 ? static_cast<size_t>(n) : 0;
  if (a.size() < order * order || b.size() < order * order)
    throw std::invalid_argument("the reference product's operands hold fewer than n x n elements");
  r.resize(order * order);
  referenceGemmInDouble(a.data(), b.data(), r.data(), n);
}

namespace {

size_t commonSize(const std::vector<float>& out, const std::vector<double>& r) { return std::min(out.size(), r.size()); }

double largestMagnitude(const std::vector<double>& r, size_t m) {
  double s = 0.0;
  for (size_t i = 0; i < m; ++i) s = std::max(s, std::fabs(r[i]));
  return s;
}

}  // namespace

double peakRelativeError(const std::vector<float>& out, const std::vector<double>& r) {
  const size_t m = commonSize(out, r);
  double e = 0.0;
  for (size_t i = 0; i < m; ++i) {
    if (!std::isfinite(out[i])) return INFINITY;
    e = std::max(e, std::fabs(double(out[i]) - r[i]));
  }
  const double s = largestMagnitude(r, m);
  return s > 0.0 ? e / s : e;
}

double meanRelativeError(const std::vector<float>& out, const std::vector<double>& r) {
  const size_t m = commonSize(out, r);
  if (m == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < m; ++i) sum += std::fabs(double(out[i]) - r[i]);
  const double mean = sum / double(m);
  const double s = largestMagnitude(r, m);
  return s > 0.0 ? mean / s : mean;
}

bool resemblesReference(const std::vector<float>& out, const std::vector<double>& r) {
  const size_t m = commonSize(out, r);
  uint64_t finite = 0, counted = 0, close = 0;
  for (size_t i = 0; i < m; ++i) {
    if (!std::isfinite(out[i])) continue;
    ++finite;
    const double diff = double(out[i]) - r[i];
    if (diff == 0.0 && r[i] == 0.0) continue;
    ++counted;
    if (std::fabs(diff) < 0.5 * std::fabs(r[i])) ++close;
  }
  return finite > 0 && double(close) >= 0.5 * double(counted);
}

bool nothingWritten(const std::vector<float>& out) {
  if (out.empty()) return false;
  return std::all_of(out.begin(), out.end(), [](float v) {
    uint32_t word;
    std::memcpy(&word, &v, sizeof word);
    return word == kUnwrittenWord32;
  });
}

bool uncertifiedPrecision(GemmPrecision p, bool blind) {
  return blind || p == GemmPrecision::fp8e5m2 || p == GemmPrecision::nvfp4 || p == GemmPrecision::mxfp6 ||
         p == GemmPrecision::mxfp4;
}

void noteSilentPrecision(GemmOutcomeLists& lists, GemmPrecision p, bool blind) {
  (uncertifiedPrecision(p, blind) ? lists.no_output_uncertified : lists.no_output).emplace_back(precisionName(p));
}

double precisionTolerance(GemmPrecision p) {
  switch (p) {
    case GemmPrecision::fp64: return 1e-9;
    case GemmPrecision::fp32: return 1e-4;
    case GemmPrecision::tf32:
    case GemmPrecision::fp16: return 0.005;
    case GemmPrecision::bf16: return 0.02;
    case GemmPrecision::fp8e4m3:
    case GemmPrecision::mxfp8: return 0.1;
    default: return 1.0;
  }
}

std::string toleranceText(double tolerance) {
  char text[40];
  if (!std::isfinite(tolerance)) {
    std::snprintf(text, sizeof text, "%g", tolerance);
    return text;
  }
  for (int digits = 0; digits <= 16; ++digits) {
    std::snprintf(text, sizeof text, "%.*e", digits, tolerance);
    if (std::strtod(text, nullptr) == tolerance) break;
  }
  return text;
}

}  // namespace xk
