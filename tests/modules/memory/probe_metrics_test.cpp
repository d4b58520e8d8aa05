// The host half of the localiser's counter session through the toolkit's own host library, which
// knows the chips without a card.
#include "modules/memory/probe_metrics.h"

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"

namespace xk::probe_metrics_test {
namespace {

bool hostLibraryHere() {
  return counterSessionBuilt() && !test::libraryUnderAddressSanitizer() && loadProfilerLibraries();
}

// The chips of the reference cards: the configuration of the read metrics fits one probe.
TEST(ProbeMetrics, TheReadMetricsOfTheReferenceChips) {
  if (!hostLibraryHere()) GTEST_SKIP() << "no profiler headers or host library here";
  // What the CUDA 13.0 toolkit's host library makes of them.
  struct Case {
    const char* chip;
    size_t config_bytes;
    size_t prefix_bytes;
    size_t passes;
  };
  for (const Case& c : {Case{"AD102", 864, 124, 1}, Case{"GA102", 864, 124, 1}}) {
    Result<ProbeMetricPlan> plan = planProbeMetrics(c.chip, {});
    ASSERT_TRUE(plan) << c.chip << ": " << plan.error().context;
    EXPECT_EQ(plan->passes, c.passes) << c.chip;
    EXPECT_EQ(plan->config_image.size(), c.config_bytes) << c.chip;
    EXPECT_EQ(plan->counter_data_prefix.size(), c.prefix_bytes) << c.chip;
    // The three read metrics are one raw counter of the partitions, in its three roll-ups.
    ASSERT_EQ(plan->raw_metrics.size(), 1u) << c.chip;
    EXPECT_FALSE(plan->raw_metrics[0].empty()) << c.chip;
  }
}

// A chip the host library does not know: the failing call is the reason.
TEST(ProbeMetrics, AChipTheHostLibraryDoesNotKnow) {
  if (!hostLibraryHere()) GTEST_SKIP() << "no profiler headers or host library here";
  Result<ProbeMetricPlan> plan = planProbeMetrics("XX999", {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().context, "NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize(&sz)");
}

}  // namespace
}  // namespace xk::probe_metrics_test
