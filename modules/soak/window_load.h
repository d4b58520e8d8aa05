// Whether a soak window's load reached its card, told from the card's own readings rather than from
// what the loop queued: a card that drew under a share of its power limit while its utilisation
// read 0 was not loaded, and cannot pass the window (`window_under_powered_flag`).
#pragma once

#include <cstdint>
#include <string>

namespace xk {

// The share of its enforced power limit under which a card reading 0 % utilisation counts as idle.
// A loaded card draws near its limit, an idle one its idle power (60 W of a 170 W limit on the
// simulated card); the AMD soak draws its under-powered line at the same half of the limit.
inline constexpr double kUnderPoweredShare = 0.5;

// One telemetry sample shows no load: the utilisation reads 0 and the power is under the share of
// the limit, or there is no power or no limit to compare it with. A sample without a utilisation
// reading shows nothing either way.
bool sampleShowsNoLoad(bool util_read, uint32_t util_pct, bool power_read, double power_w, double limit_w);

// What one card read over the scored samples of one window.
struct WindowLoadReadings {
  int32_t samples = 0;         // scored samples
  int32_t util_samples = 0;    // of them, with a utilisation reading
  uint32_t util_pct_peak = 0;  // the highest of those readings
  int32_t power_samples = 0;   // of them, with a power reading
  double power_w_mean = 0;
  double limit_w = 0;          // the enforced limit last read; 0 when never read
};

struct WindowLoad {
  bool under_powered = false;
  std::string evidence;  // which window and what the card drew; empty when there is nothing to say
};

// The judgement of one window (`window` is its name, the window configuration's `cap_source`).
// Under-powered: the utilisation read 0 in every scored sample, and the mean power is under the
// share of the limit, or the card gave no power (or no limit) reading. A card that gave neither a
// power nor a utilisation reading is not judged, and its evidence says so. A window without a
// scored sample (stopped in its first seconds) says nothing.
WindowLoad judgeWindowLoad(const WindowLoadReadings& r, const std::string& window);

// The opening of the under-powered clause, by which a window merge finds it in a side window's
// evidence.
inline constexpr const char* kNotLoadedClause = "the card was not loaded in the ";

// The under-powered clause of `evidence` (from its opening to the next "; " or the end); empty when
// it holds none.
std::string notLoadedClauseOf(const std::string& evidence);

}  // namespace xk
