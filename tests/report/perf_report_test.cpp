#include "report/perf_report.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::perf_report_test {
namespace {

using test::cardResult;

TEST(PerfReport, Blocks) {
  struct Case {
    const char* what;
    test::MetricValues metrics;
    const char* text;
  } cases[] = {
      {"rates in key order, with and without repeats; memory, clocks and power",
       {{"gemm_tops_best_of_int8", 660.6},
        {"gemm_tflops_best_of_fp16", 165.2},
        {"gemm_tflops_best_of_bf16", 165.25},
        {"gemm_repeats_count_bf16", 5},
        {"gemm_ratio_cv_bf16", 0.0123},
        {"gemm_repeats_count_fp16", 0},
        {"gemm_tflops_best_of_", 1},
        {"vram_read_gbps_best_of", 912.34},
        {"vram_read_repeats_count", 3},
        {"vram_read_ratio_cv", 0.002},
        {"performance_core_clock_mhz_peak", 2520},
        {"performance_memory_clock_mhz_peak", 10501},
        {"power_w_mean", 401.4},
        {"power_w_peak", 449.6},
        {"power_limit_w", 450},
        {"performance_noexec_flag", 0}},
       "  bf16         165.25 TFLOP/s   best of 5, CV 1.2%\n"
       "  fp16         165.20 TFLOP/s\n"
       "  int8         660.60 TOPS\n"
       "  mem read      912.3 GB/s      best of 3, CV 0.2%\n"
       "  clock          2520 MHz peak, memory 10501 MHz\n"
       "  power           401 W mean, 450 W peak  (cap 450 W)\n"},
      {"nothing measured", {{"vram_read_gbps_best_of", 0}, {"performance_memory_clock_mhz_peak", 10501},
                            {"performance_noexec_flag", 1}},
       "  no rate published -- this stage measured nothing it can vouch for on this device\n"},
      {"a flag of 2 is no warning", {{"performance_noexec_flag", 2}}, ""},
      {"no metrics", {}, ""},
  };
  for (const Case& c : cases) {
    const ModuleResult r = test::stepResult("perf", {cardResult(0, c.metrics, "n")});
    EXPECT_EQ(test::printed(printPerfResult, r, Inventory{}), std::string(c.text) + "  note          n\n") << c.what;
  }
}

}  // namespace
}  // namespace xk::perf_report_test
