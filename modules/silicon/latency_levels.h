// The level analysis of the cache latency staircase: points of (footprint, cycles per load,
// nanoseconds per load) in grid order become cache levels, the last cache's reach and latency, and
// the DRAM latency at four times the last cache's footprint. Pure host arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

struct LatencyPoint {
  uint64_t bytes = 0;  // the footprint
  double cycles = 0;   // core cycles per load
  double ns = 0;       // nanoseconds per load
};

// What the staircase found; every number is 0 when `refusal` says why it was not read.
struct LatencyStaircase {
  std::string refusal;
  int32_t levels = 0;     // cache levels
  uint64_t llcBytes = 0;  // largest footprint of the last cache level
  double llcCycles = 0;   // median cycles per load of the last cache level
  double dramNs = 0;      // ns per load at four times the last cache's footprint; 0 when not read
};

// The levels of the points (footprints rising, four grid steps per doubling), each a list of point
// indices: a point joins the current level when its cycles lie within 12 % (inclusive) of the
// level's median; a point outside whose next point is back inside is a spike and joins no level.
// Levels of fewer than 3 points are dropped.
std::vector<std::vector<size_t>> groupLatencyLevels(const std::vector<LatencyPoint>& points);

// The median cycles per load of one level.
double levelMedian(const std::vector<LatencyPoint>& points, const std::vector<size_t>& level);

// The staircase of the points: the last level is DRAM, the ones before it caches. Refuses with
// "fewer than two latency levels", "latency levels do not rise with the footprint" or "the slowest
// level stops before the end of the grid", tested in that order.
LatencyStaircase analyseStaircase(const std::vector<LatencyPoint>& points);

}  // namespace xk
