// What share of a simulated card's modelled rate this host lets a measurement read right now. The
// host's gaps between a card's batches pass in the card's time; on a busy host they are longer, and
// a rate a run measured in the same minutes reads that much lower. The probe is the perf step's own
// timing (measurePrecision) of FP32 on a card with a round peak, in this process, as a share of that
// peak: a measurement of the host's delays with the code whose rates the tests hold.
#pragma once

#include <algorithm>
#include <string>

#include "hal/sim/sim_runtime.h"
#include "modules/silicon/perf_plan.h"
#include "modules/silicon/peak_rate.h"
#include "tests/support/measured_rate.h"
#include "tests/support/sim_timed_card.h"

namespace xk::test {

// The probe's share of the peak, the lowest of `probes` measurements (0 when none measured).
inline double hostRateShare(int probes = 2) {
  constexpr double kPeakTflops = 80;
  SimCardSpec spec = simCardOf(Vendor::NVIDIA, 4);
  spec.fp32_tflops = kPeakTflops;
  PerfPlanEntry fp32;
  for (const PerfPlanEntry& e : perfPlan(8, 9))
    if (std::string(e.name) == "fp32") fp32 = e;
  SimTimedCard card(spec);
  double share = 1;
  for (int i = 0; i < probes; ++i) share = std::min(share, measurePrecision(*card.rt, fp32, 4, 0.12) / kPeakTflops);
  return std::max(share, 0.0);
}

// The floor of a rate measured while the host let the probe read `share` of its peak: the idle
// host's floor, or the probe's share when the host's delays took more than that.
inline double hostHeldRateFloor(double share, double idle_floor = measuredRateFloor()) {
  return std::min(idle_floor, share);
}

}  // namespace xk::test
