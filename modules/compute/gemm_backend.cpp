/*
 * Ranks how far an exact comparison counts on a given backend, and turns CUDA_FORCE_PTX_JIT into
 * the text kept with a kernel's code description.
 */
#include "modules/compute/gemm_backend.h"

#include <cstdlib>

#include "core/check_environment.h"
#include "modules/compute/exact_operands.h"

namespace xk {

CertificationLevel exactCertificationLevel(const IBlasBackend& backend, GemmPrecision p) {
  switch (p) {
    case GemmPrecision::fp64:
      return backend.fp64ExactCertified()  ? CertificationLevel::certified
             : backend.fp64ExactObserved() ? CertificationLevel::observed
                                           : CertificationLevel::none;
    case GemmPrecision::fp32:
      return backend.fp32ExactCertified()  ? CertificationLevel::certified
             : backend.fp32ExactObserved() ? CertificationLevel::observed
                                           : CertificationLevel::none;
    case GemmPrecision::int8:
      // Works the other way round from the floating formats: observes() lowers the level here, and
      // int8 never answers none.
      return backend.observes(GemmPrecision::int8) ? CertificationLevel::observed : CertificationLevel::certified;
    case GemmPrecision::int4:
      return CertificationLevel::certified;
    default:
      return CertificationLevel::none;
  }
}

std::string forcePtxJitText() {
  const char* value = checkEnv("CUDA_FORCE_PTX_JIT");
  // An empty value passes this test, so set-but-empty stays distinct from unset: unset and "0"
  // give "", while "" gives "(empty)".
  if (!value || std::string(value) == "0") return "";
  return *value ? boundedEnvironmentText(value) : "(empty)";
}

}  // namespace xk
