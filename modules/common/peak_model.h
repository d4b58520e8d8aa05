// What both vendors' peak-rate kernels are on the simulated card: a behavioural twin that writes
// the output contract, and a duration of iterations x operations over the card's peak of the
// kernel's precision.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "modules/common/peak_args.h"

namespace xk {

// The operations of one block and loop iteration of a kernel, and its rate: `multiple` times the
// card's peak of `unit` (an instruction's dense rate relative to its unit).
struct PeakWork {
  double ops_per_block_iteration = 0;
  KernelPrecision unit = KernelPrecision::fp32;
  double multiple = 1;
};

// Nanoseconds a launch of `blocks` blocks and `iterations` loop iterations (none when negative)
// lasts on a card with these rates: the launch cost, plus the operations over the rate when the
// card has one.
uint64_t peakDurationNs(const PeakWork& work, int32_t iterations, uint64_t blocks, const KernelRates& card);

// What a thread of a peak kernel leaves: a non-zero float, as the card's accumulators do.
void peakTwin(KernelThread& t, const PeakArgs& a);

template <PeakWork W>
uint64_t peakModelNs(const void* args, const LaunchShape& shape, const KernelRates& card) {
  return peakDurationNs(W, static_cast<const PeakArgs*>(args)->iterations, shape.grid.count(), card);
}

// The registration of a peak kernel of work W, with its card sides (either may be null).
template <PeakWork W>
constexpr KernelInfo peakKernel(const char* name, const CudaKernelOps* cuda, const HipKernelOps* hip,
                                KernelTraits traits = {}) {
  return withModel(makeKernel<PeakArgs, peakTwin>(name, cuda, hip, traits), &peakModelNs<W>);
}

}  // namespace xk
