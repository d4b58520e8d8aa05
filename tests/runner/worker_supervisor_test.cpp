#include "runner/worker_supervisor.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "records/cbor_document.h"
#include "records/progress_journal.h"
#include "runner/worker_clock.h"
#include "tests/support/argv.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::worker_supervisor_test {
namespace {

using Names = std::vector<std::string>;

enum class Part { none, in_progress, finished };

void writePart(const std::string& path, Part part) {
  if (part == Part::none) return;
  nlohmann::json doc = {{"modules", nlohmann::json::array({{{"module", "A"}}})}, {"run", nlohmann::json::object()}};
  if (part == Part::in_progress) doc["run"]["partial"] = {{"incomplete", true}, {"in_progress", true}};
  std::ofstream(path, std::ios::binary) << jsonToCbor(doc.dump());
}

ProcessResult exitedWith(uint32_t code) { return {true, false, false, code, 0, "exit " + std::to_string(code)}; }
ProcessResult abnormalEnd() { return {false, true, false, 139, 11, "abnormal exit 0x0000008B"}; }
ProcessResult killedFor(const std::string& reason) { return {false, false, true, 0, 9, reason}; }

// The status a fake worker journals with "write_failed".
constexpr const char* kDiskFull = "cannot write p.cbor: No space left on device";

// A worker as the runner would see it: what it leaves on disk, then how it ended. Every call is kept.
using JournalLines = std::vector<std::pair<const char*, const char*>>;
struct FakeWorker {
  FakeWorker(Part p, JournalLines j, Result<ProcessResult> e = exitedWith(0))
      : part(p), journal(std::move(j)), end(std::move(e)) {}
  Part part;
  JournalLines journal;  // (event, module); "sweep_pass" is a crumb
  Result<ProcessResult> end;
  // Poll until it answers a reason (then the worker is killed with it) or this many slices passed.
  int poll_slices = 0;
  std::function<void(int slice)> at_slice;
};

class WorkerSupervisorTest : public ::testing::Test {
 protected:
  std::string parts() const { return m_dir.path(); }
  std::string part(int i) const { return workerPartPath(parts(), i); }
  std::string journal(int i) const { return workerJournalPath(parts(), i); }

  // The runner plays the queued workers in order; the paths come from the argument vector.
  ChildRunner runner() {
    return [this](const std::vector<std::string>& argv, int32_t watchdog_ms,
                  const ChildPoll& poll) -> Result<ProcessResult> {
      m_argvs.push_back(argv);
      m_watchdogs.push_back(watchdog_ms);
      FakeWorker w = m_workers.at(m_argvs.size() - 1);
      if (!w.end) return w.end;
      auto value = [&argv](const std::string& option) {
        for (size_t i = 0; i + 1 < argv.size(); ++i)
          if (argv[i] == option) return argv[i + 1];
        return std::string();
      };
      for (const auto& [event, module] : w.journal) {
        if (std::string(event) == "sweep_pass") {
          journalSweepPass(value("--progress"), module, 0, "walk", 1, 0, true, 1);
        } else {
          const bool failed_write = std::string(event) == "write_failed";
          journalStepEvent(value("--progress"), event, module, failed_write ? kDiskFull : "", 1);
        }
      }
      writePart(value("--out"), w.part);
      for (int slice = 0; slice < w.poll_slices; ++slice) {
        if (w.at_slice) w.at_slice(slice);
        m_clock.advance(100);
        std::string reason = poll();
        if (!reason.empty()) return killedFor(reason);
      }
      return w.end;
    };
  }

  SupervisorResult runCards(int cards, const SupervisorOptions& options) {
    Inventory inventory;
    for (int i = 0; i < cards; ++i) {
      GpuInfo gpu;
      gpu.ctx.index = i;
      inventory.gpus.push_back(gpu);
    }
    return runWorkersPerGpu(options, inventory, parts(), runner(), [this](const std::string& l) { m_log.push_back(l); });
  }

  SupervisorOptions planned() const {
    SupervisorOptions options;
    options.program_path = "/opt/quenvale";
    options.profile = "diagnostic";
    options.plan = [](const std::vector<int>&) { return WorkerPlan{{{"A", 5}, {"B", 5}, {"C", 5}}, 10}; };
    return options;
  }

  test::TempDir m_dir;
  test::ManualClock m_clock;
  test::ScopedClock m_installed{m_clock};
  std::vector<FakeWorker> m_workers;
  std::vector<std::vector<std::string>> m_argvs;
  std::vector<int32_t> m_watchdogs;
  Names m_log;
};

TEST_F(WorkerSupervisorTest, OutcomeOfEachWorkerEnd) {
  const std::string sweep = "the memory sweep before it stopped: GPU 0 reached pass 2 at least, no miscompare on disk";
  struct Case {
    const char* label;
    FakeWorker worker;
    const char* kind;
    std::string detail;
    Names steps_left;
    size_t documents;
  } cases[] = {
      {"clean", {Part::finished, {{"module_start", "A"}, {"module_done", "A"}}}, "ok", "exit 0", {}, 1},
      {"exit 2 is a verdict, not a failure", {Part::finished, {}, exitedWith(2)}, "ok", "exit 2", {}, 1},
      {"no part file", {Part::none, {}}, "missing", "worker exit 0 but wrote no part file", {"A", "B", "C"}, 0},
      {"no part file, journal narrated",
       {Part::none, {{"module_start", "B"}, {"sweep_pass", "B"}}},
       "missing",
       "worker exit 0 but wrote no part file; " + sweep,
       {"B", "C"},
       0},
      {"still in progress",
       {Part::in_progress, {{"module_done", "A"}}, exitedWith(3)},
       "crashed",
       "worker exit 3 before its final write",
       {"B", "C"},
       1},
      {"abnormal exit", {Part::in_progress, {}, abnormalEnd()}, "crashed", "abnormal exit 0x0000008B", {"A", "B", "C"}, 1},
      {"a result it could not keep",
       {Part::in_progress, {{"module_done", "A"}, {"module_start", "B"}, {"write_failed", "B"}}, exitedWith(3)},
       "write_failed",
       "a write of the run failed after 'B': cannot write p.cbor: No space left on device; no later step started",
       {"B", "C"},
       1},
      {"killed", {Part::none, {}, killedFor("killed: watchdog 2000ms")}, "timeout", "killed: watchdog 2000ms",
       {"A", "B", "C"}, 0},
      {"not started",
       {Part::none, {}, Error{FailureKind::driver_error, "cannot start /opt/quenvale: No such file or directory"}},
       "spawn_failed",
       "cannot start /opt/quenvale: No such file or directory",
       {"A", "B", "C"},
       0},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    m_workers = {c.worker};
    m_argvs.clear();
    SupervisorResult result;
    WorkerOutcome outcome =
        classifyWorkerExit(planned(), runner(), {"/opt/quenvale", "--out", dir.path() + "/p.cbor", "--progress",
                                                 dir.path() + "/p.progress.cbor"},
                           WorkerPlan{{{"A", 5}, {"B", 5}, {"C", 5}}, 10}, 2000, 4, dir.path() + "/p.cbor",
                           dir.path() + "/p.progress.cbor", result);
    EXPECT_EQ(outcome.gpu_index, 4) << c.label;
    EXPECT_EQ(workerEndName(outcome.kind), std::string(c.kind)) << c.label;
    EXPECT_EQ(outcome.detail, c.detail) << c.label;
    EXPECT_EQ(outcome.steps_left, c.steps_left) << c.label;
    EXPECT_EQ(result.documents.size(), c.documents) << c.label;
  }
}

TEST_F(WorkerSupervisorTest, OneWorkerPerCardInInventoryOrder) {
  m_workers = {{Part::finished, {}}, {Part::none, {}, abnormalEnd()}, {Part::finished, {}}};
  SupervisorOptions options = planned();
  SupervisorResult result = runCards(3, options);
  ASSERT_EQ(result.outcomes.size(), 3u);
  EXPECT_EQ(result.documents.size(), 2u);
  EXPECT_STREQ(workerEndName(result.outcomes[1].kind), "crashed");  // a failed worker does not end the supervision
  EXPECT_STREQ(workerEndName(result.outcomes[2].kind), "ok");
  EXPECT_EQ(m_log, (Names{"[supervisor] GPU 0 -> worker process...", "[supervisor] GPU 0: ok",
                          "[supervisor] GPU 1 -> worker process...",
                          "[supervisor] GPU 1: crashed (abnormal exit 0x0000008B)",
                          "[supervisor] GPU 2 -> worker process...", "[supervisor] GPU 2: ok"}));
  EXPECT_EQ(m_argvs[1], (Names{"/opt/quenvale", "__run-one", "--gpu-index", "1", "--profile", "diagnostic", "--out",
                               part(1), "--progress", journal(1)}));
  EXPECT_EQ(m_watchdogs, (std::vector<int32_t>{25000, 25000, 25000}));  // (10 + 3 x 5) s
  EXPECT_EQ(workerWatchdogMs(options, {0}), 25000);
  options.watchdog_ms = 2000;
  EXPECT_EQ(workerWatchdogMs(options, {0}), 2000);

  EXPECT_TRUE(runCards(0, options).outcomes.empty());
}

TEST_F(WorkerSupervisorTest, AStopBeforeTheFirstWorkerStartsNothing) {
  SupervisorOptions options = planned();
  options.stop_requested = [] { return true; };
  SupervisorResult result = runCards(2, options);
  EXPECT_TRUE(m_argvs.empty());
  EXPECT_TRUE(m_log.empty());
  EXPECT_TRUE(result.documents.empty());
  ASSERT_EQ(result.outcomes.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(result.outcomes[i].gpu_index, i);
    EXPECT_STREQ(workerEndName(result.outcomes[i].kind), "operator_stop");
    EXPECT_EQ(result.outcomes[i].detail, "stopped by the operator");
    EXPECT_EQ(result.outcomes[i].steps_left, (Names{"A", "B", "C"}));
  }
}

TEST_F(WorkerSupervisorTest, TheStepWatchdogKillsAHungStepAndItsPartIsKept) {
  FakeWorker hung{Part::in_progress, {{"module_start", "A"}, {"module_done", "A"}, {"module_start", "B"}}};
  hung.poll_slices = 100;  // 10 s, more than B's 5 s
  m_workers = {hung, {Part::finished, {}}};
  SupervisorResult result = runCards(2, planned());
  ASSERT_EQ(result.outcomes.size(), 2u);
  EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "timeout");
  EXPECT_EQ(result.outcomes[0].detail, "killed: step 'B' did not end within its allowance of 5 s");
  EXPECT_EQ(result.outcomes[0].steps_left, (Names{"B", "C"}));
  EXPECT_EQ(result.documents.size(), 2u);
  EXPECT_STREQ(workerEndName(result.outcomes[1].kind), "ok");
}

// On a sped-up simulated machine a step killed past its allowance is told why the host's work ran it
// out, and what a whole-run test does about it; the whole worker's watchdog and a real card's kill
// say nothing more.
TEST_F(WorkerSupervisorTest, AStepKilledOnASpedUpMachineSaysWhichClockScaleItNeeds) {
  SupervisorOptions options = planned();
  options.machine_clock_scale = 100;
  FakeWorker hung{Part::in_progress, {{"module_start", "A"}}};
  hung.poll_slices = 100;
  m_workers = {hung, {Part::finished, {}}};
  SupervisorResult result = runCards(2, options);
  ASSERT_EQ(result.outcomes.size(), 2u);
  EXPECT_EQ(result.outcomes[0].detail,
            "killed: step 'A' did not end within its allowance of 5 s; the allowance counts in the simulated "
            "machine's time, at clock_scale 100 the host's work in the step lasts 100 times its real seconds: run "
            "steps with host work at clock_scale 1");
  options.machine_clock_scale = 1;
  m_workers = {hung, {Part::finished, {}}};
  m_argvs.clear();
  std::remove(journal(0).c_str());
  EXPECT_EQ(runCards(2, options).outcomes[0].detail, "killed: step 'A' did not end within its allowance of 5 s");
}

TEST_F(WorkerSupervisorTest, TheClockOfAWorkerThatDiedIsRemoved) {
  FakeWorker died{Part::in_progress, {{"module_start", "A"}}, abnormalEnd()};
  died.poll_slices = 1;
  died.at_slice = [this](int) {
    std::ofstream(workerClockPath(journal(0))) << "1200";
    std::ofstream(workerClockPath(journal(0)) + ".tmp") << "13";
  };
  m_workers = {died};
  SupervisorResult result = runCards(1, planned());
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "crashed");
  EXPECT_FALSE(std::filesystem::exists(workerClockPath(journal(0))));
  EXPECT_FALSE(std::filesystem::exists(workerClockPath(journal(0)) + ".tmp"));
}

TEST_F(WorkerSupervisorTest, AStopWhileAWorkerRunsGivesItTheGrace) {
  bool stop = false;
  SupervisorOptions options = planned();
  options.stop_requested = [&stop] { return stop; };
  options.stop_grace_ms = 30000;

  // Ends by itself 20 s after the request: its part is kept, the outcome is still the stop.
  FakeWorker finishing{Part::finished, {}};
  finishing.poll_slices = 210;
  finishing.at_slice = [&stop](int slice) { stop = stop || slice == 10; };
  m_workers = {finishing};
  SupervisorResult result = runCards(2, options);
  ASSERT_EQ(result.outcomes.size(), 2u);
  EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "operator_stop");
  EXPECT_EQ(result.outcomes[0].detail, "stopped by the operator");
  EXPECT_EQ(result.documents.size(), 1u);
  EXPECT_STREQ(workerEndName(result.outcomes[1].kind), "operator_stop");  // the second card is never started
  EXPECT_EQ(m_argvs.size(), 1u);

}

// A simulated worker's clock, which the host's emulation holds back, is the one the grace counts in:
// 30 s of the worker's time, however fast the supervisor's own clock runs.
TEST_F(WorkerSupervisorTest, TheGraceCountsInTheWorkersPublishedClock) {
  bool stop = false;
  SupervisorOptions options = planned();
  options.stop_requested = [&stop] { return stop; };
  FakeWorker held_back{Part::in_progress, {{"module_start", "A"}}};
  held_back.poll_slices = 100000;
  const std::string clock_file = workerClockPath(journal(0));
  held_back.at_slice = [&stop, clock_file](int slice) {
    std::ofstream(clock_file) << slice * 10;  // 10 ms of the worker's time per 100 ms of the supervisor's
    stop = stop || slice == 0;
  };
  m_workers = {held_back};
  const int64_t before = m_clock.nowMs();
  SupervisorResult result = runCards(1, options);
  EXPECT_EQ(m_clock.nowMs() - before, 300100);
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "operator_stop");
  EXPECT_EQ(result.outcomes[0].detail,
            "stopped by the operator; step 'A' did not finish within the 30 s stop grace and is not in the record");
}

// On a machine ten times faster than real time both processes' clocks run at ten times real time
// while the worker is busy on host work, which no card work holds: 30 s of its clock pass in 3 s of
// real time, and the grace still lasts 30 s of real time, 300 s of the supervisor's clock. A worker
// that ends within them keeps its step.
TEST_F(WorkerSupervisorTest, TheGraceAlsoLastsItsTimeInRealTime) {
  struct Case {
    int ends_after_slices;  // 0: never
    int64_t supervisor_ms;  // how long the supervisor waited, in its clock
    const char* detail;
  };
  const Case cases[] = {
      {0, 300100,
       "stopped by the operator; step 'A' did not finish within the 30 s stop grace and is not in the record"},
      {2500, 250000, "stopped by the operator"},
  };
  for (const Case& c : cases) {
    bool stop = false;
    SupervisorOptions options = planned();
    options.machine_clock_scale = 10;
    options.stop_requested = [&stop] { return stop; };
    FakeWorker busy{c.ends_after_slices > 0 ? Part::finished : Part::in_progress, {{"module_start", "A"}}};
    busy.poll_slices = c.ends_after_slices > 0 ? c.ends_after_slices : 100000;
    const std::string clock_file = workerClockPath(journal(0));
    busy.at_slice = [&stop, clock_file](int slice) {
      if (slice % 100 == 0) std::ofstream(clock_file) << 1000 + slice * 100;  // the supervisor's pace
      stop = stop || slice == 0;
    };
    m_workers = {busy};
    m_argvs.clear();
    std::remove(journal(0).c_str());
    const int64_t before = m_clock.nowMs();
    SupervisorResult result = runCards(1, options);
    EXPECT_EQ(m_clock.nowMs() - before, c.supervisor_ms);
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "operator_stop");
    EXPECT_EQ(result.outcomes[0].detail, c.detail);
  }
}

// A worker still busy when the grace ends is killed at 30 s (the watchdog not asked meanwhile); the
// notice and the stop reason say what that cost, naming the step in flight when the journal does.
TEST_F(WorkerSupervisorTest, TheEndOfTheGraceIsToldPerWorker) {
  struct Case {
    JournalLines journal;
    const char* unfinished;
  };
  const Case cases[] = {
      {{{"module_start", "A"}, {"module_done", "A"}, {"module_start", "B"}, {"sweep_pass", "B"}},
       "step 'B' did not finish within the 30 s stop grace and is not in the record"},
      {{{"module_start", "A"}, {"module_done", "A"}},
       "the worker did not end within the 30 s stop grace; what it had not written is not in the record"},
  };
  for (const Case& c : cases) {
    bool stop = false;
    SupervisorOptions options = planned();
    options.stop_requested = [&stop] { return stop; };
    Names notices;
    options.stop_notice = [&notices](const std::string& line) { notices.push_back(line); };
    FakeWorker lingering{Part::in_progress, c.journal};
    lingering.poll_slices = 10000;
    lingering.at_slice = [&stop](int slice) { stop = stop || slice == 0; };
    m_workers = {lingering};
    m_argvs.clear();
    std::remove(journal(0).c_str());
    const int64_t before = m_clock.nowMs();
    SupervisorResult result = runCards(1, options);
    EXPECT_EQ(m_clock.nowMs() - before, 30100);
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_STREQ(workerEndName(result.outcomes[0].kind), "operator_stop");
    EXPECT_EQ(result.outcomes[0].detail.rfind(std::string("stopped by the operator; ") + c.unfinished, 0), 0u)
        << result.outcomes[0].detail;
    EXPECT_EQ(notices, Names{std::string("GPU 0: ") + c.unfinished});
  }
  // The group worker names its cards.
  bool stop = false;
  SupervisorOptions options = planned();
  options.stop_requested = [&stop] { return stop; };
  Names notices;
  options.stop_notice = [&notices](const std::string& line) { notices.push_back(line); };
  FakeWorker lingering{Part::in_progress, {{"module_start", "C"}}};
  lingering.poll_slices = 10000;
  lingering.at_slice = [&stop](int slice) { stop = stop || slice == 0; };
  m_workers = {lingering};
  m_argvs.clear();
  runWorkerGroups(options, {0, 1}, part(9), journal(9), runner(), {});
  EXPECT_EQ(notices, Names{"GPUs 0,1: step 'C' did not finish within the 30 s stop grace and is not in the record"});
}

TEST_F(WorkerSupervisorTest, GroupWorkerCarriesEveryForwardedOption) {
  SupervisorOptions options = planned();
  options.soak_s = 60;
  options.redact = true;
  options.production = true;
  options.run_info.run_id = "20261216T050000Z-rig-a1b2";
  options.run_info.run_label = "rig";
  options.run_info.labels.specimen_id = "SN-1";
  options.run_info.labels.note = "fan noise";
  options.run_info.labels.fault_labels = {"memory", "", "thermal"};
  options.gemm_exact_seed = 18446744073709551615ull;
  options.soak_exact_seed = 7;
  m_workers = {{Part::finished, {}}};
  SupervisorResult result = runWorkerGroups(options, {0, 2}, parts() + "/part-group.cbor", parts() + "/j.progress.cbor",
                                            runner(), [this](const std::string& l) { m_log.push_back(l); });
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].gpu_index, -1);
  EXPECT_EQ(m_log, (Names{"[supervisor] group worker (0,2)...", "[supervisor] group: ok"}));
  EXPECT_EQ(m_argvs[0],
            (Names{"/opt/quenvale", "__run-one", "--gpu-indices", "0,2", "--profile", "diagnostic", "--out",
                   parts() + "/part-group.cbor", "--progress", parts() + "/j.progress.cbor", "--soak", "60", "--redact",
                   "--production", "--run-id", "20261216T050000Z-rig-a1b2", "--run-label", "rig", "--specimen-id",
                   "SN-1", "--note", "fan noise", "--fault-class", "memory", "--fault-class", "thermal",
                   "--gemm-exact-seed", "18446744073709551615", "--soak-exact-seed", "7"}));
}

TEST(ParseRunFieldOption, ReadsTheRunFieldsOfAWorkerCommandLine) {
  test::Argv args({"__run-one", "--fault-class", "memory", "--note", "a", "--fault-class", "thermal", "--note",
                   "b\xff", "--run-id", "r1", "--run-label", "l", "--specimen-id", "SN", "--out", "x", "--note"});
  RunInfo info;
  Names unread;
  for (int i = 2; i < args.argc(); ++i) {
    if (!parseRunFieldOption(args.argc(), args.argv(), i, info)) unread.push_back(args.argv()[i]);
  }
  EXPECT_EQ(info.labels.fault_labels, (Names{"memory", "thermal"}));
  EXPECT_EQ(info.labels.note, "b\xEF\xBF\xBD");  // the last one, made valid UTF-8
  EXPECT_EQ(info.run_id, "r1");
  EXPECT_EQ(info.run_label, "l");
  EXPECT_EQ(info.labels.specimen_id, "SN");
  EXPECT_EQ(unread, (Names{"--out", "x", "--note"}));  // the last one has no value

  int last = args.argc() - 1;
  EXPECT_FALSE(parseRunFieldOption(args.argc(), args.argv(), last, info));
  EXPECT_EQ(last, args.argc() - 1);
}

}  // namespace
}  // namespace xk::worker_supervisor_test
