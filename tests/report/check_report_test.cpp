#include "report/check_report.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::check_report_test {
namespace {

using test::cardResult;
using test::stepResult;

TEST(CheckReport, EachStepFindsItsReportByItsWholeName) {
  const Inventory inventory = test::namedCards({"Card A"});
  const ModuleResult sm = stepResult("x", {cardResult(0, {{"verify_compute_units_covered_count", 4},
                                                         {"compute_unit_total_count", 4}})});
  const ModuleResult vram = stepResult("x", {cardResult(0, {{"vram_sweep_mismatches_count", 0}})});
  struct Case {
    const char* step;
    const ModuleResult& result;
    const char* first_line;  // empty: the step has no report
  } cases[] = {
      {"sm-check", sm, "  SMs covered     4 / 4\n"},
      {"sm-check-cold", sm, "  SMs covered     4 / 4\n"},
      {"vram", vram, "  tested        0.00 / 0.00 GiB  (0% of total) over 0 patterns\n"},
      {"vram-cold", vram, "  tested        0.00 / 0.00 GiB  (0% of total) over 0 patterns\n"},
      {"burnin", sm, ""},
      {"sm-check ", sm, ""},
      {"unknown", sm, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const bool has_report = printCheckReport(c.step, c.result, inventory);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(has_report, *c.first_line != '\0') << c.step;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.first_line) << c.step;
  }
  for (const char* step : {"gemm", "perf", "silicon", "sparse", "codec", "bandwidth", "interconnect", "nccl"})
    EXPECT_NE(checkReportFor(step), nullptr) << step;
}

// A card's block is headed by its card when the step ran on several cards, or on one card of a
// machine of several, so that no result of a machine of two reads as every card's.
TEST(CheckReport, TheCardHeadWhenTheStepOrTheMachineHasMoreThanOneCard) {
  const Inventory inventory = test::namedCards({"Card A", ""});
  const Inventory one = test::namedCards({"Card A"});
  const auto head = [&](const GpuModuleResult& g, size_t results, const Inventory& cards) {
    testing::internal::CaptureStdout();
    printResultHeader(g, cards, results);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(head(cardResult(0, {}), 1, one), "");
  EXPECT_EQ(head(cardResult(0, {}, "", "cudaMalloc: out of memory"), 1, one), "  error: cudaMalloc: out of memory\n");
  EXPECT_EQ(head(cardResult(1, {}), 1, inventory), "GPU 1 - GPU\n");
  EXPECT_EQ(head(cardResult(0, {}), 2, inventory), "GPU 0 - Card A\n");
  EXPECT_EQ(head(cardResult(1, {}, "", "lost"), 2, inventory), "GPU 1 - GPU\n  error: lost\n");  // an empty name
  EXPECT_EQ(head(cardResult(5, {}), 2, inventory), "GPU 5 - GPU\n");                             // no such card
}

TEST(CheckReport, TruncatedIntStaysInRange) {
  EXPECT_EQ(truncatedInt(1.9), 1);
  EXPECT_EQ(truncatedInt(-1.9), -1);
  EXPECT_EQ(truncatedInt(1e300), 2147483647);
  EXPECT_EQ(truncatedInt(-1e300), -2147483647 - 1);
  EXPECT_EQ(truncatedInt(0.0 / 0.0), 0);
}

}  // namespace
}  // namespace xk::check_report_test
