#include "modules/compute/host_fma.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace xk {

namespace {

float libraryFmaf(float a, float b, float c) { return std::fma(a, b, c); }
double libraryFma(double a, double b, double c) { return std::fma(a, b, c); }

std::atomic<HostFmafFn> g_fmaf{libraryFmaf};
std::atomic<HostFmaFn> g_fma{libraryFma};

bool fp64FmaIsFused() {
  const double c = 1.0 + std::ldexp(1.0, -52);
  const double b = std::ldexp(1.0 - std::ldexp(1.0, -52), -53);
  return g_fma.load()(c, b, c) == c;
}

bool keepsSubnormals(ExactFormat format) {
  if (format == ExactFormat::fp32) {
    const float s = std::bit_cast<float>(uint32_t{0x00000200});  // 2^-140
    return std::bit_cast<uint32_t>(g_fmaf.load()(s, 1024.0f, 0.0f)) == 0x00080000u;  // 2^-130
  }
  const double s = std::ldexp(1.0, -1036);
  return std::bit_cast<uint64_t>(g_fma.load()(s, 1024.0, 0.0)) == (uint64_t{1} << 48);  // 2^-1026
}

}  // namespace

bool hostFmaIsFused() {
  const float e = std::ldexp(1.0f, -23);
  const float c = 1.0f + e;
  const float b = std::ldexp(1.0f - e, -24);
  return g_fmaf.load()(c, b, c) == c;
}

Result<Unit> checkHostFma(ExactFormat format, bool plan_has_e5) {
  const std::string name = exactFormatName(format);
  const bool single = format == ExactFormat::fp32 ? hostFmaIsFused() : fp64FmaIsFused();
  if (!single)
    return makeError(FailureKind::inconclusive, "this computer's std::fma rounds twice on a known " + name +
                                                    " triple, so its answer is not the fma chain's and " + name +
                                                    " was not checked bit for bit");
  if (plan_has_e5 && !keepsSubnormals(format))
    return makeError(FailureKind::inconclusive, "this computer's std::fma reads a subnormal " + name +
                                                    " operand or result as zero (DAZ or FTZ), so its answer is not "
                                                    "the fma chain's and " +
                                                    name + " was not checked bit for bit");
  return Unit{};
}

ScopedHostFma::ScopedHostFma(HostFmafFn fmaf_fn, HostFmaFn fma_fn)
    : m_old_fmaf(g_fmaf.exchange(fmaf_fn)), m_old_fma(g_fma.exchange(fma_fn)) {}

ScopedHostFma::~ScopedHostFma() {
  g_fmaf.store(m_old_fmaf);
  g_fma.store(m_old_fma);
}

}  // namespace xk
