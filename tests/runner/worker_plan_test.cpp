#include "runner/worker_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_module.h"

namespace xk::worker_plan_test {
namespace {

constexpr uint64_t kGiB = 1073741824ull;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

SuiteStep stepOf(const RunProfilePlan& plan, const std::string& name) {
  for (const SuiteStep& s : suiteModulesFor(plan)) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no step " << name;
  return {};
}

class WorkerPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XK_DATA_DIR", m_store.path().c_str(), 1); }
  test::ScratchDir m_store;
};

TEST_F(WorkerPlanTest, AllowancesOfTheProfiles) {
  RunProfilePlan diagnostic = profilePlan("diagnostic", 0);
  RunProfilePlan stress = profilePlan("stress", 0);
  RunProfilePlan stress_max = stress;
  stress_max.max_power = 1;
  struct Case {
    const char* label;
    const RunProfilePlan* plan;
    const char* step;
    uint64_t cards;
    uint64_t memory;
    int32_t seconds;
  } cases[] = {
      {"diagnostic", &diagnostic, "burnin", 1, 24 * kGiB, 2706},
      {"diagnostic", &diagnostic, "pulse", 1, 24 * kGiB, 1240},
      {"diagnostic", &diagnostic, "vram", 1, 24 * kGiB, 1247},
      {"diagnostic", &diagnostic, "vram-cold", 1, 24 * kGiB, 1247},
      {"diagnostic", &diagnostic, "bandwidth", 1, 24 * kGiB, 1819},
      {"diagnostic", &diagnostic, "perf", 1, 24 * kGiB, 4106},
      {"diagnostic", &diagnostic, "silicon", 1, 24 * kGiB, 1200},
      {"diagnostic", &diagnostic, "interconnect", 2, 24 * kGiB, 1389},
      {"diagnostic 4 GiB", &diagnostic, "perf", 1, 4 * kGiB, 1593},
      {"diagnostic 8 GiB", &diagnostic, "perf", 1, 8 * kGiB, 1593},
      {"diagnostic unknown size", &diagnostic, "perf", 1, 0, 4106},
      {"stress", &stress, "burnin", 1, 24 * kGiB, 2352},
      {"stress max power", &stress_max, "burnin", 1, 24 * kGiB, 2220},
  };
  for (const Case& c : cases) {
    SuiteStep step = stepOf(*c.plan, c.step);
    EXPECT_EQ(stepAllowance(step, *c.plan, c.cards, c.memory), c.seconds) << c.label << " " << c.step;
  }
}

TEST_F(WorkerPlanTest, AllowancesAndTotalsAreCappedNotWrapped) {
  RunProfilePlan plan = profilePlan("diagnostic", kMax - 100);
  EXPECT_EQ(stepAllowance(stepOf(plan, "burnin"), plan, 1, 0), kMax);
  plan.vram_soak_s = kMax;
  EXPECT_EQ(stepAllowance(stepOf(plan, "vram"), plan, 1, 0), kMax);

  WorkerPlan small{{{"silicon", 1200}, {"burnin", 2706}, {"vram", 1247}}, 1200};
  EXPECT_EQ(small.totalAllowanceMs(), (1200 + 1200 + 2706 + 1247) * 1000);
  WorkerPlan huge{{{"burnin", kMax}, {"vram", kMax}}, 1200};
  EXPECT_EQ(huge.totalAllowanceMs(), kMax);
  EXPECT_EQ(WorkerPlan{}.totalAllowanceMs(), 0);
}

TEST(PlannedCardMemory, RuntimeFigureOnlyForCardsThatMayBeIntegrated) {
  struct Case {
    const char* label;
    std::optional<bool> integrated;
    uint64_t total;
    uint64_t runtime;
    uint64_t expected;
  } cases[] = {
      {"discrete with total", false, 8 * kGiB, 20 * kGiB, 8 * kGiB},
      {"discrete without total", false, 0, 20 * kGiB, 0},
      {"unknown kind without total", std::nullopt, 0, 20 * kGiB, 20 * kGiB},
      {"unknown kind with total", std::nullopt, 8 * kGiB, 20 * kGiB, 8 * kGiB},
      {"integrated, runtime far above", true, 8 * kGiB, 20 * kGiB, 20 * kGiB},
      {"integrated, runtime 1 GiB above", true, 8 * kGiB, 9 * kGiB, 8 * kGiB},
      {"integrated, runtime below", true, 8 * kGiB, 2 * kGiB, 8 * kGiB},
  };
  for (const Case& c : cases) {
    GpuContext card;
    card.props.integrated = c.integrated;
    card.memory.total_bytes = c.total;
    card.props.runtime_mem_bytes = c.runtime;
    EXPECT_EQ(plannedCardMemory(card), c.expected) << c.label;
  }
}

TEST_F(WorkerPlanTest, PlannerTakesTheRequestedCardsAndTheStepsTheirFactoryHas) {
  Inventory inventory;
  for (int i = 0; i < 3; ++i) {
    GpuInfo gpu;
    gpu.ctx.index = i;
    gpu.ctx.props.integrated = false;
    gpu.ctx.memory.total_bytes = (i == 2 ? 24 : 4) * kGiB;
    inventory.gpus.push_back(gpu);
  }
  std::vector<std::vector<int>> seen;
  FactoryMaker maker = [&seen](const std::vector<GpuContext>& cards) {
    std::vector<int> indices;
    for (const GpuContext& c : cards) indices.push_back(c.index);
    seen.push_back(indices);
    return test::scriptedFactory({{"perf", test::passEach()}, {"interconnect", test::passEach()}});
  };
  WorkerPlanner planner = workerPlanner(profilePlan("diagnostic", 0), inventory, maker);
  inventory.gpus.clear();  // the planner keeps its own copy

  WorkerPlan one = planner({0});
  ASSERT_EQ(one.steps.size(), 1u);  // interconnect needs two cards
  EXPECT_EQ(one.steps[0].step, "perf");
  EXPECT_EQ(one.steps[0].allowance_s, 1593);
  EXPECT_EQ(one.idle_allowance_s, 1200);

  WorkerPlan group = planner({2, 0});
  ASSERT_EQ(group.steps.size(), 2u);
  EXPECT_EQ(group.steps[0].step, "interconnect");
  EXPECT_EQ(group.steps[1].allowance_s, 4106);  // the largest card decides
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0}, {2, 0}}));

  WorkerPlan none = workerPlanner(profilePlan("diagnostic", 0), Inventory{}, {})({0});
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(none.idle_allowance_s, 1200);
}

}  // namespace
}  // namespace xk::worker_plan_test
