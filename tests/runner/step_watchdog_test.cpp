#include "runner/step_watchdog.h"

#include <fstream>

#include <gtest/gtest.h>

#include "records/progress_journal.h"
#include "runner/worker_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::step_watchdog_test {
namespace {

// The watchdog asked the way the supervisor's poll asks it, on a clock the test moves.
class StepWatchdogTest : public ::testing::Test {
 protected:
  std::string journal() const { return m_dir.path() + "/part-0.progress.cbor"; }
  StepWatchdog make(WorkerPlan plan) {
    return StepWatchdog(std::move(plan), journal(), [this] { return m_now; });
  }
  void step(const char* event, const char* module) { ASSERT_TRUE(journalStepEvent(journal(), event, module, "", 1)); }
  void sweepPass(const char* module) { ASSERT_TRUE(journalSweepPass(journal(), module, 0, "walk", 1, 0, true, 1)); }
  // Moves the clock in 100 ms slices, asking at every slice; the first reason, or empty.
  std::string runFor(StepWatchdog& dog, int64_t ms) {
    for (int64_t t = 0; t < ms; t += 100) {
      m_now += 100;
      std::string reason = dog.watchdogKillReason();
      if (!reason.empty()) return reason;
    }
    return "";
  }

  test::TempDir m_dir;
  int64_t m_now = 50000;
  WorkerPlan m_plan{{{"vram", 1247}, {"perf", 4106}, {"silicon", 1200}}, 1200};
};

TEST_F(StepWatchdogTest, NoStepStartedWithinTheIdleAllowance) {
  StepWatchdog dog = make(m_plan);
  EXPECT_EQ(runFor(dog, 1199 * 1000), "");
  EXPECT_EQ(runFor(dog, 2000), "killed: no step started within 1200 s");
}

TEST_F(StepWatchdogTest, AStepThatOverrunsItsAllowanceDespiteSweepPasses) {
  StepWatchdog dog = make(m_plan);
  step("module_start", "vram");
  EXPECT_EQ(runFor(dog, 600 * 1000), "");
  sweepPass("vram");  // written while the step runs: not progress
  EXPECT_EQ(runFor(dog, 647 * 1000), "");
  EXPECT_EQ(runFor(dog, 1100), "killed: step 'vram' did not end within its allowance of 1247 s");
}

TEST_F(StepWatchdogTest, NoNextStepAfterAFinishedOne) {
  StepWatchdog dog = make(m_plan);
  step("module_start", "perf");
  EXPECT_EQ(runFor(dog, 4000 * 1000), "");
  step("module_done", "perf");
  EXPECT_EQ(runFor(dog, 1200 * 1000), "");  // progress seen at the next read, up to a second late
  EXPECT_EQ(runFor(dog, 2000), "killed: no next step within 1200 s after step 'perf'");
}

TEST_F(StepWatchdogTest, AnUnplannedStepGetsTheLargestAllowance) {
  StepWatchdog dog = make(m_plan);
  step("module_start", "codec");
  EXPECT_EQ(runFor(dog, 4106 * 1000), "");
  EXPECT_EQ(runFor(dog, 1100), "killed: step 'codec' did not end within its allowance of 4106 s");
}

TEST_F(StepWatchdogTest, AnIdleAllowanceOfZeroNeverKills) {
  StepWatchdog dog = make(WorkerPlan{});
  m_now += 1000LL * 1000 * 1000;
  EXPECT_EQ(dog.watchdogKillReason(), "");
}

// A worker on a simulated machine at clock_scale 100: the supervisor's clock runs a hundred times
// faster than real time while the worker's is held by the host's emulation of its cards' work. The
// allowances count in the clock the worker publishes, so a step within its allowance there is never
// killed for the supervisor's clock having raced ahead, and one past it still is.
TEST_F(StepWatchdogTest, AllowancesCountInTheClockTheWorkerPublishes) {
  const std::string beat = workerClockPath(journal());
  auto publish = [&](int64_t ms) {
    std::ofstream(beat, std::ios::trunc) << ms;
  };
  publish(7000);
  StepWatchdog dog(m_plan, journal(), [this] { return m_now; }, 9000 * 1000);
  step("module_start", "silicon");
  // 1199 s of the worker's clock pass while the supervisor's passes 100 times as much.
  int64_t worker = 7000;
  for (int i = 0; i < 1199; ++i) {
    worker += 1000;
    publish(worker);
    m_now += 100 * 1000;
    ASSERT_EQ(dog.watchdogKillReason(), "") << "after " << i + 1 << " s of the worker's clock";
  }
  publish(worker + 3000);
  m_now += 1000;
  EXPECT_EQ(dog.watchdogKillReason(), "killed: step 'silicon' did not end within its allowance of 1200 s");

  // Without a published clock the same supervisor-side pace kills at once: the case above guards.
  StepWatchdog unpublished(m_plan, m_dir.path() + "/other.progress.cbor", [this] { return m_now; });
  m_now += 1201 * 1000;
  EXPECT_EQ(unpublished.watchdogKillReason(), "killed: no step started within 1200 s");
}

TEST_F(StepWatchdogTest, TheWholeAllowanceCountsInTheWorkersClockToo) {
  const std::string beat = workerClockPath(journal());
  std::ofstream(beat, std::ios::trunc) << 500;
  StepWatchdog dog(WorkerPlan{}, journal(), [this] { return m_now; }, 25000);
  m_now += 1000LL * 1000 * 1000;  // the supervisor's clock alone never ends the worker
  EXPECT_EQ(dog.watchdogKillReason(), "");
  std::ofstream(beat, std::ios::trunc) << 500 + 24999;
  EXPECT_EQ(dog.watchdogKillReason(), "");
  std::ofstream(beat, std::ios::trunc) << 500 + 25000;
  EXPECT_EQ(dog.watchdogKillReason(), "killed: watchdog 25000ms");
}

TEST_F(StepWatchdogTest, RemainingPlanSteps) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> records;
    Names remaining;
  } cases[] = {
      {"no records", {}, {"A", "B", "C"}},
      {"A started", {{"module_start", "A"}}, {"A", "B", "C"}},
      {"B started", {{"module_start", "A"}, {"module_done", "A"}, {"module_start", "B"}}, {"B", "C"}},
      {"B done", {{"module_start", "A"}, {"module_done", "A"}, {"module_start", "B"}, {"module_done", "B"}}, {"C"}},
      {"B skipped", {{"module_skipped", "B"}}, {"C"}},
      {"C done alone", {{"module_done", "C"}}, {}},
      {"only an unplanned step", {{"module_start", "X"}}, {"A", "B", "C"}},
      {"crumbs name a step", {{"sweep_pass", "B"}}, {"B", "C"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string path = dir.path() + "/j.progress.cbor";
    for (const auto& [event, module] : c.records) {
      if (std::string(event) == "sweep_pass") {
        ASSERT_TRUE(journalSweepPass(path, module, 0, "walk", 0, 0, true, 1));
      } else {
        ASSERT_TRUE(journalStepEvent(path, event, module, "", 1));
      }
    }
    StepWatchdog dog(WorkerPlan{{{"A", 1200}, {"B", 1200}, {"C", 1200}}, 1200}, path, [] { return int64_t{0}; });
    EXPECT_EQ(dog.remainingPlanSteps(), c.remaining) << c.label;
  }
}

}  // namespace
}  // namespace xk::step_watchdog_test
