// How far below a simulated card's modelled peak a measured rate may read. The host's own gaps
// between batches pass in the card's time, and they are longer where the host itself is slower: the
// sanitized build runs the same host code several times slower.
#pragma once

#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::test {

inline double measuredRateFloor() { return libraryUnderAddressSanitizer() ? 0.80 : 0.95; }

// A measured rate follows the modelled one: never above it, and below it only by what the host's
// own gaps cost the card's clock.
inline void expectMeasuredRate(double measured, double modelled, const std::string& what = "") {
  EXPECT_LE(measured, modelled * 1.01) << what;
  EXPECT_GE(measured, modelled * measuredRateFloor()) << what;
}

}  // namespace xk::test
