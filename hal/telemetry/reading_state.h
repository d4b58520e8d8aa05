// How a value was obtained. Values are stored in run documents; never renumber.
#pragma once

#include <cstdint>

namespace xk {

enum class ReadingState : int32_t {
  collected = 0,
  not_supported = 1,
  permission_denied = 2,
  unavailable = 3,
  stale = 4,
  estimated = 5,
};

// "collected", "not_supported", "permission_denied", "unavailable", "stale", "estimated";
// any other value "unknown".
inline const char* readingStateName(ReadingState state) {
  switch (state) {
    case ReadingState::collected: return "collected";
    case ReadingState::not_supported: return "not_supported";
    case ReadingState::permission_denied: return "permission_denied";
    case ReadingState::unavailable: return "unavailable";
    case ReadingState::stale: return "stale";
    case ReadingState::estimated: return "estimated";
  }
  return "unknown";
}

// A value may be used when it was read or estimated.
inline bool isUsable(ReadingState state) {
  return state == ReadingState::collected || state == ReadingState::estimated;
}

}  // namespace xk
