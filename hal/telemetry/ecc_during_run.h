// The DRAM ECC errors a card counted during a run, from its counters read before the first step
// and after the last.
#pragma once

#include <cstdint>

#include "hal/telemetry/telemetry.h"

namespace xk {

// The ECC errors a run added, from the volatile or the lifetime counts.
struct EccDelta {
  uint64_t corrected = 0;
  uint64_t uncorrected = 0;
  bool aggregate = false;  // taken from the lifetime counts
  bool valid = false;
};

// Each candidate is valid only when its counts were collected both times and did not fall (a
// volatile count falls when the driver reloaded). The lifetime candidate leaves out what the
// volatile counts held at discovery. With both valid, the lifetime one wins only with more
// uncorrected errors, or as many and more corrected ones.
EccDelta eccDuringRun(const EccCounters& before, const EccCounters& after);

}  // namespace xk
