// The arguments every peak-rate kernel takes, on both vendors.
#pragma once

#include <cstdint>

namespace xk {

// The loop count and the output of one float per thread.
struct PeakArgs {
  int32_t iterations = 0;
  float* output = nullptr;
};

}  // namespace xk
