// The soak step's per-card verdicts after its windows: power cap, power target and violation shares.
#include "modules/soak/soak_card_verdicts.h"

#include <gtest/gtest.h>

#include <optional>

namespace xk::soak_card_verdicts_test {
namespace {

GpuModuleResult passingCardWith(std::initializer_list<std::pair<const char*, double>> values) {
  GpuModuleResult r;
  r.status = Status::Pass;
  for (const auto& [name, v] : values) r.metrics[name] = Measurement(v);
  return r;
}

TEST(SoakCardVerdicts, APowerCapBelowTheDefaultIsRecordedAndUnder85PercentWarns) {
  const struct {
    double limit, default_limit;
    std::optional<double> frac;
    bool verdict;
  } cases[] = {
      {240, 300, 0.8, true},  {270, 300, 0.9, false}, {290, 300, std::nullopt, false},
      {300, 300, std::nullopt, false}, {330, 300, 1.1, false}, {240, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    GpuModuleResult r = passingCardWith({{"power_limit_w", c.limit}, {"power_limit_default_w", c.default_limit}});
    judgePowerCap(r);
    const auto frac = findMetricValue(r, "power_cap_of_default_frac");
    ASSERT_EQ(frac.has_value(), c.frac.has_value()) << c.limit << "/" << c.default_limit;
    if (frac) {
      EXPECT_DOUBLE_EQ(*frac, *c.frac);
    }
    EXPECT_EQ(hasMetric(r, "power_cap_below_verdict_flag"), c.verdict) << c.limit;
    EXPECT_EQ(r.status, c.verdict ? Status::Warning : Status::Pass) << c.limit;
  }
  GpuModuleResult failed = passingCardWith({{"power_limit_w", 200}, {"power_limit_default_w", 300}});
  failed.status = Status::Fail;
  judgePowerCap(failed);
  EXPECT_EQ(failed.status, Status::Fail);
}

TEST(SoakCardVerdicts, ThePowerTargetAndItsMemoryLoadExemptions) {
  EXPECT_TRUE(powerTargetMissed(passingCardWith({{"soak_s_sum", 60}, {"power_limit_w", 300}, {"power_w_mean", 260}})));
  EXPECT_FALSE(powerTargetMissed(passingCardWith({{"soak_s_sum", 60}, {"power_limit_w", 300}, {"power_w_mean", 270}})));
  EXPECT_FALSE(powerTargetMissed(passingCardWith({{"soak_s_sum", 40}, {"power_limit_w", 300}, {"power_w_mean", 100}})));
  EXPECT_FALSE(powerTargetMissed(passingCardWith({{"soak_s_sum", 60}, {"power_w_mean", 100}})));

  const struct {
    bool memory_only, mma_mem;
    double recipe, traffic;
    bool exempt;
  } cases[] = {
      {false, true, 3, 0, false}, {true, false, 0, 0, true}, {true, true, 3, 0, true},   {true, true, 23.9, 0, true},
      {true, true, 10, 0, false}, {true, true, 0, 1e9, true}, {true, true, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(powerTargetExempt(passingCardWith({{"heater_mma_recipe_code", c.recipe}, {"vram_traffic_bytes_sum", c.traffic}}),
                                c.memory_only, c.mma_mem),
              c.exempt)
        << c.memory_only << c.mma_mem << " " << c.recipe << " " << c.traffic;
}

ViolationTimes violationCounters(uint64_t t_us, uint64_t power_ns, uint64_t thermal_ns) {
  ViolationTimes v;
  v.state = v.reference_state = ReadingState::collected;
  v.reference_time = t_us;
  v.power = {power_ns, ReadingState::collected, t_us};
  v.thermal = {thermal_ns, ReadingState::collected, t_us};
  return v;
}

TEST(SoakCardVerdicts, ViolationSharesOfTheStep) {
  GpuModuleResult r;
  // 10 s: power held 2.5 s; thermal's counter grew 10 s plus a rounding nanosecond (held to 1).
  recordViolationFractions(violationCounters(1000000, 0, 0), violationCounters(11000000, 2500000000ULL, 10000000001ULL), r);
  EXPECT_DOUBLE_EQ(findMetricValue(r, "violation_window_s").value_or(-1), 10.0);
  EXPECT_DOUBLE_EQ(findMetricValue(r, "violation_power_frac").value_or(-1), 0.25);
  EXPECT_EQ(findMetricValue(r, "violation_thermal_frac"), 1.0);
  EXPECT_FALSE(hasMetric(r, "violation_sync_boost_frac")) << "not read";

  GpuModuleResult over;  // a counter that grew past 1 + 1/d of the window is a misreading
  recordViolationFractions(violationCounters(0, 0, 0), violationCounters(1000, 0, 3000000), over);
  EXPECT_FALSE(hasMetric(over, "violation_thermal_frac"));
  EXPECT_EQ(findMetricValue(over, "violation_power_frac"), 0.0);

  GpuModuleResult backwards;
  recordViolationFractions(violationCounters(2000, 0, 0), violationCounters(1000, 0, 0), backwards);
  EXPECT_TRUE(backwards.metrics.empty());
  GpuModuleResult decreased;
  recordViolationFractions(violationCounters(0, 500, 0), violationCounters(1000, 100, 0), decreased);
  EXPECT_FALSE(hasMetric(decreased, "violation_power_frac"));
}

}  // namespace
}  // namespace xk::soak_card_verdicts_test
