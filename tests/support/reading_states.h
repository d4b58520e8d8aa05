#pragma once
// Short names of the reading states, for the tables of the telemetry tests. One definition for
// them all: the tests of a folder share a translation unit in the unity build.

#include "hal/telemetry/reading_state.h"

namespace xk::test {

inline constexpr ReadingState kCollected = ReadingState::collected;
inline constexpr ReadingState kNotSupported = ReadingState::not_supported;
inline constexpr ReadingState kUnavailable = ReadingState::unavailable;
inline constexpr ReadingState kEstimated = ReadingState::estimated;

}  // namespace xk::test
