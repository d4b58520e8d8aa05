// Whether this host's fma is fit to produce the bit-exact answers: one rounding per fused step,
// and (for inputs that reach them) subnormal operands and results kept.
#pragma once

#include "core/result.h"
#include "modules/compute/exact_operands.h"

namespace xk {

// The fma functions the probes below call. They are the C library's by default; tests put in a
// stand-in (one that rounds twice, or flushes subnormals) to show the probes catch it.
using HostFmafFn = float (*)(float, float, float);
using HostFmaFn = double (*)(double, double, double);

// True when the host's single-precision fma rounds once on a triple whose exact value lies just
// below a rounding midpoint; false otherwise (also for a NaN result).
bool hostFmaIsFused();

// FP32 and FP64: single rounding always; with `plan_has_e5`, also that subnormals are kept.
// An error is of kind inconclusive and names this computer, not the card.
Result<Unit> checkHostFma(ExactFormat format, bool plan_has_e5);

// Replaces the probed fma functions for the scope's lifetime (tests only; not thread-safe against
// probes running at the same time).
class ScopedHostFma {
 public:
  ScopedHostFma(HostFmafFn fmaf_fn, HostFmaFn fma_fn);
  ~ScopedHostFma();
  ScopedHostFma(const ScopedHostFma&) = delete;
  ScopedHostFma& operator=(const ScopedHostFma&) = delete;

 private:
  HostFmafFn m_old_fmaf;
  HostFmaFn m_old_fma;
};

}  // namespace xk
