// A soak window's heater decisions.
#include "modules/soak/heater_plan.h"

#include <gtest/gtest.h>

namespace xk::heater_plan_test {
namespace {

TEST(HeaterPlan, RolesFromTheWindowsLoadsAndTheCardsMemory) {
  const struct {
    const char* name;
    void (*change)(TestConfig&);
    bool hbm;
    bool graphics_alone, memory_shed, gemm_on;
    MmaRole role;
  } cases[] = {
      {"automatic on GDDR with graphics", [](TestConfig& c) { c.load_gfx = true; }, false, true, false, false,
       MmaRole::Die},
      {"automatic on GDDR without graphics", [](TestConfig&) {}, false, false, true, true, MmaRole::Die},
      {"automatic on HBM", [](TestConfig&) {}, true, false, false, true, MmaRole::Die},
      {"memory recipe", [](TestConfig& c) { c.load_auto = false, c.load_gemm = false, c.load_mma_mem = true; }, true,
       false, false, false, MmaRole::Memory},
      {"split memory recipe",
       [](TestConfig& c) { c.load_auto = false, c.load_gemm = false, c.load_mma_mem = true, c.mma_memory_variant = true; },
       true, false, false, false, MmaRole::MemoryStream},
      {"memory recipe beside the automatic one", [](TestConfig& c) { c.load_mma_mem = true; }, true, false, false, true,
       MmaRole::Die},
      {"recipe switched off", [](TestConfig& c) { c.load_mma_mem = true, c.mma_select = 2; }, true, false, false, true,
       MmaRole::Memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConfig cfg;
    c.change(cfg);
    const HeaterRoles r = heaterRoles(cfg, c.hbm);
    EXPECT_EQ(r.graphics_alone, c.graphics_alone);
    EXPECT_EQ(r.memory_shed, c.memory_shed);
    EXPECT_EQ(r.gemm_on, c.gemm_on);
    EXPECT_EQ(r.role, c.role);
  }
}

TEST(HeaterPlan, CopyRoundsLastAboutOneVerifyLaunch) {
  EXPECT_EQ(copyRounds(5, 0), 4);
  EXPECT_EQ(copyRounds(100, 1), 64);
  EXPECT_EQ(copyRounds(0.2, 1), 1);
  EXPECT_EQ(copyRounds(2.6, 1), 3);
  EXPECT_EQ(copyRounds(0, 1), 1);
}

}  // namespace
}  // namespace xk::heater_plan_test
