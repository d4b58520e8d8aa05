#include "core/knob_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace xk {
namespace {

// Gives every knob of the plan a value that differs from its base, by table position.
RunProfilePlan distinctPlan() {
  RunProfilePlan plan;
  int i = 0;
  for (const KnobDescriptor& k : knobTable()) {
    ++i;
    switch (k.type) {
      case KnobType::flag: plan.*k.plan_flag = plan.*k.plan_flag ? 0 : 1; break;
      case KnobType::int32: plan.*k.plan_int = 1000 + i; break;
      case KnobType::real: plan.*k.plan_real = i + 0.25; break;
    }
  }
  return plan;
}

TEST(KnobTable, FiftySevenNamedKnobsWithTheirPlaces) {
  const auto& table = knobTable();
  ASSERT_EQ(table.size(), 57u);
  EXPECT_STREQ(table.front().name, "bandwidth");
  EXPECT_STREQ(table[12].name, "cold");
  EXPECT_STREQ(table[13].name, "soak_s_sum");
  EXPECT_STREQ(table[14].name, "run_gfx");
  EXPECT_STREQ(table.back().name, "load_probe");
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    const KnobDescriptor& k = table[i];
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    // The switches, the burn-in seconds and the graphics load have no configuration field.
    EXPECT_EQ(k.hasConfigField(), i >= 15) << k.name;
    EXPECT_EQ(k.plan_flag != nullptr, k.type == KnobType::flag) << k.name;
    EXPECT_EQ(k.plan_int != nullptr, k.type == KnobType::int32) << k.name;
    EXPECT_EQ(k.plan_real != nullptr, k.type == KnobType::real) << k.name;
    EXPECT_TRUE(k.config_flag == nullptr || k.type == KnobType::flag) << k.name;
    EXPECT_TRUE(k.config_int == nullptr || k.type == KnobType::int32) << k.name;
    EXPECT_TRUE(k.config_real == nullptr || k.type == KnobType::real) << k.name;
  }
  EXPECT_EQ(names.count("p2p_time_budget_s") + names.count("vram_fraction"), 2u);
}

TEST(KnobTable, CopiesEveryConfiguredKnobAndNothingElse) {
  RunProfilePlan plan = distinctPlan();
  plan.compute = 0;  // switches and parameters are independent
  TestConfig config;
  config.run_id = "r1";
  copyKnobsToConfig(plan, config);
  for (const KnobDescriptor& k : knobTable()) {
    if (k.config_flag != nullptr) {
      EXPECT_EQ(config.*k.config_flag, plan.*k.plan_flag != 0) << k.name;
    } else if (k.config_int != nullptr) {
      EXPECT_EQ(config.*k.config_int, plan.*k.plan_int) << k.name;
    } else if (k.config_real != nullptr) {
      EXPECT_EQ(config.*k.config_real, plan.*k.plan_real) << k.name;
    }
  }
  EXPECT_EQ(config.gemm_iters, plan.gemm_iters);
  TestConfig untouched;
  EXPECT_EQ(config.buffer_bytes, untouched.buffer_bytes);
  EXPECT_EQ(config.load_gfx, untouched.load_gfx);
  EXPECT_EQ(config.soak_seconds, untouched.soak_seconds);
  EXPECT_FALSE(config.gemm_exact_seed.has_value());
  EXPECT_EQ(config.run_id, "r1");
  EXPECT_FALSE(static_cast<bool>(config.should_stop));
}

}  // namespace
}  // namespace xk
