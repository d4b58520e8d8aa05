// The host's ambient temperature as the inventory keeps it.
#pragma once

#include "hal/telemetry/host_info.h"
#include "hal/telemetry/reading_state.h"

namespace xk {

struct AmbientAnswer {
  AmbientReading reading;
  ReadingState state = ReadingState::not_supported;
};

// This platform has no ambient-temperature source: 0 °C, empty source and sensor, not_supported,
// so nothing is recorded under the host's ambient keys.
AmbientAnswer readAmbient();

}  // namespace xk
