#include "modules/hotspot_read.h"

namespace xk {

Reading readHotspotWithRetry(IGpuTelemetry& telemetry) {
  Reading reading = telemetry.hotspotTemperature();
  for (int call = 1; call < 3 && reading.state == ReadingState::not_supported; ++call)
    reading = telemetry.hotspotTemperature();
  return reading;
}

}  // namespace xk
