// The arithmetic and memory rates of a simulated card, and how long a kernel launch lasts on it.
#pragma once

#include <cstdint>

#include "hal/reference_data.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_machine.h"

namespace xk {

// What every launch costs on the card before its work: queueing, scheduling and draining.
inline constexpr uint64_t kSimLaunchNs = 3000;

// The rate of an AMD card's real-time counter: 100 MHz.
inline constexpr uint64_t kSimWallClockKhz = 100000;

// Dense tensor (FP16 inputs) peak over the FP32 peak, by architecture: the card classes' published
// ratios, rounded.
double simTensorMultiplier(const SimCardSpec& card);

// Fills the peaks the card left at 0: FP32 and FP64 from `row` (the card's reference row, may be
// null), else from its SMs and clock (128 lanes, an FMA per lane and clock; FP64 at 1/64 of it);
// FP16 at the FP32 rate (twice it on AMD cards, whose packed math doubles it); tensor from FP16
// by the architecture's multiplier.
void fillCardRates(SimCardSpec& card, const ReferenceGpu* row);

// The row of a described card in the reference data: by its PCI device id only.
const ReferenceGpu* referenceRowOf(const SimCardSpec& card, const ReferenceData& reference);

KernelRates kernelRatesOf(const SimCardSpec& card);

// Nanoseconds one launch lasts: the kernel's own model when registered, else the launch cost plus
// the longer of its memory bytes over the memory rate and its operations over its precision's peak;
// a kernel without registered work counts one FP32 operation per thread.
uint64_t kernelDurationNs(const KernelInfo& kernel, const void* args, const LaunchShape& shape, const KernelRates& card);

}  // namespace xk
