// The windows of a soak step and what each one runs with.
#include "modules/soak/soak_window_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::soak_window_plan_test {
namespace {

// Checks how planSoakWindows divides a soak into memory, power and main windows from the run's
// settings, the card and a few override strings, and how three config builders turn that plan into
// the TestConfig of each window. The HBM helper takes a power limit because the memory kernel
// depends on it, while the GDDR one is fixed at 300 W. Each builder gets the run's own config and
// the plan, so no window is built from the config of the one before.
SoakPlanCard hbmPlanCard(int major, int minor, double limit_w = 700) { return {true, true, major, minor, limit_w}; }
SoakPlanCard gddrPlanCard(int major, int minor) { return {true, false, major, minor, 300}; }

TestConfig plannedSoak(int seconds, int memory_window_s) {
  TestConfig c;
  c.soak_seconds = seconds;
  c.memory_window_s = memory_window_s;
  return c;
}

TEST(SoakWindowPlan, WindowsOfEachCardAndLength) {
  TestConfig plateau = plannedSoak(900, 120);
  plateau.adaptive_plateau = true;
  TestConfig tensor_off = plannedSoak(900, 120);
  tensor_off.mma_select = 2;
  // A simulated machine's share of the fixed windows, never below the soak's floor of 8 s.
  TestConfig scaled_plateau = plateau;
  scaled_plateau.work_scale = 1e-4;
  TestConfig tenth_plateau = plateau;
  // A tenth of the 300 s windows is 30 s, but a tenth of the 60 s power window is 6 s and is
  // lifted to 8.
  tenth_plateau.work_scale = 0.1;
  TestConfig scaled_split = plannedSoak(900, 120);
  scaled_split.work_scale = 0.1;
  const struct {
    const char* name;
    TestConfig config;
    SoakPlanCard card;
    // The strings are positional and nullptr means unset: the first asks for the split by hand,
    // the second forces the power window on with "1" or off with "0".
    SoakPlanEnv env;
    int memory_s, power_s, main_s;
    bool split;
    // The label follows power_s: once there is a power window, the main window no longer claims
    // power and is called just "hotspot temp".
    std::string label;
  } cases[] = {
      {"9.0 HBM", plannedSoak(900, 120), hbmPlanCard(9, 0), {}, 450, 60, 450, true, "hotspot temp"},
      {"GDDR too short for a memory window", plannedSoak(100, 60), gddrPlanCard(8, 9), {}, 0, 0, 100, false,
       "power + hotspot temp"},
      {"GDDR memory window", plannedSoak(300, 60), gddrPlanCard(8, 9), {}, 60, 0, 240, false, "power + hotspot temp"},
      {"8.0 HBM splits without a power window", plannedSoak(600, 120), hbmPlanCard(8, 0), {}, 300, 0, 300, true,
       "power + hotspot temp"},
      {"split power window forced off", plannedSoak(900, 120), hbmPlanCard(9, 0), {nullptr, "0"}, 450, 0, 450, true,
       "power + hotspot temp"},
      {"split power window forced on a 10.0 card", plannedSoak(900, 120), hbmPlanCard(10, 0), {nullptr, "1"}, 450, 60, 450, true,
       "hotspot temp"},
      {"any other value: yes only on major 9", plannedSoak(900, 120), hbmPlanCard(10, 0), {nullptr, "yes"}, 450, 0, 450, true,
       "power + hotspot temp"},
      {"7.5 HBM2 split by hand", plannedSoak(300, 120), hbmPlanCard(7, 5), {"1"}, 150, 0, 150, true, "power + hotspot temp"},
      {"7.5 HBM2 split by hand with a power window", plannedSoak(300, 120), hbmPlanCard(7, 5), {"1", "1"}, 150, 60, 150, true,
       "hotspot temp"},
      {"7.5 HBM2 without the split", plannedSoak(300, 120), hbmPlanCard(7, 5), {}, 0, 0, 300, false, "power + hotspot temp"},
      {"split leaves under a minute", plannedSoak(100, 20), hbmPlanCard(9, 0), {}, 0, 60, 100, true, "hotspot temp"},
      {"adaptive plateau", plateau, hbmPlanCard(9, 0), {}, 300, 60, 300, true, "hotspot temp"},
      {"adaptive plateau, scaled to its floor", scaled_plateau, hbmPlanCard(9, 0), {}, 8, 8, 8, true, "hotspot temp"},
      {"adaptive plateau at a tenth", tenth_plateau, hbmPlanCard(9, 0), {}, 30, 8, 30, true, "hotspot temp"},
      {"a scaled split keeps soak_s's own halves", scaled_split, hbmPlanCard(9, 0), {}, 450, 8, 450, true,
       "hotspot temp"},
      {"tensor heater off", tensor_off, hbmPlanCard(9, 0), {}, 0, 0, 900, false, "power + hotspot temp"},
      {"no cards", plannedSoak(900, 120), SoakPlanCard{}, {}, 0, 0, 900, false, "power + hotspot temp"},
  };
  // A GDDR memory window is cut out of the soak, 300 = 60 + 240. A split halves it, 900 = 450 +
  // 450, and the power window's 60 s come on top. Halves of 100 s would be 50 s, under a minute,
  // so there the memory window is dropped and the main window keeps all 100 s.
  for (const auto& c : cases) {
    const SoakWindowPlan plan = planSoakWindows(c.config, c.card, c.env);
    EXPECT_EQ(plan.memory_s, c.memory_s) << c.name;
    EXPECT_EQ(plan.power_s, c.power_s) << c.name;
    EXPECT_EQ(plan.main_s, c.main_s) << c.name;
    EXPECT_EQ(plan.split, c.split) << c.name;
    EXPECT_EQ(plan.main_label, c.label) << c.name;
  }
}

TEST(SoakWindowPlan, TheSplitMemoryWindowsKernel) {
  // With no override the 10.0 and 10.3 cards read, and 9.0 reads at a 600 W limit but not at 700 W
  // or at 0. "read" and "recipe" force the answer either way; another word leaves the card's own
  // choice standing.
  const struct {
    SoakPlanCard card;
    const char* env;
    bool read;
  } cases[] = {
      {hbmPlanCard(10, 0), nullptr, true},       {hbmPlanCard(10, 3), nullptr, true},   {hbmPlanCard(9, 0, 600), nullptr, true},
      {hbmPlanCard(9, 0, 700), nullptr, false},  {hbmPlanCard(9, 0, 0), nullptr, false}, {hbmPlanCard(8, 0), nullptr, false},
      {hbmPlanCard(8, 0), "read", true},         {hbmPlanCard(10, 0), "recipe", false},  {hbmPlanCard(10, 0), "other", true},
  };
  for (const auto& c : cases) {
    SoakPlanEnv env;
    env.mma_split_mem = c.env;
    const SoakWindowPlan plan = planSoakWindows(plannedSoak(900, 120), c.card, env);
    // The kernel choice is checked for the memory half of a split, so the checks below mean
    // nothing for a plan that does not split.
    ASSERT_TRUE(plan.split);
    EXPECT_EQ(plan.memory_read, c.read) << c.card.major << "." << c.card.minor << " " << (c.env ? c.env : "unset");
    const TestConfig w = memoryWindowConfig(plannedSoak(900, 120), plan);
    EXPECT_EQ(w.load_hbm, c.read);
    EXPECT_EQ(w.load_mma_mem, !c.read);
    EXPECT_EQ(w.vram_rw_code, c.read ? 1 : 0);
  }
}

TEST(SoakWindowPlan, EachWindowsConfiguration) {
  TestConfig run = plannedSoak(900, 120);
  run.adaptive_plateau = true;
  run.load_raytrace = true;
  const SoakWindowPlan plan = planSoakWindows(run, hbmPlanCard(9, 0), {nullptr, nullptr, nullptr, "temp_hotspot"});

  const TestConfig memory = memoryWindowConfig(run, plan);
  EXPECT_EQ(memory.cap_source, "memheat");
  EXPECT_EQ(memory.soak_seconds, 300);
  EXPECT_FALSE(memory.load_gemm || memory.load_auto || memory.load_gfx || memory.max_power);
  EXPECT_TRUE(memory.load_raytrace && memory.skip_settle && memory.mma_memory_variant);
  EXPECT_EQ(memory.heat_hbm_mlp, 16);
  EXPECT_EQ(memory.load_probe, -1);
  EXPECT_EQ(memory.plateau_axis, 3);

  const TestConfig power = powerWindowConfig(run, plan);
  EXPECT_EQ(power.cap_source, "power");
  EXPECT_EQ(power.soak_seconds, 60);
  EXPECT_TRUE(power.load_compute && power.fp32_sgemm_form && power.skip_settle);
  // Ray tracing is on in the run and stays on in the memory window, but the power window switches
  // it off.
  EXPECT_FALSE(power.load_gemm || power.load_hbm || power.load_raytrace);

  const TestConfig main = mainWindowConfig(run, plan);
  EXPECT_EQ(main.cap_source, "hotspot");
  EXPECT_EQ(main.soak_seconds, 300);
  EXPECT_EQ(main.mma_select, 1);
  EXPECT_FALSE(main.load_hbm) << "the memory window ran";
  EXPECT_TRUE(main.gfx_temp_hotspot);
  EXPECT_EQ(main.plateau_axis, 1);

  TestConfig n_power = run;
  n_power.gfx_temp_n_power = true;
  EXPECT_FALSE(mainWindowConfig(n_power, plan).gfx_temp_hotspot);
  // With 100 s on this GDDR card the plan has neither a memory nor a power window, so the one
  // window left is named "any" instead of "hotspot".
  const SoakWindowPlan alone = planSoakWindows(plannedSoak(100, 60), gddrPlanCard(8, 9), {});
  EXPECT_EQ(mainWindowConfig(plannedSoak(100, 60), alone).cap_source, "any");
}

}  // namespace
}  // namespace xk::soak_window_plan_test
