#include "report/silicon_reports.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::silicon_reports_test {
namespace {

using test::cardResult;
using test::MetricValues;

struct Case {
  const char* what;
  MetricValues metrics;
  const char* text;
};

template <typename Report>
void expectBlocks(Report report, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const ModuleResult r = test::stepResult("x", {cardResult(0, c.metrics, "the note")});
    EXPECT_EQ(test::printed(report, r, Inventory{}), std::string(c.text) + "  note          the note\n") << c.what;
  }
}

TEST(SmCheckReport, Blocks) {
  expectBlocks(printSmCheckResult,
               {{"device-wide wins",
                 {{"verify_device_wide_flag", 1}, {"verify_threads_failed_count", 3}, {"compute_unit_total_count", 4}},
                 "  miscompute    3 failing threads (device-wide bit-exact)\n"},
                {"per SM, clean",
                 {{"verify_device_wide_flag", 0}, {"verify_compute_units_covered_count", 60},
                  {"compute_unit_total_count", 62}, {"verify_compute_units_failed_count", 0}},
                 "  SMs covered     60 / 62\n  SMs miscomputing 0\n"},
                {"per SM, two miscomputing, no thread count",
                 {{"verify_compute_units_covered_count", 62}, {"verify_compute_units_failed_count", 2}},
                 "  SMs covered     62 / 0\n  SMs miscomputing 2  (failing threads: 0)\n"},
                {"no metrics", {}, ""}});
}

TEST(SiliconReport, Blocks) {
  expectBlocks(printSiliconResult,
               {{"every line",
                 {{"silicon_compute_units_count", 128},
                  {"silicon_fp64_core_clock_mhz_median", 2520},
                  {"silicon_fp32_core_clock_mhz_median", 2519.6},
                  {"silicon_fp64_flops_per_unit_clock_ratio_median", 4},
                  {"silicon_fp32_flops_per_unit_clock_ratio_median", 256.013},
                  {"silicon_windows_attempted_count", 3},
                  {"silicon_fp64_windows_valid_count", 3},
                  {"silicon_fp32_windows_valid_count", 2},
                  {"silicon_window_compute_units_count", 32},
                  {"silicon_cache_levels_count", 2},
                  {"silicon_llc_footprint_bytes", 50331648},
                  {"silicon_llc_latency_cycles_median", 273},
                  {"silicon_dram_latency_ns", 235}},
                 "  units seen    128 compute units ran work\n"
                 "  clock FP64    2520 MHz counted in the kernel\n"
                 "  clock FP32    2520 MHz counted in the kernel\n"
                 "  FP64          4.00 FLOP per clock per unit (an FMA is 2)\n"
                 "  FP32          256.01 FLOP per clock per unit (an FMA is 2)\n"
                 "  windows       FP64 3, FP32 2 valid of 3 each, on 32 units\n"
                 "  caches        2 levels, the last to 48.0 MiB at 273 cycles per load\n"
                 "  DRAM          235 ns per load at four times the last cache\n"},
                {"only the attempted windows", {{"silicon_windows_attempted_count", 12}},
                 "  windows       FP64 0, FP32 0 valid of 12 each\n"}});
}

TEST(SparseReport, Blocks) {
  expectBlocks(printSparseResult,
               {{"checked, with the first answer",
                 {{"sparsity_mma_operations_count", 1048576}, {"sparsity_mismatches_count", 0},
                  {"sparsity_first_answer_words_count", 4096}, {"sparsity_first_answer_wrong_words_count", 1}},
                 "  sparse MMA    m16n8k64 INT8; 1.05e+06 MMAs checked; 0 mismatches\n"
                 "  first answer  1 of 4096 words wrong, 0 not written (compared on the host)\n"},
                {"no first answer words",
                 {{"sparsity_mma_operations_count", 512}, {"sparsity_first_answer_words_count", 0}},
                 "  sparse MMA    m16n8k64 INT8; 512 MMAs checked; 0 mismatches\n"}});
}

}  // namespace
}  // namespace xk::silicon_reports_test
