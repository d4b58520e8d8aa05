// Two rules over a card's burn-in result that route selection applies after the card's routes:
// the card sat in thermal slowdown for nearly the whole soak with its fans at full speed (a
// finding, and "thermal_pad" as a candidate), and the soak's hot window missed its power target
// while the core clock sat exactly at the card's maximum and nothing throttled it (an observation).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "judge/card/card_evidence.h"
#include "judge/card/finding.h"

namespace xk {

// A burn-in entry's metrics show the card held in thermal slowdown: "throttle_thermal_frac" at
// least 0.9, "edge_c_peak" within 2 degrees of "slowdown_c" or above, "fan_pct_peak" at least 95
// and the fans turning. Each of the four metrics must read as a finite number (a number or an
// object's "v"; a number written as text does not count). Reads nothing else.
bool thermalSlowdownHeld(const EntryMetrics& metrics);
bool thermalSlowdownHeld(const nlohmann::json& metrics);

// Adds "thermal_slowdown_held" (incomplete, unconfirmed, source "soak:thermal_slowdown_held") on
// the burn-in entry, and the candidate "thermal_pad", when thermalSlowdownHeld.
void addThermalSlowdownFinding(const CardEvidence& evidence, CardFindings& card);

// A stall count or starved flag is present and not a finite 0.
bool soakStalled(const EntryMetrics& metrics);
bool soakStalled(const nlohmann::json& metrics);

struct PowerWindowFacts {
  std::optional<double> clock_mean;
  std::optional<double> clock_floor;
  std::optional<double> max_clock;  // the inventory entry's "max_sm_mhz"
  std::optional<double> power_cap_frac;
  std::optional<double> thermal_frac;
  std::optional<double> hardware_thermal_frac;
  std::optional<double> hardware_brake_frac;
  bool no_window_keys = false;  // none of the heat-window members is present, whatever its value
  bool stalled = false;
  bool enabled_for_vendor = false;  // the rule's catalog entry applies to the card's vendor
};

// inventory may be null.
PowerWindowFacts powerWindowFacts(const EntryMetrics& metrics, const CardView* inventory);
PowerWindowFacts powerWindowFacts(const nlohmann::json& metrics, const nlohmann::json* inventory_entry);

// Adds the observation "power.window_miss_at_clock_ceiling" on the burn-in entry when its hot window
// missed its power target while the clock sat exactly at the card's maximum, nothing throttled it,
// no heat window ran and the soak did not stall.
void powerWindowRule(const CardEvidence& evidence, CardFindings& card);

}  // namespace xk
