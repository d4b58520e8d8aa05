// Which forms of the hot host loops this processor runs: the vector forms (AVX2 with the fused
// multiply-add instruction) or the baseline x86-64 forms. Both forms of a loop compute the same bits:
// the vector form keeps every element's order of operations, and its fused instruction is the one
// the C library's fma uses on such a processor, with the operands in the same places (so that even
// the payload of a NaN result is the same).
#pragma once

#include <atomic>

namespace xk {

namespace detail {
// Set before main from the processor's features; cleared while a test forces the baseline forms.
extern std::atomic<bool> g_host_avx2_fma;
}  // namespace detail

// True when the processor has AVX2 and FMA and no test has forced the baseline forms. Cheap
// enough for every step of a loop.
inline bool hostHasAvx2Fma() { return detail::g_host_avx2_fma.load(std::memory_order_relaxed); }

// The C library's fma of the operands in the order written. A call of `fmaf` the compiler knows
// may have its two multiplicands swapped, which changes the payload of a NaN result when both are
// NaNs; these calls it cannot reorder, so the baseline forms give the same bits as the vector ones.
float libraryFmaf(float x, float y, float z);
double libraryFma(double x, double y, double z);

// Forces the baseline forms for the scope's lifetime (tests only: they run a loop both ways and
// compare the bits). Not for use while another thread runs such a loop.
class ScopedBaselineIsa {
 public:
  ScopedBaselineIsa();
  ~ScopedBaselineIsa();
  ScopedBaselineIsa(const ScopedBaselineIsa&) = delete;
  ScopedBaselineIsa& operator=(const ScopedBaselineIsa&) = delete;

 private:
  bool m_old;
};

}  // namespace xk
