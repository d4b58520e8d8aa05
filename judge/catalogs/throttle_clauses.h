// Clauses that explain why a card's heat window or soak fell short: heat, the power limit, a limit
// set below the factory one, or a card waiting for work. All read one per-GPU entry's metrics as
// the run view holds them (run/run_view.h) and keep no state.
#pragma once

#include <string>

#include "judge/run/run_view.h"

namespace xk {

// Which throttle fractions describe the load.
struct ThrottleFracKeys {
  metric::Id thermal_key = metric::throttle_thermal_frac;  // fraction of samples with a driver thermal throttle flag
  metric::Id power_cap_key = metric::throttle_power_cap_frac;  // fraction of samples with the power-cap flag
  bool hotspot_window = false;  // the keys describe the hotspot heat window, not the whole soak
  bool valid = false;           // false: no pair describes the load and the keys mean nothing
};

// Without any window key ("edge_window_s", "power_window_s", "fallback_window_ran_flag") the
// whole-soak pair; with "edge_window_s" or "fallback_window_ran_flag" nothing valid; with only
// "power_window_s" the hotspot-window pair, valid when its thermal fraction reads as a fraction.
ThrottleFracKeys selectThrottleFracKeys(const EntryMetrics& metrics);
// The metric is stored as a number (or an object whose "v" is one) that lies in [0, 1]; `out` is
// written with the stored number whenever there is one.
bool readFraction(const EntryMetrics& metrics, metric::Id key, double& out);
// 0 when the keys are not valid or the thermal fraction is no fraction; otherwise 1, plus 2 when
// the thermal fraction is at least 0.5, plus 1 when the power-cap fraction is one and at least 0.5:
// 1 neither high, 2 power cap only, 3 heat only, 4 both.
int throttleClass(const EntryMetrics& metrics, const ThrottleFracKeys& keys);
// The metrics hold "edge_window_s", "power_window_s" or "fallback_window_ran_flag" (any value).
bool hasWindowKeys(const EntryMetrics& metrics);
// Empty, or " -- " and up to three pieces joined by "; ": the power share (only when asked for),
// the heat piece and the power-limit piece.
std::string throttleClause(const EntryMetrics& metrics, bool with_power_share);
// Empty, or "; " and what the driver's violation-time counters say about a soak span of at least
// 45 s with at least 10 % of it spent waiting for work.
std::string violationClause(const EntryMetrics& metrics);

}  // namespace xk
