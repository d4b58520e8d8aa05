// A series of timed windows and its statistics: windows run until enough rates agree, and the
// spread of the rates kept. The perf step's peak rates and the memory read rate are measured so.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace xk {

// sampleStdDev (check_toolkit.h) / mean when the mean is above 0 and there are two values or more, else 0.
double coefficientOfVariation(const std::vector<double>& values);
// The mean (0 for no values) and the coefficient of variation.
void meanAndCv(const std::vector<double>& values, double& mean, double& cv);

// The outcome of a series of timed windows.
struct RateSeries {
  double best = 0;           // the largest window rate; 0 when there is none
  double mean = 0;
  double cv = 0;             // 0 with fewer than two rates or a mean not above 0
  int32_t rates_count = 0;   // windows that produced a rate (> 0)
  int32_t windows_tried = 0;
  int32_t state = 2;         // 0 no rate; 1 the spread reached the target; 2 ran out of windows
  std::vector<double> rates; // the window rates in the order measured
};

// Runs `window` (a window's rate, 0 when it failed) until `min_windows` rates have a coefficient of
// variation at or under `target_cv`, at most `max_windows` times.
RateSeries runRateSeries(int min_windows, int max_windows, double target_cv, const std::function<double()>& window);

}  // namespace xk
