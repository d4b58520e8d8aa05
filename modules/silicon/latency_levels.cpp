/*
 * Groups latency points into levels and reads the last cache and DRAM figures from them.
 * groupLatencyLevels makes one pass, comparing each point with the median of the level built so
 * far; analyseStaircase then tests the levels before filling in the result. Levels hold indices
 * into the points, so they are meaningful only with the same vector.
 */
#include "modules/silicon/latency_levels.h"

#include <algorithm>
#include <cmath>

#include "modules/check_toolkit.h"

namespace xk {

namespace {
// Grid steps from a footprint to four times it.
constexpr size_t kFourTimesSteps = 8;
constexpr size_t kShortestLevel = 3;
constexpr double kLevelBand = 0.12;
}  // namespace

double levelMedian(const std::vector<LatencyPoint>& points, const std::vector<size_t>& level) {
  std::vector<double> cycles;
  cycles.reserve(level.size());
  for (size_t k : level) cycles.push_back(points[k].cycles);
  return median(std::move(cycles));
}

std::vector<std::vector<size_t>> groupLatencyLevels(const std::vector<LatencyPoint>& points) {
  std::vector<std::vector<size_t>> levels;
  std::vector<size_t> current;
  for (size_t k = 0; k < points.size(); ++k) {
    if (current.empty()) {
      current.push_back(k);
      continue;
    }
    const double m = levelMedian(points, current);
    const double band = kLevelBand * m;
    // With a median of 40 cycles the band is 4.8: 44 joins, 45 does not.
    if (std::fabs(points[k].cycles - m) <= band) {
      // The next point is compared with the old level's median, not with this point, so two
      // outliers in a row end the level even if they differ from each other.
      current.push_back(k);
    } else if (k + 1 == points.size() || std::fabs(points[k + 1].cycles - m) > band) {
      levels.push_back(std::move(current));
      current = {k};
    }
    // else: a one-point spike, in no level
  }
  if (!current.empty()) levels.push_back(std::move(current));
  // Removed only after grouping, so a short run still separates the levels on either side of it.
  std::erase_if(levels, [](const std::vector<size_t>& l) { return l.size() < kShortestLevel; });
  return levels;
}

LatencyStaircase analyseStaircase(const std::vector<LatencyPoint>& points) {
  LatencyStaircase out;
  const std::vector<std::vector<size_t>> levels = groupLatencyLevels(points);
  if (levels.size() < 2) {
    out.refusal = "fewer than two latency levels";
    return out;
  }
  std::vector<double> medians;
  for (const auto& level : levels) medians.push_back(levelMedian(points, level));
  for (size_t i = 1; i < medians.size(); ++i) {
    if (!(medians[i] > medians[i - 1])) {
      out.refusal = "latency levels do not rise with the footprint";
      return out;
    }
  }
  const std::vector<size_t>& dram = levels.back();
  if (dram.back() + 1 != points.size()) {
    out.refusal = "the slowest level stops before the end of the grid";
    return out;
  }
  const std::vector<size_t>& llc = levels[levels.size() - 2];
  out.levels = static_cast<int32_t>(levels.size() - 1);
  out.llcBytes = points[llc.back()].bytes;
  out.llcCycles = medians[levels.size() - 2];
  // At four steps per doubling, eight steps are 2^(8/4) = 4 times the footprint. If that index is
  // not in the DRAM level, dramNs stays 0 without a refusal.
  const size_t j = llc.back() + kFourTimesSteps;
  if (std::find(dram.begin(), dram.end(), j) != dram.end()) out.dramNs = points[j].ns;
  return out;
}

}  // namespace xk
