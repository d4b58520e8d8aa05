#include "modules/step_knobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "modules/module_registry.h"

namespace xk::step_knobs_test {
namespace {

// Gives every knob of the plan a value that differs from its base, by table position.
RunProfilePlan distinctPlan() {
  RunProfilePlan plan;
  int i = 0;
  for (const KnobDescriptor& k : knobTable()) {
    ++i;
    switch (k.type) {
      case KnobType::flag: setKnobValue(plan, k, knobValue(plan, k) != 0 ? 0 : 1); break;
      case KnobType::int32: setKnobValue(plan, k, 1000 + i); break;
      case KnobType::real: setKnobValue(plan, k, i + 0.25); break;
    }
  }
  return plan;
}

// A value a recipe could give the knob.
bool inRange(const KnobDescriptor& k, double v) {
  if (k.type == KnobType::flag) return v == 0 || v == 1;
  if (k.type == KnobType::int32 && v != std::floor(v)) return false;
  return v >= k.range.lo && v <= k.range.hi && !(k.range.above_lo && v == k.range.lo);
}

bool sameRow(const KnobDescriptor& a, const KnobDescriptor& b) {
  return std::string_view(a.name) == b.name && a.type == b.type && a.base == b.base && a.plan_flag == b.plan_flag &&
         a.plan_int == b.plan_int && a.plan_real == b.plan_real && a.config_flag == b.config_flag &&
         a.config_int == b.config_int && a.config_real == b.config_real &&
         a.profiles.diagnostic == b.profiles.diagnostic && a.profiles.stress == b.profiles.stress &&
         a.profiles.endurance == b.profiles.endurance && a.profiles.express == b.profiles.express &&
         a.range.lo == b.range.lo && a.range.hi == b.range.hi && a.range.above_lo == b.range.above_lo &&
         a.work_floor == b.work_floor;
}

// Every knob is named once, in byte order, with the fields of its type (or none, held by name), and
// every value its row gives (the base, each profile's, the work scale's floor) is one a recipe could
// hold.
TEST(KnobTable, EveryKnobNamedOnceSortedAndInRange) {
  const std::vector<KnobDescriptor>& table = knobTable();
  ASSERT_FALSE(table.empty());
  const RunProfilePlan base;
  for (size_t i = 0; i < table.size(); ++i) {
    const KnobDescriptor& k = table[i];
    if (i > 0) {
      EXPECT_LT(std::string_view(table[i - 1].name), k.name);
    }
    if (k.heldByName()) {
      EXPECT_FALSE(k.hasConfigField()) << k.name;
    } else {
      EXPECT_EQ(k.plan_flag != nullptr, k.type == KnobType::flag) << k.name;
      EXPECT_EQ(k.plan_int != nullptr, k.type == KnobType::int32) << k.name;
      EXPECT_EQ(k.plan_real != nullptr, k.type == KnobType::real) << k.name;
      EXPECT_EQ(k.base, 0) << k.name << ": a knob with a field starts from the field's initialiser";
    }
    EXPECT_TRUE(k.config_flag == nullptr || k.type == KnobType::flag) << k.name;
    EXPECT_TRUE(k.config_int == nullptr || k.type == KnobType::int32) << k.name;
    EXPECT_TRUE(k.config_real == nullptr || k.type == KnobType::real) << k.name;
    EXPECT_LE(k.range.lo, k.range.hi) << k.name;
    EXPECT_TRUE(inRange(k, knobValue(base, k))) << k.name;
    for (const std::optional<double>& v : {k.profiles.diagnostic, k.profiles.stress, k.profiles.endurance, k.profiles.express}) {
      if (v) {
        EXPECT_TRUE(inRange(k, *v)) << k.name << " " << *v;
      }
    }
    if (k.work_floor != kNotScaled) {
      EXPECT_EQ(k.type, KnobType::int32) << k.name;
      EXPECT_GE(k.work_floor, 1) << k.name;
      EXPECT_TRUE(inRange(k, k.work_floor)) << k.name;
    }
  }
}

// A knob that several steps read (the cold passes' switch, the copy checks' samples) is one row of
// the table, and every step that names it names that same row.
TEST(KnobTable, AKnobSeveralStepsNameIsOneRow) {
  std::map<std::string, int> naming_steps;
  for (const StepSpec* step : stepSpecs()) {
    for (const KnobDescriptor& k : step->knobs) {
      ++naming_steps[k.name];
      const KnobDescriptor* row = nullptr;
      for (const KnobDescriptor& t : knobTable()) {
        if (std::string_view(t.name) == k.name) row = &t;
      }
      ASSERT_NE(row, nullptr) << k.name;
      EXPECT_TRUE(sameRow(*row, k)) << step->name << " names " << k.name << " with another row";
    }
  }
  EXPECT_EQ(naming_steps.size(), knobTable().size());
  EXPECT_EQ(naming_steps["cold"], 2);
  EXPECT_GE(naming_steps["samples"], 2);
}

// The table of a list of steps holds each knob once however many steps name it, sorted: a step
// appended to the list brings its own knob.
TEST(KnobTable, TheTableOfGivenSteps) {
  static constexpr KnobDescriptor kScratch[] = {
      {.name = "aaa_scratch_iters", .type = KnobType::int32, .plan_int = &RunProfilePlan::heat_waves},
      {.name = "samples", .type = KnobType::int32, .plan_int = &RunProfilePlan::samples},
  };
  StepSpec scratch = stepSpec(StepId::codec);
  scratch.knobs = kScratch;
  std::vector<const StepSpec*> steps = stepSpecs();
  steps.push_back(&scratch);
  const std::vector<KnobDescriptor> table = knobTableOf(steps);
  ASSERT_EQ(table.size(), knobTable().size() + 1);
  EXPECT_STREQ(table.front().name, "aaa_scratch_iters");
  for (size_t i = 1; i < table.size(); ++i) EXPECT_TRUE(sameRow(table[i], knobTable()[i - 1])) << table[i].name;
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

// A knob without a field is held by name in the plan and the configuration alike: it reads its
// base until set, and holds a value of its type.
TEST(KnobTable, AKnobHeldByNameReadsItsBaseUntilSet) {
  static constexpr KnobDescriptor kIters = {.name = "scratch_iters", .type = KnobType::int32, .base = 7};
  static constexpr KnobDescriptor kSwitch = {.name = "scratch", .type = KnobType::flag, .base = 1};
  static constexpr KnobDescriptor kShare = {.name = "scratch_share", .type = KnobType::real, .base = 0.5};
  struct Case {
    const KnobDescriptor& knob;
    double set;
    double held;
  };
  for (const Case& c : {Case{kIters, 12.9, 12}, Case{kIters, -3.5, -3}, Case{kSwitch, 0, 0}, Case{kSwitch, 5, 1},
                        Case{kShare, 0.25, 0.25}}) {
    SCOPED_TRACE(std::string(c.knob.name) + " " + std::to_string(c.set));
    RunProfilePlan plan;
    TestConfig config;
    EXPECT_EQ(knobValue(plan, c.knob), c.knob.base);
    EXPECT_EQ(knobValue(config, c.knob), c.knob.base);
    setKnobValue(plan, c.knob, c.set);
    setKnobValue(config, c.knob, c.set);
    EXPECT_EQ(knobValue(plan, c.knob), c.held);
    EXPECT_EQ(knobValue(config, c.knob), c.held);
    EXPECT_EQ(plan.step_knobs, (std::map<std::string, double>{{c.knob.name, c.held}}));
  }
  // A knob with a field keeps its value there, never by name.
  static constexpr KnobDescriptor kGemmIters = {.name = "gemm_iters", .type = KnobType::int32,
                                                .plan_int = &RunProfilePlan::gemm_iters,
                                                .config_int = &TestConfig::gemm_iters};
  RunProfilePlan plan;
  TestConfig config;
  setKnobValue(plan, kGemmIters, 9);
  setKnobValue(config, kGemmIters, 9);
  EXPECT_EQ(plan.gemm_iters, 9);
  EXPECT_EQ(config.gemm_iters, 9);
  EXPECT_TRUE(plan.step_knobs.empty());
  EXPECT_TRUE(config.step_knobs.empty());
}

}  // namespace
}  // namespace xk::step_knobs_test
