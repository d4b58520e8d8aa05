#include "modules/compute/self_test_mark.h"

#include "core/inject_spec.h"
#include "core/metric_ids.h"

namespace xk {

void markSelfTest(std::string& banner, const std::string& description, MetricMap& metrics, GpuModuleResult& result) {
  if (!banner.empty()) return;
  banner = std::string(kSelfTestBanner) + description;
  setMetricIf(metrics, metric::gemm_injected_flag, true, Measurement(1.0));
  result.evidence = result.evidence.empty() ? banner : banner + "; " + result.evidence;
}

}  // namespace xk
