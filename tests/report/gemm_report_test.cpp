#include "report/gemm_report.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::gemm_report_test {
namespace {

using test::cardResult;
using test::MetricValues;

// The rows of the ten floating precisions that hold no metric of their own.
std::string plainRows(const char* text, const std::vector<std::string>& skip) {
  std::string rows;
  for (const char* n : {"fp32", "tf32", "fp16", "bf16", "fp8e4m3", "fp8e5m2", "nvfp4", "mxfp8", "mxfp6", "mxfp4"}) {
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == n;
    if (!skipped) {
      char row[128];
      std::snprintf(row, sizeof row, "  %-7s %s\n", n, text);
      rows += row;
    }
  }
  return rows;
}

std::string printedGemm(const MetricValues& metrics) {
  return test::printed(printGemmResult, test::stepResult("gemm", {cardResult(0, metrics)}), Inventory{});
}

TEST(GemmReport, AFullCard) {
  const MetricValues metrics = {
      {"gemm_relative_error_ratio_peak_fp32", 1.0e-3}, {"gemm_tolerance_ratio_fp32", 1e-2},
      {"gemm_relative_error_ratio_peak_tf32", 1e-2},   {"gemm_tolerance_ratio_tf32", 1e-2},
      {"gemm_relative_error_ratio_peak_bf16", 0.02},   {"gemm_tolerance_ratio_bf16", 1e-2},
      {"gemm_relative_error_ratio_peak_mxfp8", 0.05},  {"gemm_tolerance_ratio_mxfp8", 0.0625},
      {"gemm_tolerance_ratio_fp8e4m3", 0.125},         {"gemm_measured_flag_nvfp4", 1},
      {"gemm_relative_error_uncertified_ratio_peak_nvfp4", 0.25},
      {"gemm_relative_error_uncertified_ratio_mean_nvfp4", 0.0125},
      {"gemm_relative_error_ratio_peak_nvfp4", 0.001}, {"gemm_tolerance_ratio_nvfp4", 0.5},
      // exact FP16
      {"gemm_exact_elements_count", 10485760}, {"gemm_exact_mismatches_count", 3}, {"gemm_exact_unwritten_count", 0},
      {"gemm_exact_repeat_mismatches_count", 0}, {"gemm_exact_freivalds_checks_count", 10},
      {"gemm_exact_freivalds_rejects_count", 1}, {"gemm_exact_ladder_repeats_count", 5},
      {"gemm_exact_ladder_reproduced_count", 5}, {"gemm_exact_ladder_fresh_repeats_count", 5},
      {"gemm_exact_ladder_fresh_reproduced_count", 4}, {"gemm_exact_input_halves_differ_count", 0},
      {"gemm_exact_recompute_words_count", 3}, {"gemm_exact_stack_excluded_flag", 1},
      {"gemm_exact_finding_signature_code", 4660}, {"gemm_exact_fp32_words_count", 3},
      {"gemm_exact_fp32_outside_count", 0},
      // exact INT8: certified, clean; INT4: uncertified; FP64: wrong with a ladder; FP32: stopped
      {"gemm_exact_compared_words_count_int8", 40960}, {"gemm_exact_compared_answers_count_int8", 10},
      {"gemm_exact_distinct_inputs_count_int8", 0}, {"gemm_exact_unwritten_words_count_int8", 0},
      {"gemm_exact_no_output_calls_count_int8", 0}, {"gemm_mismatches_count_int8", 0},
      {"gemm_exact_compared_words_count_int4", 4096}, {"gemm_mismatches_uncertified_count_int4", 2},
      {"gemm_mismatches_count_int4", 9}, {"gemm_exact_repeat_differs_count_int4", 1},
      {"gemm_exact_compared_words_count_fp64", 4096}, {"gemm_exact_compared_answers_count_fp64", 1},
      {"gemm_mismatches_count_fp64", 3}, {"gemm_exact_ladder_calls_count_fp64", 4},
      {"gemm_exact_ladder_same_words_count_fp64", 0}, {"gemm_exact_ladder_other_words_count_fp64", 0},
      {"gemm_exact_ladder_unwritten_calls_count_fp64", 0}, {"gemm_exact_stopped_flag_fp32", 1},
      {"gemm_exact_mismatches_uncertified_count_fp8e5m2", 6},
      {"accuracy_chain_relative_error_ratio_fp8e4m3", 0.0123}, {"accuracy_chain_layers_count", 8},
  };
  EXPECT_EQ(printedGemm(metrics),
            "  fp32    rel_err 1.00e-03  <= tol 1e-02\n"
            "  tf32    rel_err 1.00e-02  <= tol 1e-02\n"
            "  fp16    NOT bit-exact  (3 of 10485760 words differ)\n"
            "          repeats: 0 words unlike the first answer; Freivalds mod 2^61-1: 1 of 10 answers rejected\n"
            "          ladder: reproduced -- 5 of 5 repeats gave the same words, 4 of 5 in a fresh context; inputs "
            "read back from the card as sent (0 input halves changed); 3 wrong word(s) recomputed on the host; stack "
            "ruled out; signature 0x0000000001234\n"
            "          L3b: 3 wrong word(s) on the FP32 units, 0 outside the bound -- the tensor unit\n"
            "  bf16    rel_err 2.00e-02  >  tol 1e-02\n"
            "  fp8e4m3 wrote no output -- not measured\n"
            "  fp8e5m2 not_supported\n"
            "  nvfp4   rel_err max 2.50e-01 mean 1.25e-02  MEASURED (not certified)\n"
            "  mxfp8   rel_err 5.00e-02  <= tol 6.25e-02\n"
            "  mxfp6   not_supported\n"
            "  mxfp4   not_supported\n"
            "  int8    bit-exact  (0 of 40960 words differ, 10 answers; at 95%: failure rate < 2.6e-01 per answer only "
            "if answers fail independently)\n"
            "  int4    2 word(s) differ  MEASURED (not certified)\n"
            "          repeats: 1 words unlike the first answer\n"
            "  fp64    NOT bit-exact  (3 of 4096 words differ)\n"
            "          repeats: 0 words unlike the first answer\n"
            "          ladder: not reproduced in its own context -- no fresh context is climbed here, so nothing is "
            "concluded about a one-off -- 0 of 4 repeats gave the same words\n"
            "  fp32    exact check did not reach a conclusion -- not measured (the note says why)\n"
            "  fp8e5m2 exact inputs: 6 word(s) differ  MEASURED (not certified)\n"
            "  fidelity      8-layer chain rel_err (deployment proxy): FP8 1.2%\n");
}

TEST(GemmReport, RowsOfPrecisionsWithoutAVerdict) {
  struct Case {
    const char* what;
    MetricValues metrics;
    std::string text;
  } cases[] = {
      {"the walk stopped", {{"gemm_walk_stopped_flag", 1}}, plainRows("not run (the walk stopped)", {})},
      {"undecided wins over the element count",
       {{"gemm_exact_undecided_flag", 0}, {"gemm_exact_elements_count", 1048576}},
       plainRows("not_supported", {"fp16", "bf16", "fp8e4m3", "fp8e5m2", "nvfp4", "mxfp8", "mxfp6", "mxfp4"}) +
           "  fp16    exact check did not reach a conclusion -- not measured (the note says why)\n" +
           plainRows("not_supported", {"fp32", "tf32", "fp16"})},
      {"INT4 refused, a certified INT8 that saw 3 wrong words",
       {{"gemm_walk_stopped_flag", 1}, {"gemm_int4_refused_flag", 1},
        {"gemm_exact_compared_words_count_int8", 4096}, {"gemm_exact_compared_answers_count_int8", 1},
        {"gemm_mismatches_count_int8", 3}},
       plainRows("not run (the walk stopped)", {}) + "  int8    NOT bit-exact  (3 of 4096 words differ)\n" +
           "          repeats: 0 words unlike the first answer\n" +
           "  int4    not checked: the kernel's known-answer test failed here (the note says why)\n"},
      {"an exact format without a count", {{"gemm_walk_stopped_flag", 1}, {"gemm_exact_compared_words_count_int8", 0},
                                           {"gemm_exact_no_output_calls_count_int8", 2}},
       plainRows("not run (the walk stopped)", {}) + "  int8    no valid output -- not measured\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printedGemm(c.metrics), c.text) << c.what;
}

TEST(GemmReport, ACardWithoutMetricsShowsHeadErrorAndNote) {
  const ModuleResult r =
      test::stepResult("gemm", {cardResult(0, {}, "no product ran", "cudaMalloc: out of memory"), cardResult(1, {})});
  EXPECT_EQ(test::printed(printGemmResult, r, test::namedCards({"A", "B"})),
            "GPU 0 - A\n  error: cudaMalloc: out of memory\n  note          no product ran\nGPU 1 - B\n");
}

}  // namespace
}  // namespace xk::gemm_report_test
