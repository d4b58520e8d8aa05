#include "modules/common/rate_series.h"

#include <algorithm>

#include "modules/check_toolkit.h"

namespace xk {

double coefficientOfVariation(const std::vector<double>& values) {
  double mean = 0, cv = 0;
  meanAndCv(values, mean, cv);
  return cv;
}

void meanAndCv(const std::vector<double>& values, double& mean, double& cv) {
  mean = 0;
  cv = 0;
  if (values.empty()) return;
  double sum = 0;
  for (double v : values) sum += v;
  mean = sum / static_cast<double>(values.size());
  if (mean > 0 && values.size() >= 2) cv = sampleStdDev(values) / mean;
}

RateSeries runRateSeries(int min_windows, int max_windows, double target_cv, const std::function<double()>& window) {
  RateSeries s;
  for (int i = 0; i < max_windows; ++i) {
    ++s.windows_tried;
    const double r = window();
    if (r > 0) s.rates.push_back(r);
    if (static_cast<int>(s.rates.size()) >= min_windows && target_cv >= coefficientOfVariation(s.rates)) {
      s.state = 1;
      break;
    }
  }
  if (s.rates.empty()) {
    const int32_t tried = s.windows_tried;
    s = RateSeries{};
    s.windows_tried = tried;
    s.state = 0;
    return s;
  }
  s.rates_count = static_cast<int32_t>(s.rates.size());
  s.best = *std::max_element(s.rates.begin(), s.rates.end());
  meanAndCv(s.rates, s.mean, s.cv);
  return s;
}

}  // namespace xk
