// A two-card collect whose writes are made to fail, or whose run is killed right after one of them,
// through the platform layer's write seam (XK_TEST_WRITE_FAULT): the record, rebuilt by `recover`
// when the run could not finish it, holds every step the run journalledSteps as done or reported.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "core/write_fault.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_write_faults_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct FaultedRun {
  test::TempDir dir;
  std::string out = dir.path() + "/out";
  std::map<std::string, std::optional<std::string>> env(const std::string& fault = "") const {
    return {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt},
            {"XK_SERVER_URL", std::nullopt},
            {kWriteFaultVariable, fault.empty() ? std::nullopt : std::optional<std::string>(fault)}};
  }
  test::ProgramRun recover() const {
    return test::runProgram({"--no-upload", "recover", "--dir", out}, env());
  }
};

// The group journal's records of one event, as module names.
std::vector<std::string> journalledSteps(const std::string& dir, const std::string& event) {
  std::vector<std::string> steps;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!endsWith(it->path().string(), kJournalSuffix)) continue;
    for (const json& record : readRecordLog(it->path().string())) {
      if (record.value("event", "") == event) steps.push_back(record.value("module", ""));
    }
  }
  return steps;
}

// Whether the journal comes to hold the event of the step while the program runs.
bool journalHolds(const test::StartedProgram& program, const std::string& dir, const std::string& event,
                  const std::string& step) {
  return program.waitUntil([&] {
    for (const std::string& s : journalledSteps(dir, event))
      if (s == step) return true;
    return false;
  });
}

std::vector<std::string> modulesOfRecord(const json& document) {
  std::vector<std::string> steps;
  for (const json& module : document["modules"]) steps.push_back(module.value("module", ""));
  return steps;
}

bool holdsPartsFolder(const std::string& dir) {
  for (const std::string& name : test::filesIn(dir))
    if (endsWith(name, kPartsFolderSuffix)) return true;
  return false;
}

// A kill right after each write of the run, and a full disk at its last one (the index): a test
// each, since each is a whole two-card collect and its recovery.
struct KilledWrite {
  const char* name;
  const char* write;
  const char* fault;
  bool stop_after_first_step;  // the run must end for the write to come
  int exit_code;               // -1: killed
};

class CollectWriteKill : public testing::TestWithParam<KilledWrite> {};

TEST_P(CollectWriteKill, AKillRightAfterAnyWriteOfTheRunLosesNoStepItJournalledAsDone) {
  const KilledWrite& c = GetParam();
  FaultedRun run;
  test::StartedProgram collect({"--yes", "--no-upload", "collect", "--out-dir", run.out}, run.env(c.fault));
  if (c.stop_after_first_step) {
    ASSERT_TRUE(journalHolds(collect, run.out, "module_done", "bandwidth")) << c.write << collect.out();
    ::kill(-collect.pid(), SIGINT);
  }
  const test::ProgramRun killed = collect.finish();
  EXPECT_EQ(killed.exit_code, c.exit_code) << c.write << killed.out << killed.err;
  // A worker still alive keeps its run alive, and recovery rightly leaves that run alone: the
  // workers of the killed run end by themselves, on a loaded host some time after it, and are
  // reaped by their new parent later still.
  ASSERT_EQ(test::unreapedAfter(collect.pid(), 60s), std::vector<int>{}) << c.write;
  if (c.exit_code >= 0) {
    EXPECT_NE(killed.err.find("runs.index.cbor (No space left on device); the run's parts folder stays"),
              std::string::npos)
        << killed.err;
  }
  const std::vector<std::string> done = journalledSteps(run.out, "module_done");

  const test::ProgramRun r = run.recover();
  EXPECT_EQ(r.exit_code, 0) << c.write << r.out << r.err;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << c.write << r.out;
  const std::string text = loadRunJson(record);
  EXPECT_EQ(verifyIntegrity(text), integrityHashOf(text)) << c.write;
  const std::vector<std::string> steps = modulesOfRecord(parseJsonBounded(text));
  ASSERT_FALSE(steps.empty()) << c.write;
  EXPECT_EQ(steps[0], "bandwidth") << c.write;
  for (const std::string& step : done)
    EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << c.write << ": " << step;
  const std::vector<json> index = readRecordLog(run.out + "/" + kRunsIndexName);
  ASSERT_EQ(index.size(), 1u) << c.write;
  EXPECT_EQ(index[0]["file"], fs::path(record).filename().string()) << c.write;
  EXPECT_FALSE(holdsPartsFolder(run.out)) << c.write << ": " << r.out;
  // A second recovery finds nothing left to do.
  const test::ProgramRun again = run.recover();
  EXPECT_EQ(again.out, "No crash orphans found -- nothing to recover.\n") << c.write;
  EXPECT_EQ(loadRunJson(record), text) << c.write;
}

INSTANTIATE_TEST_SUITE_P(
    CollectWriteFaults, CollectWriteKill,
    testing::Values(
        // right after "module_done" of the first step
        KilledWrite{"journal", "journal", "kill:.progress.cbor:2", false, -1},
        // right after the part holding the first step
        KilledWrite{"part_file", "part file", "kill:part-group.cbor:2", false, -1},
        KilledWrite{"record_rename", "record rename", "kill:.run.cbor:1", true, -1},
        KilledWrite{"index", "index", "kill:runs.index.cbor:1", true, -1},
        // the run ends, its index entry missing
        KilledWrite{"index_on_a_full_disk", "index on a full disk", "enospc:runs.index.cbor:1", true, 3}),
    [](const testing::TestParamInfo<KilledWrite>& info) { return std::string(info.param.name); });

TEST(CollectWriteFaults, AFullDiskStopsTheRunKeepsWhatWasWrittenAndTheRecoveredRecordNamesTheWrite) {
  FaultedRun run;
  // The part's first write is before any step, its second holds bandwidth, its third would hold
  // interconnect; the run file cannot be written either.
  const test::ProgramRun r =
      test::runProgram({"--yes", "--no-upload", "collect", "--out-dir", run.out},
                       run.env("enospc:part-group.cbor:3,enospc:.run.cbor:1"));
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("part-group.cbor: No space left on device -- no further step starts"), std::string::npos)
      << r.err;
  // One line with the reason (the report's write failed for the same one), then what was kept.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(r.err.find("No space left on device"), r.err.rfind("No space left on device")) << r.err;
  EXPECT_NE(r.err.find("\nThe report could not be written. What was measured ('bandwidth') is kept in "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("nothing was saved"), std::string::npos) << r.err;
  // Bandwidth's report was shown; interconnect's, whose result could not be kept, was not.
  EXPECT_NE(r.out.find("copy round trip (checked)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("P2P peers"), std::string::npos) << r.out;
  EXPECT_EQ(journalledSteps(run.out, "module_start"), (std::vector<std::string>{"bandwidth", "interconnect"}));
  EXPECT_TRUE(test::runFileIn(run.out).empty());

  const test::ProgramRun recovered = run.recover();
  EXPECT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
  EXPECT_NE(recovered.out.find("What stopped it: This computer could not save the run's results"), std::string::npos)
      << recovered.out;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << recovered.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  EXPECT_EQ(modulesOfRecord(doc), std::vector<std::string>{"bandwidth"});
  EXPECT_EQ(doc["modules"][0]["status"], "Pass");
  const json& worker = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["disposition"], "write_failed");
  const std::string detail = worker["detail"];
  EXPECT_EQ(detail.rfind("a write of the run failed after 'interconnect': cannot write ", 0), 0u) << detail;
  EXPECT_NE(detail.find("part-group.cbor: No space left on device; no later step started"), std::string::npos)
      << detail;
}

// The record is sealed and the disk fills as the report is written: the run says how the report
// comes later, and `recover` writes it once there is room.
TEST(CollectWriteFaults, AReportThatCouldNotBeWrittenIsWrittenByRecover) {
  FaultedRun run;
  test::StartedProgram collect({"--yes", "--no-upload", "collect", "--out-dir", run.out}, run.env("enospc:.run.pdf:1"));
  ASSERT_TRUE(journalHolds(collect, run.out, "module_done", "bandwidth")) << collect.out();
  ::kill(-collect.pid(), SIGINT);
  const test::ProgramRun stopped = collect.finish();
  EXPECT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
  EXPECT_NE(stopped.err.find("note: could not write the PDF report: "), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("; once there is room, `quenvale recover --dir " + run.out + "` writes it\n"),
            std::string::npos)
      << stopped.err;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << stopped.out;
  const std::string report = record.substr(0, record.size() - std::string(".cbor").size()) + ".pdf";
  ASSERT_FALSE(fs::exists(report));

  const test::ProgramRun r = run.recover();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Wrote " + report + "\n");
  EXPECT_TRUE(fs::exists(report));
  const test::ProgramRun again = run.recover();
  EXPECT_EQ(again.out, "No crash orphans found -- nothing to recover.\n");
}

}  // namespace
}  // namespace xk::collect_write_faults_test
