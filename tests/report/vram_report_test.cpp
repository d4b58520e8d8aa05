/*
 * Prints single-card VRAM results through printVramResult and compares the output with literal
 * text, so spacing, line order and left-out lines all count. Many of the table's rows start from
 * the metrics sweep() gives and add or replace a few; the rows on shared memory and on display use
 * spell out their own sizes and fractions. The second test takes one long evidence string and
 * undoes the printed wrapping to see that it comes back unchanged.
 */
#include "report/vram_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/report_fixture.h"

namespace xk::vram_report_test {
namespace {

using test::cardResult;
using test::MetricValues;

// 2^30 bytes. Being a double, it keeps products such as 16 * kGiB out of 32-bit integer range
// trouble.
constexpr double kGiB = 1073741824.0;

// The metrics of a clean sweep with `more` laid over them. The base figures agree with each other:
// 15 of 16 GiB is 0.9375, printed as 94%.
MetricValues sweep(MetricValues more) {
  MetricValues m = {{"vram_tested_bytes_sum", 15 * kGiB},
                    {"vram_size_bytes_total", 16 * kGiB},
                    {"vram_coverage_frac", 0.9375},
                    {"vram_patterns_run_count", 5},
                    {"vram_sweep_mismatches_count", 0}};
  // Assignment lets an entry of `more` replace a base one, where insert would keep the base value.
  // The failing card's row needs this to turn 0 mismatches into 2.
  for (const auto& [k, v] : more) m[k] = v;
  return m;
}

// What sweep({}) must print, and the opening lines of the rows that only add metrics to it. A
// change to the base figures in sweep() has to be matched here.
constexpr const char* kTested = "  tested        15.00 / 16.00 GiB  (94% of total) over 5 patterns\n  mismatches    0\n";

// The note's figures follow from the metrics. With 0.75 of 16 GiB free, 4 GiB is in use; a host
// budget of 4 out of 12 GiB free leaves 8 kept free, while a budget of 0 expects the "by design"
// wording with 0.5 x 12 = 6 GiB. In the last display row 0.005 of 8 GiB free is 0.04 GiB unswept,
// and that line is left out. The soak rate 0.25 is an exact tie, expected to round to the even
// 0.2.
TEST(VramReport, Blocks) {
  struct Case {
    const char* what;
    MetricValues metrics;
    // A std::string because rows build it by appending to kTested; a pointer would dangle once the
    // temporary sum is gone.
    std::string text;
    // The defaults let a passing row without evidence end after its text, so these two members
    // stay last.
    Status status = Status::Pass;
    const char* evidence = "";
  } cases[] = {
      {"coverage above the threshold, no note", sweep({}), kTested},
      {"march counted", sweep({{"vram_march_mismatches_count", 0}, {"vram_march_elements_count", 12}}),
       std::string(kTested) + "  march         12 element(s): 0 mismatch(es), counted in the line above\n"},
      {"march stopped", sweep({{"vram_march_elements_count", 12}}),
       std::string(kTested) + "  march         12 element(s), stopped before its end\n"},
      {"march of no element", sweep({{"vram_march_elements_count", 0}}), kTested},
      {"retention and soak without errors",
       sweep({{"vram_retention_s", 60}, {"vram_soak_s", 120}, {"vram_soak_iterations_count", 7},
              {"vram_soak_first_fail_iteration_code", 0}}),
       std::string(kTested) + "  retention     60s idle soak: 0 word(s) changed\n" +
           "  soak          120s, 7 sweep(s): 0.0 err/min\n"},
      {"soak with an error",
       sweep({{"vram_soak_s", 120}, {"vram_soak_iterations_count", 7}, {"vram_soak_errors_per_min", 0.25},
              {"vram_soak_first_fail_iteration_code", 3}}),
       std::string(kTested) + "  soak          120s, 7 sweep(s): 0.2 err/min  (first error on sweep 3)\n"},
      {"needs administrator wins",
       sweep({{"vram_memory_clock_sweep_needs_admin_flag", 1}, {"vram_memory_clock_sweep_available_flag", 1},
              {"vram_memory_clock_errors_count_9000", 0}}),
       std::string(kTested) + "  mclk-sweep    the driver refused to lock the memory clock (permission denied; locking it needs root)\n"},
      {"the 10000 MHz line before 9000",
       sweep({{"vram_memory_clock_sweep_available_flag", 1}, {"vram_memory_clock_errors_count_9000", 0},
              {"vram_memory_clock_errors_count_10000", 4}}),
       std::string(kTested) + "  mclk-sweep    error-rate vs memory clock:\n" +
           "                10000 MHz: 4 error(s)\n                9000 MHz: 0 error(s)\n"},
      {"shared memory, kept free for the system",
       {{"vram_tested_bytes_sum", 4 * kGiB}, {"vram_size_bytes_total", 16 * kGiB}, {"vram_coverage_frac", 0.25},
        {"vram_free_frac", 0.75}, {"vram_tested_of_free_frac", 0.5}, {"vram_host_budget_bytes", 4 * kGiB},
        {"vram_free_bytes", 12 * kGiB}},
       "  tested        4.00 / 16.00 GiB  (25% of total) over 0 patterns\n  mismatches    0\n"
       "  note          this GPU's memory is shared with the computer: 4.00 GiB was in use by the\n"
       "                system when the sweep began, and 8.00 GiB was kept free for it.\n"},
      {"shared memory, swept by design",
       {{"vram_tested_bytes_sum", 4 * kGiB}, {"vram_size_bytes_total", 16 * kGiB}, {"vram_free_frac", 0.75},
        {"vram_tested_of_free_frac", 0.5}, {"vram_host_budget_bytes", 0}, {"vram_free_bytes", 12 * kGiB}},
       "  tested        4.00 / 16.00 GiB  (0% of total) over 0 patterns\n  mismatches    0\n"
       "  note          this GPU's memory is shared with the computer: 4.00 GiB was in use by the\n"
       "                system when the sweep began;\n"
       "                12.00 GiB was free and this step swept 50% of it (6.00 GiB) by design.\n"},
      {"shared memory, nothing tested",
       {{"vram_coverage_frac", 0.5}, {"vram_host_budget_bytes", 4 * kGiB}},
       "  tested        0.00 / 0.00 GiB  (50% of total) over 0 patterns\n  mismatches    0\n"},
      {"display and driver, with the unswept line",
       {{"vram_tested_bytes_sum", 8 * kGiB}, {"vram_size_bytes_total", 16 * kGiB}, {"vram_coverage_frac", 0.5},
        {"vram_free_frac", 0.75}, {"vram_tested_of_free_frac", 0.9}},
       "  tested        8.00 / 16.00 GiB  (50% of total) over 0 patterns\n  mismatches    0\n"
       "  note          4.00 GiB held by display/driver/other - not addressable to us at all;\n"
       "                12.00 GiB was free and this step swept 90% of it (10.80 GiB) by design.\n"
       "                CUDA addresses are virtual, so full-chip coverage needs a free /\n"
       "                headless GPU. ECC + row-remap counters (telemetry) cover all\n"
       "                physical VRAM continuously (if ECC available).\n"},
      {"display and driver, 0.04 GiB unswept is not reported, no coverage counts as 0",
       {{"vram_tested_bytes_sum", 8 * kGiB}, {"vram_size_bytes_total", 16 * kGiB}, {"vram_free_frac", 0.5},
        {"vram_tested_of_free_frac", 0.995}},
       "  tested        8.00 / 16.00 GiB  (0% of total) over 0 patterns\n  mismatches    0\n"
       "  note          8.00 GiB held by display/driver/other - not addressable to us at all;\n"
       "                CUDA addresses are virtual, so full-chip coverage needs a free /\n"
       "                headless GPU. ECC + row-remap counters (telemetry) cover all\n"
       "                physical VRAM continuously (if ECC available).\n"},
      {"a failing card's evidence is its bad words", sweep({{"vram_sweep_mismatches_count", 2}}),
       "  tested        15.00 / 16.00 GiB  (94% of total) over 5 patterns\n  mismatches    2\n"
       "  bad words     0x1000: expected 0xffffffff read 0xfffffffe\n",
       Status::Fail, "0x1000: expected 0xffffffff read 0xfffffffe"},
      {"no metrics: head, error and evidence only", {}, "  note          the card was lost\n", Status::Inconclusive,
       "the card was lost"},
  };
  for (const Case& c : cases) {
    const ModuleResult r = test::stepResult("vram", {cardResult(0, c.metrics, c.evidence, std::nullopt, c.status)});
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; `what` names the
    // row that failed.
    EXPECT_EQ(test::printed(printVramResult, r, test::namedCards({"Card"})), c.text) << c.what;
  }
}

// A failing sweep's bad words (many hundreds of characters) are wrapped to the console's width,
// 100 columns when the output is not a terminal, each further line under the values, no word lost.
TEST(VramReport, TheBadWordsWrapToTheConsoleWidth) {
  // Twenty entries of 43 characters joined by 19 two-character separators make 898 characters.
  std::string evidence;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) evidence += "; ";
    evidence += "0x" + std::to_string(1000 + i * 64) + ": expected 0xffffffff read 0xfffffffe";
  }
  // Guards the test's own input: a shorter string might fit on too few lines to exercise the
  // wrapping.
  ASSERT_GT(evidence.size(), 800u);
  const ModuleResult r = test::stepResult(
      "vram", {cardResult(0, {{"vram_sweep_mismatches_count", 20}}, evidence, std::nullopt, Status::Fail)});
  const std::string text = test::printed(printVramResult, r, test::namedCards({"Card"}));
  const size_t at = text.find("  bad words     ");
  // Must stop the test here, since substr throws when given npos.
  ASSERT_NE(at, std::string::npos) << text;
  // Reads from the label to the end of the output, so a block printed after the bad words would
  // end up in `joined` and fail the comparison.
  std::istringstream lines(text.substr(at));
  std::string line, joined;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 100u) << line;
    // The label with its padding is 16 characters wide, and further lines carry 16 blanks in its
    // place, which leaves 84 columns for the values.
    EXPECT_EQ(line.compare(0, 16, count == 0 ? "  bad words     " : std::string(16, ' ')), 0) << line;
    // Each line break stands for one blank of the evidence, so a single blank is put back between
    // lines.
    joined += (count == 0 ? "" : " ") + line.substr(16);
    ++count;
  }
  // At 84 characters a line, 898 characters need at least 11 lines.
  EXPECT_GT(count, 8);
  // A word lost, repeated or split across lines would make the rejoined text differ.
  EXPECT_EQ(joined, evidence);
}

}  // namespace
}  // namespace xk::vram_report_test
