#include "modules/common/peak_model.h"

#include <algorithm>

#include "hal/sim/sim_card_rates.h"

namespace xk {

uint64_t peakDurationNs(const PeakWork& work, int32_t iterations, uint64_t blocks, const KernelRates& card) {
  double peak = card.fp32_tflops;
  switch (work.unit) {
    case KernelPrecision::fp32: break;
    case KernelPrecision::fp64: peak = card.fp64_tflops; break;
    case KernelPrecision::fp16: peak = card.fp16_tflops; break;
    case KernelPrecision::tensor: peak = card.tensor_tflops; break;
  }
  const double rate_ops_per_ns = peak * work.multiple * 1e3;
  const double ops = static_cast<double>(std::max(0, iterations)) * work.ops_per_block_iteration *
                     static_cast<double>(blocks);
  if (!(rate_ops_per_ns > 0)) return kSimLaunchNs;
  return kSimLaunchNs + static_cast<uint64_t>(ops / rate_ops_per_ns);
}

void peakTwin(KernelThread& t, const PeakArgs& a) {
  const float start = static_cast<float>(t.threadIdx.x + 1);
  a.output[t.globalX()] = a.iterations >= 1 ? start * 2 : start;
}

}  // namespace xk
