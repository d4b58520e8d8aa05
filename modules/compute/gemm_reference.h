// The host side of the gemm step's tolerance check: the reference product in double, the relative
// errors a card's product is judged by, the test that an output tracks its reference at all, and
// each precision's envelope.
//
// Matrices are n x n, column-major (element (r, c) at c*n + r). Every measure runs over the first
// min(output size, reference size) elements.
#pragma once

#include <string>
#include <vector>

#include "core/gemm_precision.h"
#include "modules/compute/gemm_outcome.h"

namespace xk {

// R = A * B: for each column i and each k in ascending order, R(:, i) += A(:, k) * B(k, i), every
// product formed in double from the float operands and added in double. R is resized to n*n.
// A and B must hold n*n elements at least (std::invalid_argument otherwise).
void referenceGemmInDouble(const std::vector<float>& a, const std::vector<float>& b, std::vector<double>& r, int n);
// The same into r's n*n doubles, which it overwrites; a and b hold n*n floats each.
void referenceGemmInDouble(const float* a, const float* b, double* r, int n);

// max |out - R| / max |R| (the error itself when R is all zero); +infinity as soon as an output
// element is infinite or NaN; 0 for no elements.
double peakRelativeError(const std::vector<float>& out, const std::vector<double>& r);

// mean |out - R| / max |R| (the mean itself when R is all zero); 0 for no elements.
double meanRelativeError(const std::vector<float>& out, const std::vector<double>& r);

// True when the output tracks its reference: of the finite elements (at least one), those where
// out - R and R are not both zero lie within half of |R| at least half of the time.
bool resemblesReference(const std::vector<float>& out, const std::vector<double>& r);

// True when the output is not empty and every word still holds the unwritten fill.
bool nothingWritten(const std::vector<float>& out);

// fp8e5m2, nvfp4, mxfp6, mxfp4 and the precisions of a blind kernel are uncertified.
bool uncertifiedPrecision(GemmPrecision p, bool blind);

// Lists a precision whose product stayed unwritten: `no_output_uncertified` when it is
// uncertified, else `no_output`.
void noteSilentPrecision(GemmOutcomeLists& lists, GemmPrecision p, bool blind);

// The envelope of a certified precision: fp64 1e-9, fp32 1e-4, tf32 and fp16 0.005, bf16 0.02,
// fp8e4m3 and mxfp8 0.1, every other precision 1.0.
double precisionTolerance(GemmPrecision p);

// The shortest "%.*e" form that reads back to the same double ("1e-04", "5e-03"); "%g" when not
// finite.
std::string toleranceText(double tolerance);

}  // namespace xk
