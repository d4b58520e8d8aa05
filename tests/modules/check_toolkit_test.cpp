#include "modules/check_toolkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/metric_catalog.h"

namespace xk::check_toolkit_test {
namespace {

TEST(CheckToolkit, MedianOfOddEvenAndEmptySeries) {
  EXPECT_EQ(median({3, 1, 2}), 2.0);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({}), 0.0);
  EXPECT_EQ(median({7.5}), 7.5);
}

TEST(CheckToolkit, RangeTestOfPublishedRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    bool outside;
  } cases[] = {{100000, false}, {0, false}, {12.5, false}, {-0.001, true}, {nan, true}, {100000.001, true}};
  for (const auto& c : cases) EXPECT_EQ(outsideZeroToMax(c.value, 100000), c.outside) << c.value;
}

TEST(CheckToolkit, GigabytesPerSecondUseTenToTheNinth) {
  EXPECT_DOUBLE_EQ(gbpsFromBytes(1000000000, 1000), 1.0);
  EXPECT_DOUBLE_EQ(gbpsFromBytes(268435456ull * 16, 2.0), 2147.483648);
  EXPECT_EQ(gbpsFromBytes(123456, 0), 0.0);
  EXPECT_EQ(gbpsFromBytes(123456, -1), 0.0);
}

TEST(CheckToolkit, SetMetricIfStoresOnlyWhenTheConditionHolds) {
  MetricMap metrics;
  const std::string name = metricName(metric::buffer_bytes);
  setMetricIf(metrics, metric::buffer_bytes, true, Measurement(4.0));
  ASSERT_EQ(metrics.count(name), 1u);
  setMetricIf(metrics, metric::buffer_bytes, false, Measurement(9.0));
  EXPECT_EQ(metrics.at(name).v, 4.0);
  setMetricIf(metrics, metric::buffer_bytes, true, Measurement(9.0));
  EXPECT_EQ(metrics.at(name).v, 9.0);
  EXPECT_EQ(metrics.size(), 1u);
}

}  // namespace
}  // namespace xk::check_toolkit_test
