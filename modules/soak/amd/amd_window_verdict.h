// The AMD soak's verdict on one card's leg: the power cap against the card's default, whether the
// power reading can be believed, whether the load collapsed, never reached the card's power or
// left the card idle, whether the die passed the throttle proxy, and on the hot leg whether the
// correctness verify proved that it ran. Pure: the card worker writes the metrics and status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace xk::rocm {

// What the card worker saw during the leg (its sampler's figures and the verify's answer).
struct SoakWindowSummary {
  double watched_s = 0;
  double soak_s = 0;  // from the sampler's start to the end of the tail
  double power_peak_w = 0;
  double power_mean_w = 0;  // 0 without a sample
  double power_limit_w = 0;
  double power_limit_default_w = 0;
  double power_cap_frac = 0;
  double die_peak_c = 0;
  double duty_frac = 1;  // busy over watched seconds; 1 when nothing was watched
  int32_t stall_count = 0;
  int64_t verify_failures = 0;
  bool max_power = false;
  bool hot_leg = false;
  bool verify_ran = false;
  std::string verify_note;  // why the verify did not prove itself; empty when it did
  bool stopped = false;     // the operator stopped the run: a verify that did not run was never started
};

struct SoakWindowVerdict {
  bool power_reading_suspect = false;  // at least 90 % of the limit on a die under 45 C
  bool power_collapse = false;
  bool window_under_powered = false;
  bool stress_incomplete = false;
  bool hot_over_throttle_proxy = false;  // the die reached 108 C
  bool cap_below_verdict = false;        // the cap is below 85 % of the default
  bool cap_differs = false;              // the cap is above the default or below 95 % of it
  double cap_of_default_frac = 0;
  Status status = Status::Pass;
  std::optional<Error> failure;
};

SoakWindowVerdict judgeSoakWindow(const SoakWindowSummary& s);

}  // namespace xk::rocm
