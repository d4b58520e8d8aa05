#include "modules/silicon/latency_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::latency_levels_test {
namespace {

// Points on the grid's footprints (16 KiB, four steps per doubling) with the given cycles; every
// point's nanoseconds are its index plus 100, so a DRAM reading names the point it came from.
std::vector<LatencyPoint> stairs(const std::vector<double>& cycles) {
  std::vector<LatencyPoint> points;
  for (size_t i = 0; i < cycles.size(); ++i) {
    LatencyPoint p;
    p.bytes = uint64_t{16384} << (i / 4);
    p.bytes += p.bytes / 4 * (i % 4);
    p.cycles = cycles[i];
    p.ns = 100.0 + static_cast<double>(i);
    points.push_back(p);
  }
  return points;
}

TEST(LatencyLevels, StaircaseTable) {
  const struct {
    const char* name;
    std::vector<double> cycles;
    std::string refusal;
    int32_t levels;
    size_t llc_point;  // index of the last cache's last point
    double llc_cycles;
    double dram_ns;
  } cases[] = {
      {"two levels, DRAM point beyond the grid", {10, 10, 10, 30, 30, 30}, "", 1, 2, 10, 0},
      {"a one-point spike is passed over", {10, 10, 10, 50, 10, 10}, "fewer than two latency levels", 0, 0, 0, 0},
      {"levels that fall", {10, 10, 10, 30, 30, 30, 20, 20, 20}, "latency levels do not rise with the footprint", 0, 0, 0, 0},
      {"a last level too short to count", {10, 10, 10, 30, 30, 30, 90, 90}, "the slowest level stops before the end of the grid", 0, 0, 0, 0},
      {"a two-point plateau between levels is dropped", {10, 10, 10, 20, 20, 40, 40, 40}, "", 1, 2, 10, 0},
      {"the band is inclusive", {100, 100, 112, 300, 300, 300}, "", 1, 2, 100, 0},
      {"just outside the band starts a level", {100, 100, 100, 112.5, 112.5, 112.5, 300, 300, 300}, "", 2, 5, 112.5, 0},
      {"DRAM read at four times the last cache",
       {30, 30, 30, 30, 200, 200, 200, 200, 600, 600, 600, 600, 600, 600, 600, 600}, "", 2, 7, 200, 115},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LatencyPoint> points = stairs(c.cycles);
    const LatencyStaircase s = analyseStaircase(points);
    EXPECT_EQ(s.refusal, c.refusal);
    EXPECT_EQ(s.levels, c.levels);
    EXPECT_EQ(s.llcBytes, c.refusal.empty() ? points[c.llc_point].bytes : 0);
    EXPECT_DOUBLE_EQ(s.llcCycles, c.llc_cycles);
    EXPECT_DOUBLE_EQ(s.dramNs, c.dram_ns);
  }
}

TEST(LatencyLevels, SpikesBelongToNoLevelAndShortLevelsAreDropped) {
  const std::vector<LatencyPoint> points = stairs({10, 10, 60, 10, 30, 30, 90, 90, 90});
  const std::vector<std::vector<size_t>> levels = groupLatencyLevels(points);
  // Point 2 is a spike; 30, 30 is a plateau too short to count.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0], (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(levels[1], (std::vector<size_t>{6, 7, 8}));
  EXPECT_DOUBLE_EQ(levelMedian(points, {4, 5, 6}), 30);
}

}  // namespace
}  // namespace xk::latency_levels_test
