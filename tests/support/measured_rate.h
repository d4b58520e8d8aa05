// How far below a simulated card's modelled peak a measured rate may read. The host's own gaps
// between batches pass in the card's time, and they are longer where the host itself is slower: the
// sanitized build runs the same host code several times slower.
#pragma once

namespace xk::test {

#if defined(XK_TESTS_UNDER_ASAN)
inline constexpr double kMeasuredRateFloor = 0.80;
#else
inline constexpr double kMeasuredRateFloor = 0.95;
#endif

}  // namespace xk::test
