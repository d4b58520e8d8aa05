// A card's ECC counters as the telemetry reads them, for tests of what is made of them.
#pragma once

#include <cstdint>

#include "hal/telemetry/telemetry.h"

namespace xk::test {

// Counters that were read (their own state collected): volatile corrected and uncorrected counts
// `vc` and `vu`, the uncorrected one in state `vstate`; lifetime (aggregate) counts `ac` and `au`,
// in state `astate`.
inline EccCounters ecc(uint64_t vc, uint64_t vu, ReadingState vstate, uint64_t ac, uint64_t au, ReadingState astate) {
  EccCounters c;
  c.volatile_corrected = vc;
  c.volatile_uncorrected = vu;
  c.volatile_uncorrected_state = vstate;
  c.aggregate_corrected = ac;
  c.aggregate_uncorrected = au;
  c.aggregate_state = astate;
  c.state = ReadingState::collected;
  return c;
}

}  // namespace xk::test
