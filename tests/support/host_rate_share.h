// What share of a simulated card's modelled rate this host lets a measurement read right now. The
// host's gaps between a card's batches pass in the card's time; on a busy host they are longer, and
// a rate a run measured in the same minutes reads that much lower. The probe is the perf step's own
// timing (measurePrecision) of FP32 on a card with a round peak, in this process, as a share of that
// peak: a measurement of the host's delays with the code whose rates the tests hold.
#pragma once

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "hal/sim/sim_runtime.h"
#include "modules/silicon/perf_plan.h"
#include "modules/silicon/peak_rate.h"
#include "tests/support/measured_rate.h"
#include "tests/support/sim_timed_card.h"

namespace xk::test {

// The probe's share of the peak, the lowest of `probes` measurements (0 when none measured), timed
// in windows of `window_s`: a real card's perf step's, or the one a simulated machine's work scale
// gives the step (perfWindowSeconds) where the rates held were measured at that scale.
inline double hostRateShare(int probes = 2, double window_s = perfWindowSeconds(1.0)) {
  constexpr double kPeakTflops = 80;
  SimCardSpec spec = simCardOf(Vendor::NVIDIA, 4);
  spec.fp32_tflops = kPeakTflops;
  PerfPlanEntry fp32;
  for (const PerfPlanEntry& e : perfPlan(8, 9))
    if (std::string(e.name) == "fp32") fp32 = e;
  SimTimedCard card(spec);
  double share = 1;
  for (int i = 0; i < probes; ++i) share = std::min(share, measurePrecision(*card.rt, fp32, 4, window_s) / kPeakTflops);
  return std::max(share, 0.0);
}

// The floor of a rate measured while the host let the probe read `share` of its peak: the idle
// host's floor, or the probe's share when the host's delays took more than that.
inline double hostHeldRateFloor(double share, double idle_floor = measuredRateFloor()) {
  return std::min(idle_floor, share);
}

// A rate measured once follows the modelled one: never above it, and below it only by what the
// host's own gaps cost the card's clock: the idle host's floor, or the host's share probed just after
// the reading when the host is slower than that, in the windows the reading was timed in (a scaled
// step's are a launch or two, where a real card's are 0.12 s: the same gap costs them more).
inline void expectMeasuredRate(double measured, double modelled, const std::string& what = "",
                               double window_s = perfWindowSeconds(1.0)) {
  EXPECT_LE(measured, modelled * 1.01) << what;
  if (measured >= modelled * measuredRateFloor()) return;
  const double share = hostRateShare(1, window_s);
  EXPECT_GE(measured, modelled * hostHeldRateFloor(share)) << what << " (the host's share " << share << " beside it)";
}

// Holds the rates `measure` reads on a simulated card to `modelled` and to the host's delays: never
// above it, and below the idle host's floor only by as much as the probe's share read lower beside
// the reading. A reading under its floor is probed after and taken again, twice at most: a host's
// stall can end between a reading and its probe, while a wrong model reads low on every try with the
// probe's share high. Each try's floor is the lowest share probed on either side of it.
template <typename Measure>
void expectRateHeldToHost(Measure measure, double modelled, const std::string& what = "") {
  double share_before = 1;
  for (int attempt = 0;; ++attempt) {
    const double rate = measure();
    EXPECT_LE(rate, modelled * 1.01) << what;
    if (rate >= modelled * measuredRateFloor()) return;
    const double share_after = hostRateShare(1);
    const double floor = hostHeldRateFloor(std::min(share_before, share_after));
    if (rate >= modelled * floor) return;
    if (attempt == 2) {
      ADD_FAILURE() << what << ": " << rate << " read, under " << modelled << " x " << floor
                    << " (the host's share " << share_after << " beside it)";
      return;
    }
    share_before = share_after;
  }
}

}  // namespace xk::test
