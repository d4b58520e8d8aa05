#include "hal/telemetry/telemetry.h"

namespace xk {

ThrottleReasons throttleReasonsFromMask(uint64_t reasons, uint64_t supported) {
  ThrottleReasons r;
  r.gpu_idle = reasons & kThrottleGpuIdle;
  r.applications_clocks = reasons & kThrottleApplicationsClocks;
  r.sw_power_cap = reasons & kThrottleSwPowerCap;
  r.hw_slowdown = reasons & kThrottleHwSlowdown;
  r.sync_boost = reasons & kThrottleSyncBoost;
  r.sw_thermal = reasons & kThrottleSwThermal;
  r.hw_thermal = reasons & kThrottleHwThermal;
  r.hw_power_brake = reasons & kThrottleHwPowerBrake;
  r.display_clock = reasons & kThrottleDisplayClock;
  r.known = true;
  r.reliability = reasons & kThrottleReliability;
  r.board_limit = reasons & kThrottleBoardLimit;
  const uint64_t extended = kThrottleBoardLimit | kThrottleReliability;
  r.extended_known = (supported & extended) == extended;
  r.state = ReadingState::collected;
  return r;
}

}  // namespace xk
