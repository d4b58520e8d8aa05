#include "runner/run_watchdog.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "records/progress_journal.h"
#include "tests/support/temp_dir.h"

namespace xk::run_watchdog_test {
namespace {

// The watchdog of a run in this process, on a clock the test sets: it hands the run's end over once,
// with the step watchdog's reason and the steps left, and never once it was stopped in time.
struct WatchedRun {
  test::TempDir dir;
  std::string journal = dir.path() + "/run.progress.cbor";
  std::atomic<int64_t> now{1000};
  std::promise<WorkerOutcome> end;
  std::atomic<int> calls{0};
  std::atomic<int> clock_reads{0};

  void step(const char* event, const char* module) { ASSERT_TRUE(journalStepEvent(journal, event, module, "", 1)); }
  std::unique_ptr<RunWatchdog> start(int32_t total_ms, double clock_scale = 1.0) {
    const WorkerPlan plan{{{"sm-check-cold", 1300}, {"silicon", 1250}, {"sm-check", 1200}}, 1200};
    return std::make_unique<RunWatchdog>(
        plan, journal, total_ms, 0, clock_scale,
        [this](const WorkerOutcome& outcome) {
          if (calls++ == 0) end.set_value(outcome);
        },
        [this] {
          ++clock_reads;
          return now.load();
        });
  }
  // Moves the clock on once the watchdog's thread has asked it (its first look, which finds the
  // journal's steps, counts from that reading).
  void advanceOnceWatched(int64_t ms) {
    while (clock_reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now += ms;
  }
  // The end the watchdog handed over; the test fails when none comes within a minute of real time.
  WorkerOutcome handedOver() {
    std::future<WorkerOutcome> handed = end.get_future();
    if (handed.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the watchdog never ended the run";
      return {};
    }
    return handed.get();
  }
};

TEST(RunWatchdog, AStepThatNeverEndsEndsTheRunWithTheStepsLeft) {
  const struct Case {
    std::string what;
    int32_t total_ms;
    double clock_scale;
    int64_t after_ms;  // since the step started
    std::string detail;
  } cases[] = {
      {"past the step's allowance", 0, 1.0, 1251 * 1000,
       "killed: step 'silicon' did not end within its allowance of 1250 s"},
      {"past the step's allowance on a sped-up machine", 0, 100.0, 1251 * 1000,
       "killed: step 'silicon' did not end within its allowance of 1250 s; the allowance counts in the simulated "
       "machine's time, at clock_scale 100 the host's work in the step lasts 100 times its real seconds: run steps "
       "with host work at clock_scale 1"},
      {"past the operator's overall time-out", 20000, 1.0, 20000, "killed: watchdog 20000ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchedRun run;
    run.step("module_start", "sm-check-cold");
    run.step("module_done", "sm-check-cold");
    run.step("module_start", "silicon");
    std::unique_ptr<RunWatchdog> watchdog = run.start(c.total_ms, c.clock_scale);
    run.advanceOnceWatched(c.after_ms);
    const WorkerOutcome end = run.handedOver();
    watchdog->stop();
    EXPECT_EQ(run.calls.load(), 1);
    EXPECT_EQ(end.kind, WorkerEnd::timeout);
    EXPECT_EQ(end.gpu_index, 0);
    EXPECT_EQ(end.detail.substr(0, c.detail.size()), c.detail);
    EXPECT_EQ(end.steps_left, (std::vector<std::string>{"silicon", "sm-check"}));
  }
}

TEST(RunWatchdog, ARunThatEndsInTimeIsNeverEnded) {
  WatchedRun run;
  run.step("module_start", "sm-check-cold");
  std::unique_ptr<RunWatchdog> watchdog = run.start(20000);
  run.now += 19900;
  run.step("module_done", "sm-check-cold");
  watchdog->stop();
  // Past every allowance once stopped: nothing is handed over.
  run.now += 10'000'000;
  watchdog.reset();
  EXPECT_EQ(run.calls.load(), 0);
}

}  // namespace
}  // namespace xk::run_watchdog_test
