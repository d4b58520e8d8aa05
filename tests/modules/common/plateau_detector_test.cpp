#include "modules/common/plateau_detector.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::plateau_detector_test {
namespace {

// The first time (readings every 0.2 s from 0 to `until`) at which `fires` answers true; -1 for none.
template <typename F>
double firstFiring(double until, F fires) {
  for (int i = 0; i / 5.0 <= until; ++i)
    if (fires(i / 5.0)) return i / 5.0;
  return -1;
}

TEST(PlateauDetector, FiresOnlyOnceAWholeWindowIsCoveredWithinTheSpread) {
  const struct {
    double spread;  // of the readings: a sawtooth between 70 and 70 + spread
    double allowed;
    double fires_at;
  } cases[] = {{0.5, 0.75, 120}, {0.75, 0.75, 120}, {0.80, 0.75, -1}, {0.4, 0.5, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spread);
    PlateauDetector d(45, 120, c.allowed);
    EXPECT_EQ(firstFiring(300, [&](double t) { return d.add(t, 70 + (std::lround(t * 5) % 2) * c.spread); }),
              c.fires_at);
  }
  // Readings that start late: covered 120 s after the first one.
  PlateauDetector late(0.75);
  EXPECT_EQ(firstFiring(300, [&](double t) { return t >= 30 && late.add(t, 70); }), 150);
}

TEST(PlateauDetector, MeanBelowTheCapShareFiresFromItsFloor) {
  const struct {
    double mean_w;
    double cap_w;
    double fires_at;
  } cases[] = {{230, 300, 30}, {240, 300, -1}, {230, 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mean_w);
    PlateauDetector bail(30, 20, 0.8);
    EXPECT_EQ(firstFiring(100, [&](double t) { return t >= 10 && bail.meanBelow(t, c.mean_w, c.cap_w); }), c.fires_at);
  }
  // Cap 0 stores nothing: once a cap is known, the window is counted from the first stored reading.
  PlateauDetector bail(30, 20, 0.8);
  for (double t = 0; t < 40; t += 1) EXPECT_FALSE(bail.meanBelow(t, 100, 0));
  EXPECT_FALSE(bail.meanBelow(40, 100, 300));
  EXPECT_TRUE(bail.meanBelow(60, 100, 300));
}

}  // namespace
}  // namespace xk::plateau_detector_test
