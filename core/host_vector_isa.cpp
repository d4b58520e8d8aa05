#include "core/host_vector_isa.h"

#include <cmath>

namespace xk {

namespace {

bool processorHasAvx2Fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Called through pointers the compiler cannot see through, so that it keeps the operands in place.
float (*volatile g_library_fmaf)(float, float, float) = ::fmaf;
double (*volatile g_library_fma)(double, double, double) = ::fma;

}  // namespace

float libraryFmaf(float x, float y, float z) { return g_library_fmaf(x, y, z); }
double libraryFma(double x, double y, double z) { return g_library_fma(x, y, z); }

// A loop that runs before this is initialised reads false and takes the baseline form: the same bits.
std::atomic<bool> detail::g_host_avx2_fma{processorHasAvx2Fma()};

ScopedBaselineIsa::ScopedBaselineIsa() : m_old(detail::g_host_avx2_fma.exchange(false)) {}
ScopedBaselineIsa::~ScopedBaselineIsa() { detail::g_host_avx2_fma.store(m_old); }

}  // namespace xk
