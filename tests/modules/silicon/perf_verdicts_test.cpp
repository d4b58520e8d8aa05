/*
 * Checks the rules that turn measured rates, power and temperature into flags, evidence and a
 * status, using hand-made results and no card. validatePerfRates judges the sweep's rows,
 * applyPowerGate withdraws rates drawn at too little power, and markPerfNoRate then sets the
 * status from the rate keys that are left. They all edit the same GpuModuleResult, so their order
 * decides the outcome. Evidence is mostly compared in full, which makes its wording part of what
 * is tested.
 */
#include "modules/silicon/perf_verdicts.h"

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"

namespace xk::perf_verdicts_test {
namespace {

// Advice follows a failure's code: 1, a failed allocation, gets this text and 0 gets kResetAdvice.
const std::string kMemoryAdvice =
    "free GPU memory (close other GPU workloads) and re-test -- a device reset does not release memory another "
    "process holds";
const std::string kResetAdvice =
    "re-test after a device reset -- a failure that repeats points at this build's kernel or at the card, which "
    "this stage cannot tell apart";

bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }
// Throws when the key is absent, so a missing flag fails the test instead of reading as 0.
double value(const GpuModuleResult& r, uint16_t id) { return r.metrics.at(metricName(id)).v; }

// A row holds the precision, its rate, the failure text and the failure code. One row with a text
// withdraws the good 20.1 of fp32 as well, and the function returns false. The new evidence
// replaces the earlier note.
TEST(PerfVerdicts, AFailedPrecisionBesideRatedOnesSuppressesEveryRate) {
  GpuModuleResult r;
  r.evidence = "an earlier note";
  const std::vector<PrecisionRate> rows = {{"fp32", 20.1, "", 0},
                                           {"fp16", 0, "its buffers could not be allocated (cudaErrorMemoryAllocation)", 1}};
  EXPECT_FALSE(validatePerfRates(r, rows, false));
  EXPECT_EQ(value(r, metric::performance_noexec_flag), 1);
  EXPECT_EQ(r.evidence,
            "gemm rates suppressed: an attempted precision failed -- fp16 its buffers could not be allocated "
            "(cudaErrorMemoryAllocation) -- while other precisions produced rates on the same device. A precision "
            "that failed is not one this card lacks, and a sweep that failed part-way (a context dying after a WDDM "
            "TDR / GPU reset, a refused or faulting GEMM) cannot vouch for the rates beside it. No rate keys "
            "published; " +
                kMemoryAdvice + ".");
}

// The limit itself passes: 30 / 20 is exactly 1.5 and stands, while 40 / 20 = 2 is suppressed. An
// fp16 rate of 0 means there is nothing to compare with, so fp64 stands alone.
TEST(PerfVerdicts, Fp64AboveOneAndAHalfTimesFp16IsImpossible) {
  struct Case {
    double fp64, fp16;
    bool suppressed;
  } cases[] = {{40.0, 20.0, true}, {30.0, 20.0, false}, {40.0, 0, false}};
  for (const Case& c : cases) {
    GpuModuleResult r;
    const bool ok = validatePerfRates(r, {{"fp16", c.fp16, "", 0}, {"fp64", c.fp64, "", 0}}, false);
    EXPECT_EQ(ok, !c.suppressed) << c.fp64 << " " << c.fp16;
    if (c.suppressed) {
      EXPECT_EQ(r.evidence.rfind("gemm rates suppressed: fp64 measured faster than fp16 (40.0 vs 20.0 TFLOP/s) -- "
                                 "impossible on shipping silicon",
                                 0),
                0u);
    } else {
      EXPECT_TRUE(r.evidence.empty());
      EXPECT_FALSE(has(r, metric::performance_noexec_flag));
    }
  }
}

// An empty failure text with rate 0 means that no kernel exists; a text means that an attempt
// failed. The second case mixes both and has codes 0 and 1, so it gets both pieces of advice,
// memory first. The function returns true here, since there were no rates to suppress, yet it sets
// the no-execution flag.
TEST(PerfVerdicts, NoRateTextsNameFailuresAdviceAndMissingKernels) {
  struct Case {
    std::vector<PrecisionRate> rows;
    std::string evidence;
  } cases[] = {
      {{{"fp32", 0, "", 0}, {"fp16", 0, "", 0}},
       "perf: this build cannot run fp32, fp16 on this GPU: it has no kernel for them and nothing ran. This is a "
       "build without a path for this GPU, not a measurement of the card. Re-test with a build that supports this "
       "GPU."},
      {{{"fp32", 0, "a", 0}, {"fp16", 0, "b", 1}, {"int4", 0, "", 0}},
       "perf measured no GEMM rate: every precision it attempted failed -- fp32 a; fp16 b; this build cannot run "
       "int4 here -- so this stage measured nothing about the card's throughput. No rate keys published; " +
           kMemoryAdvice + "; " + kResetAdvice + "."},
  };
  for (const Case& c : cases) {
    GpuModuleResult r;
    EXPECT_TRUE(validatePerfRates(r, c.rows, false));
    EXPECT_EQ(value(r, metric::performance_noexec_flag), 1);
    EXPECT_EQ(r.evidence, c.evidence);
  }
  // After an operator's stop, missing rates say nothing about the card, so no flag is set.
  GpuModuleResult stopped;
  EXPECT_TRUE(validatePerfRates(stopped, {{"fp32", 0, "", 0}}, true));
  EXPECT_TRUE(stopped.metrics.empty());
}

// A row with no rate but no failure text is not reported. A failed re-run costs only the power
// figure, because the rates come from the clean pass before it.
TEST(PerfVerdicts, PowerRerunFailuresKeepTheRatesAndAdvise) {
  EXPECT_EQ(powerRerunFailureText({{"fp16", 0, "", 0}}), "");
  EXPECT_EQ(powerRerunFailureText({{"fp16", 0, "it produced no rate this time", 0}}),
            "perf: the power re-run failed -- fp16 it produced no rate this time -- so no board power is published "
            "for those precisions; their rates stand from the clean pass before it. To measure the power: " +
                kResetAdvice + ".");
}

GpuModuleResult ratedCard() {
  GpuModuleResult r;
  r.metrics["gemm_tflops_best_of_fp16"] = Measurement(80);
  r.metrics["gemm_tops_best_of_int8"] = Measurement(160);
  r.metrics["gemm_ratio_cv_fp16"] = Measurement(0.01);
  r.metrics["gemm_repeats_count_fp16"] = Measurement(5);
  r.metrics["gemm_power_w_mean_fp16"] = Measurement(280);
  r.metrics["vram_read_gbps_best_of"] = Measurement(900);
  return r;
}

// 75 of 300 W is 25% and passes; 60 of 300 W is 20% and gates. Rates go together with their spread
// and repeat counts, while the power mean and the memory rate stay. Unlike a failed sweep, the
// gate keeps the earlier note by appending it to its own text.
TEST(PerfVerdicts, TheGateWithdrawsRatesDrawnAtAlmostNoPower) {
  GpuModuleResult r = ratedCard();
  r.evidence = "perf: a note";
  EXPECT_FALSE(applyPowerGate(r, 75, 300));  // a quarter exactly does not gate
  EXPECT_TRUE(applyPowerGate(r, 60, 300));
  EXPECT_EQ(r.evidence,
            "gemm rates measured while the GPU drew 20% of its power cap -- the kernels did not execute on the device "
            "(reset/dead context); rates suppressed. Before this gate, the sweep noted: perf: a note");
  for (const char* gone : {"gemm_tflops_best_of_fp16", "gemm_tops_best_of_int8", "gemm_ratio_cv_fp16",
                           "gemm_repeats_count_fp16"}) {
    EXPECT_EQ(r.metrics.count(gone), 0u) << gone;
  }
  EXPECT_EQ(r.metrics.count("gemm_power_w_mean_fp16"), 1u);
  EXPECT_EQ(r.metrics.count("vram_read_gbps_best_of"), 1u);
  // Must follow the gate: with the rate keys gone, the result can no longer pass.
  markPerfNoRate(r, false);
  EXPECT_EQ(r.status, Status::Inconclusive);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind, FailureKind::driver_error);
  EXPECT_EQ(r.failure->context, "the perf sweep produced no credible result on this card");
}

// A result with a rate key passes. Without one it is Inconclusive, and the last argument tells an
// operator's stop, which records no failure, from a sweep that gave nothing.
TEST(PerfVerdicts, FinalStatus) {
  GpuModuleResult rated = ratedCard();
  markPerfNoRate(rated, false);
  EXPECT_EQ(rated.status, Status::Pass);
  EXPECT_FALSE(rated.failure.has_value());

  GpuModuleResult nothing;
  markPerfNoRate(nothing, false);
  EXPECT_EQ(nothing.status, Status::Inconclusive);
  EXPECT_EQ(value(nothing, metric::performance_noexec_flag), 1);
  EXPECT_EQ(nothing.evidence.rfind("perf measured no GEMM rate: no precision of the sweep produced one", 0), 0u);

  GpuModuleResult stopped;
  markPerfNoRate(stopped, true);
  EXPECT_EQ(stopped.status, Status::Inconclusive);
  EXPECT_FALSE(stopped.failure.has_value());
  EXPECT_EQ(stopped.evidence,
            "perf stopped by the operator before any GEMM rate was measured -- this stage measured nothing about the "
            "card's throughput");

  GpuModuleResult not_measured;
  markPerfNotMeasured(not_measured, "the SM-count query was refused");
  EXPECT_EQ(not_measured.evidence, "perf rates not measured: the SM-count query was refused");
  EXPECT_EQ(value(not_measured, metric::performance_noexec_flag), 1);
}

// 285 W of a 300 W limit should heat the die past 45 C within 120 s. At 40 C after 150 s the power
// reading is suspect and telemetry is not sane; after 90 s it is too early to judge, so the sanity
// flag is left out.
TEST(PerfVerdicts, PowerAgainstTemperature) {
  GpuModuleResult suspect;
  checkPowerAgainstTemperature(suspect, false, false, 285, 300, 40, 150);
  EXPECT_EQ(value(suspect, metric::power_reading_suspect_flag), 1);
  EXPECT_EQ(value(suspect, metric::performance_telemetry_sane_flag), 0);

  GpuModuleResult early;
  checkPowerAgainstTemperature(early, false, false, 285, 300, 40, 90);
  EXPECT_EQ(value(early, metric::power_reading_unevaluated_flag), 1);
  EXPECT_FALSE(has(early, metric::performance_telemetry_sane_flag));
  EXPECT_EQ(early.evidence,
            "perf: the power reading was not checked against the die temperature -- the board read 285 W of its 300 W "
            "limit with the die at 40 C, for 90 s, under the 120 s a die at its limit needs to heat past 45 C; the "
            "soak's own check decides");

  // At 70 C the die agrees with the power, so the suspect flag stays absent; either implausible
  // reading alone still makes the sanity flag 0.
  struct Case {
    bool power_implausible, temp_implausible;
    double edge;
    double sane;
  } cases[] = {{false, false, 70, 1}, {true, false, 70, 0}, {false, true, 70, 0}};
  for (const Case& c : cases) {
    GpuModuleResult r;
    checkPowerAgainstTemperature(r, c.power_implausible, c.temp_implausible, 285, 300, c.edge, 150);
    EXPECT_EQ(value(r, metric::performance_telemetry_sane_flag), c.sane);
    EXPECT_FALSE(has(r, metric::power_reading_suspect_flag));
  }
}

}  // namespace
}  // namespace xk::perf_verdicts_test
