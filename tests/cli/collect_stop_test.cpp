// A two-card collect (one group worker) stopped from outside in the middle of a step: by Ctrl-C sent
// to its whole process group, by SIGINT to the collecting process alone, and by SIGKILL of the
// collecting process alone.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "net/crash_recovery.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_stop_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Neither card returns from the bandwidth step's first allocation (the second of the worker: the
// first is the probe's), so the step stays in flight.
struct HungRun {
  test::TempDir dir;
  std::string out = dir.path() + "/out";
  std::string store = dir.path() + "/store";
  std::string machine = dir.write("machine.json", R"({"cards": [
      {"vendor": "nvidia", "faults": [{"kind": "hang", "call": "cudaMalloc", "nth": 2}]},
      {"vendor": "nvidia", "faults": [{"kind": "hang", "call": "cudaMalloc", "nth": 2}]}]})");
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", store}, {"XK_VENDOR", std::nullopt},
            {"XK_SERVER_URL", std::nullopt}};
  }
  std::unique_ptr<test::StartedProgram> start() const {
    return std::make_unique<test::StartedProgram>(
        std::vector<std::string>{"--yes", "--no-upload", "collect", "--out-dir", out}, env());
  }
};

// Whether the run's journal in dir comes to say the step started while the program runs.
bool stepStarted(const test::StartedProgram& program, const std::string& dir, const std::string& step) {
  return program.waitUntil([&] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!endsWith(it->path().string(), kJournalSuffix)) continue;
      for (const json& record : readRecordLog(it->path().string())) {
        if (record.value("event", "") == "module_start" && record.value("module", "") == step) return true;
      }
    }
    return false;
  });
}

TEST(CollectStop, KillingTheCollectingProcessLeavesNoWorkerAndRecoverySealsTheRun) {
  HungRun run;
  auto collect = run.start();
  ASSERT_TRUE(stepStarted(*collect, run.out, "bandwidth")) << collect->out();
  ASSERT_GE(test::liveProcessesOfGroup(collect->pid()).size(), 2u);  // the collect and its worker
  // A recovery while the run's processes live leaves the run alone, and says so.
  const test::ProgramRun early = test::runProgram({"--no-upload", "recover", "--dir", run.out}, run.env());
  EXPECT_EQ(early.exit_code, 0) << early.out << early.err;
  EXPECT_EQ(early.out, "Left 1 run(s) alone: a process of the run is still alive (still running, or ended and not "
                       "yet reaped). Run recover again once it has ended.\n");
  ::kill(collect->pid(), SIGKILL);
  const test::ProgramRun killed = collect->finish();
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(test::survivorsAfter(collect->pid(), 2000ms), std::vector<int>{});

  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", run.out}, run.env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovered 1 interrupted run(s) -- kept on this machine, not sent.\n"), std::string::npos)
      << r.out;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << r.out;
  const std::string text = loadRunJson(record);
  EXPECT_FALSE(integrityHashOf(text).empty());
  EXPECT_EQ(verifyIntegrity(text), integrityHashOf(text));
  const json doc = parseJsonBounded(text);
  EXPECT_EQ(doc["run"]["partial"]["incomplete"], true);
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "interrupted");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "bandwidth (module_start)");
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  // Nothing is left for a later recovery, and the run is in the folder's index.
  EXPECT_EQ(listCrashOrphans(run.out), std::vector<std::string>{});
  const std::vector<json> index = readRecordLog(run.out + "/" + kRunsIndexName);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["file"], fs::path(record).filename().string());
}

// Whether the run's journal in dir comes to hold the event while the program runs.
bool journalHolds(const test::StartedProgram& program, const std::string& dir, const std::string& event) {
  return program.waitUntil([&] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!endsWith(it->path().string(), kJournalSuffix)) continue;
      for (const json& record : readRecordLog(it->path().string()))
        if (record.value("event", "") == event) return true;
    }
    return false;
  });
}

// The operator's stop reaches the run's journal as it comes, from the collecting process that
// supervises the worker: killed in the stop grace, the run is recovered as the operator's stop.
TEST(CollectStop, AStopAskedBeforeTheCollectingProcessIsKilledIsRecoveredAsTheOperators) {
  HungRun run;
  auto collect = run.start();
  ASSERT_TRUE(stepStarted(*collect, run.out, "bandwidth")) << collect->out();
  ::kill(collect->pid(), SIGINT);
  ASSERT_TRUE(journalHolds(*collect, run.out, "operator_stop")) << collect->out();
  ::kill(collect->pid(), SIGKILL);
  collect->finish();
  EXPECT_EQ(test::survivorsAfter(collect->pid(), 2000ms), std::vector<int>{});

  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", run.out}, run.env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << r.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  const json& worker = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["disposition"], "operator_stop");
  EXPECT_EQ(worker["detail"],
            "stopped by the operator, then the program was ended before it finished (bandwidth (module_start))");
  EXPECT_NE(r.out.find("  What stopped it: You stopped this run"), std::string::npos) << r.out;
}

TEST(CollectStop, CtrlCToTheProcessGroupEndsAStepThatOutlastsTheGraceAndSaysSo) {
  HungRun run;
  auto collect = run.start();
  ASSERT_TRUE(stepStarted(*collect, run.out, "bandwidth")) << collect->out();
  ::kill(-collect->pid(), SIGINT);  // as a terminal's Ctrl-C reaches every process of the group
  const test::ProgramRun r = collect->finish();
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("stopping -- finishing the step in flight"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nGPUs 0,1: step 'bandwidth' did not finish within the 30 s stop grace and is not in the "
                       "record\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(test::liveProcessesOfGroup(collect->pid()), std::vector<int>{});

  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << r.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  EXPECT_EQ(doc["modules"], json::array());
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  const json& worker = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["disposition"], "operator_stop");
  EXPECT_EQ(worker["detail"],
            "stopped by the operator; step 'bandwidth' did not finish within the 30 s stop grace and is not in the "
            "record");
}

}  // namespace
}  // namespace xk::collect_stop_test

namespace xk::collect_stop_test {
namespace {

// The modules of a run record, in order.
std::vector<std::string> recordedSteps(const json& document) {
  std::vector<std::string> steps;
  for (const json& module : document["modules"]) steps.push_back(module.value("module", ""));
  return steps;
}

// SIGINT to the collecting process alone while the interconnect step runs: the step ends within the
// grace and is kept, and no later step starts.
void expectASigintFinishesTheStepInFlight(const test::TempDir& dir, const std::string& sim_gpus) {
  const std::string out = dir.path() + "/out";
  test::StartedProgram collect({"--yes", "--no-upload", "collect", "--out-dir", out},
                               {{"XK_SIM_GPUS", sim_gpus}, {"XK_DATA_DIR", dir.path() + "/store"},
                                {"XK_VENDOR", std::nullopt}, {"XK_SERVER_URL", std::nullopt}});
  ASSERT_TRUE(stepStarted(collect, out, "interconnect")) << collect.out();
  ::kill(collect.pid(), SIGINT);  // as a service manager or `kill -INT <pid>` stops it: the worker gets nothing
  const test::ProgramRun r = collect.finish();
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out.find("stop grace"), std::string::npos) << r.out;
  EXPECT_EQ(test::liveProcessesOfGroup(collect.pid()), std::vector<int>{});

  const std::string record = test::runFileIn(out);
  ASSERT_FALSE(record.empty()) << r.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  ASSERT_EQ(recordedSteps(doc), (std::vector<std::string>{"bandwidth", "interconnect"}));
  EXPECT_EQ(doc["modules"][1]["status"], "Pass");
  // No later step started: one that had would be in the record, or named as cut off by the grace.
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "stopped by the operator");
}

TEST(CollectStop, ASigintToTheCollectingProcessAloneFinishesTheStepInFlightAndStartsNoOther) {
  test::TempDir dir;
  expectASigintFinishesTheStepInFlight(dir, "nvidia:2");
}

// On a machine twenty times faster than real time the grace lasts 30 s of the worker's clock,
// which the cards' work holds (a second and a half of the host's), and 30 s of the host's, in which
// the step's own host work (its round trips' comparison) runs however fast the machine's clock:
// the step in flight is kept on a slow host too. The step before it, bandwidth, fills and compares
// each card's 512 MiB buffer on the host, which its allowance counts in the machine's time: at a
// hundred times real time that allowance was 12.6 s of the host's, which two cards' fills and
// comparisons outlasted on a loaded host, and the worker was killed before the step in flight.
TEST(CollectStop, OnAFastClockTheGraceStillKeepsTheStepInFlight) {
  test::TempDir dir;
  expectASigintFinishesTheStepInFlight(
      dir, dir.write("machine.json", R"({"clock_scale": 20, "cards": [{"vendor": "nvidia"}, {"vendor": "nvidia"}]})"));
}

}  // namespace
}  // namespace xk::collect_stop_test
