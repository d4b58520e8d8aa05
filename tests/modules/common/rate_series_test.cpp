#include "modules/common/rate_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/check_toolkit.h"

namespace xk::rate_series_test {
namespace {

TEST(RateSeries, Statistics) {
  EXPECT_DOUBLE_EQ(sampleStdDev({1, 3}), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(coefficientOfVariation({1, 3}), std::sqrt(2.0) / 2);
  EXPECT_EQ(coefficientOfVariation({0, 0}), 0);
  EXPECT_EQ(coefficientOfVariation({}), 0);
  double mean = -1, cv = -1;
  meanAndCv({}, mean, cv);
  EXPECT_EQ(mean, 0);
  EXPECT_EQ(cv, 0);
}

TEST(RateSeries, WindowsStopOnceFiveAgreeWithinThreePercent) {
  struct Case {
    std::vector<double> rates;
    int tried, state;
    double best;
  } cases[] = {
      {{100, 101, 99, 100, 100}, 5, 1, 101},
      {{100, 110, 90, 100, 112, 88, 100, 110, 90}, 9, 2, 112},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 0, 0},
      {{100, 0, 101, 99, 100, 100}, 6, 1, 101},  // a failed window does not count towards the five
  };
  for (const Case& c : cases) {
    size_t next = 0;
    const RateSeries s = runRateSeries(5, 9, 0.03, [&] { return c.rates[next++]; });
    EXPECT_EQ(s.windows_tried, c.tried);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.best, c.best);
    EXPECT_EQ(s.rates_count, static_cast<int32_t>(s.rates.size()));
  }
}

}  // namespace
}  // namespace xk::rate_series_test
