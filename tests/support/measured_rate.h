// How far below a simulated card's modelled peak a measured rate may read. The host's own gaps
// between batches pass in the card's time, and they are longer where the host itself is slower: the
// sanitized build runs the same host code several times slower.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace xk::test {

#if defined(XK_TESTS_UNDER_ASAN)
inline constexpr double kMeasuredRateFloor = 0.80;
#else
inline constexpr double kMeasuredRateFloor = 0.95;
#endif

// A measured rate follows the modelled one: never above it, and below it only by what the host's
// own gaps cost the card's clock.
inline void expectMeasuredRate(double measured, double modelled, const std::string& what = "") {
  EXPECT_LE(measured, modelled * 1.01) << what;
  EXPECT_GE(measured, modelled * kMeasuredRateFloor) << what;
}

}  // namespace xk::test
