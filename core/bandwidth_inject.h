// The self-test injector of the copy round trip: `XK_BANDWIDTH_INJECT` names one 64-bit word of
// the first card's round trip to corrupt after the copy back.
#pragma once

#include <cstdint>

namespace xk {

inline constexpr const char* kBandwidthInjectVariable = "XK_BANDWIDTH_INJECT";

struct BandwidthInject {
  int64_t word = -1;    // negative = disarmed
  uint64_t mask = 0x1;  // never 0

  bool armed() const { return word >= 0; }
};

// Parses a value of `XK_BANDWIDTH_INJECT` (null or empty: disarmed, silently); a malformed value
// is disarmed with the injector grammar's warning on standard error.
BandwidthInject parseBandwidthInject(const char* value);

// The variable as the process sees it now.
BandwidthInject bandwidthInjectFromEnvironment();

}  // namespace xk
