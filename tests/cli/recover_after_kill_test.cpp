// A collect killed with SIGKILL in the middle of a step, then recovered by the program from what it
// left on disk.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "cli/collect_command.h"
#include "cli/module_command.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_module.h"
#include "tests/support/sim_child.h"
#include "tests/support/temp_dir.h"

namespace xk::recover_after_kill_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> namesEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// The memory step journals two passes of card 0, the second with miscompares, then the process dies.
ModuleResult dieInTheMemorySweep(const TestConfig& config, const std::vector<GpuContext>&) {
  if (config.on_sweep_pass) {
    config.on_sweep_pass(0, "walking-ones", 0, 0, true);
    config.on_sweep_pass(0, "walking-ones", 1, 7, true);
  }
  ::kill(::getpid(), SIGKILL);
  return {};
}

// The operator asks the run to stop during the memory step, and the process is killed before the
// step ends (its stop is journaled by then).
ModuleResult stopThenDieInTheMemorySweep(const TestConfig&, const std::vector<GpuContext>&) {
  std::raise(SIGINT);
  ::usleep(300 * 1000);  // the stop's record reaches the journal meanwhile
  ::kill(::getpid(), SIGKILL);
  return {};
}

// Runs collect on one simulated card in a child process whose "vram" step is killed; the finished
// "sm-check" step before it passes.
void collectKilledMidStep(const std::string& out, test::ModuleBody vram = dieInTheMemorySweep) {
  const std::optional<int> status = test::childWaitStatus(
      [&] {
        CliOptions options;
        options.yes = true;
        options.no_upload = true;
        CollectServices services;
        services.lookup = [vram](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
          if (step == "sm-check") return std::make_unique<test::ScriptedModule>(step, test::passEach());
          if (step == "vram") return std::make_unique<test::ScriptedModule>(step, vram);
          return nullptr;
        };
        runCollect(options, "stress", out, "", 0, 0, CollectOptions{}, services);
        return 0;
      },
      test::ChildOutput::Discarded);
  ASSERT_TRUE(status) << "no child ran collect";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "collect was not killed: " << *status;
}

TEST(RecoverAfterKill, TheKilledRunIsRebuiltSealedFromItsParts) {
  test::TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string store = dir.path() + "/store";
  ::setenv("XK_SIM_GPUS", "nvidia:1", 1);
  ::setenv("XK_DATA_DIR", store.c_str(), 1);
  ::unsetenv("XK_SERVER_URL");
  collectKilledMidStep(out);
  ASSERT_TRUE(namesEndingIn(out, ".run.cbor").empty());
  ASSERT_EQ(namesEndingIn(out, ".run.cbor.parts").size(), 1u);

  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", out}, {{"XK_DATA_DIR", store}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Recovered 1 interrupted run(s) -- kept on this machine, not sent.\n"),
            std::string::npos)
      << r.out;

  const std::vector<std::string> runs = namesEndingIn(out, ".run.cbor");
  ASSERT_EQ(runs.size(), 1u);
  const std::string text = loadRunJson(runs[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(verifyIntegrity(text), integrityHashOf(text));
  EXPECT_FALSE(integrityHashOf(text).empty());

  const json doc = parseJsonBounded(text);
  ASSERT_EQ(doc["modules"].size(), 1u);
  EXPECT_EQ(doc["modules"][0]["module"], "sm-check");
  EXPECT_EQ(doc["run"]["partial"]["incomplete"], true);
  const json& stop = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(stop["disposition"], "interrupted");
  EXPECT_EQ(stop["detail"],
            "vram (module_start); the memory sweep before it stopped: GPU 0 reached pass 2 at least, 7 miscompare(s) "
            "(walking-ones pass 2: 7)");
  // The stopped run's lines: what stopped it (from the assessment) and its report. The computer did
  // not restart since the run began (the same boot), so the kill is not blamed on the card: no part
  // of it is suspected.
  EXPECT_EQ(stop["host_boot"], "same");
  const std::string report = runs[0].substr(0, runs[0].size() - 4) + "pdf";
  EXPECT_NE(r.out.find("Wrote " + report + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A PREVIOUS RUN DID NOT FINISH. (NVIDIA GeForce RTX 4090)\n"
                       "  What stopped it: The program was ended before the run finished (killed, or it crashed) "
                       "while the computer kept running, so this run says nothing about the card. Re-run it.\n"
                       "  Report: " + report + "\n"),
            std::string::npos)
      << r.out;

  // Recovered once: nothing is left to find.
  const test::ProgramRun again = test::runProgram({"--no-upload", "recover", "--dir", out}, {{"XK_DATA_DIR", store}});
  EXPECT_EQ(again.out, "No crash orphans found -- nothing to recover.\n");
}

// A run the operator stopped and that was killed before it wrote its record is recovered as the
// operator's stop, not as a process that died.
TEST(RecoverAfterKill, AStopAskedBeforeTheKillIsTheOperators) {
  test::TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string store = dir.path() + "/store";
  ::setenv("XK_SIM_GPUS", "nvidia:1", 1);
  ::setenv("XK_DATA_DIR", store.c_str(), 1);
  ::unsetenv("XK_SERVER_URL");
  collectKilledMidStep(out, stopThenDieInTheMemorySweep);
  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", out}, {{"XK_DATA_DIR", store}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> runs = namesEndingIn(out, ".run.cbor");
  ASSERT_EQ(runs.size(), 1u);
  const json doc = parseJsonBounded(loadRunJson(runs[0]));
  const json& stop = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(stop["disposition"], "operator_stop");
  EXPECT_EQ(stop["detail"], "stopped by the operator, then the program was ended before it finished (vram (module_start))");
  EXPECT_NE(r.out.find("  What stopped it: You stopped this run"), std::string::npos) << r.out;
}

// A single check killed in its step leaves the record it wrote as it began (the cards, no result):
// recovery keeps it and says what it holds, never that it holds what was measured.
TEST(RecoverAfterKill, AKilledSingleCheckKeepsTheRecordItBeganWith) {
  test::TempDir dir;
  const std::string store = dir.path() + "/store";
  ::setenv("XK_SIM_GPUS", "nvidia:1", 1);
  ::setenv("XK_DATA_DIR", store.c_str(), 1);
  ::unsetenv("XK_SERVER_URL");
  const std::optional<int> status = test::childWaitStatus(
      [] {
        CliOptions options;
        options.yes = true;
        options.no_upload = true;
        runSingleModuleCommand(options, "vram", TestConfig{}, [](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
          return std::make_unique<test::ScriptedModule>(step, dieInTheMemorySweep);
        });
        return 0;
      },
      test::ChildOutput::Discarded);
  ASSERT_TRUE(status) << "no child ran the check";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  const std::string runs = store + "/runs";
  ASSERT_EQ(namesEndingIn(runs, ".run.cbor").size(), 1u);

  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", runs}, {{"XK_DATA_DIR", store}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Kept 1 run(s) killed while their check ran as the record written when the check began: it "
                       "names the cards and holds no result.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("the report holds what they measured"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("killed after their report was sealed"), std::string::npos) << r.out;
  const json doc = parseJsonBounded(loadRunJson(namesEndingIn(runs, ".run.cbor")[0]));
  EXPECT_EQ(doc["run"]["partial"]["in_progress"], true);
  EXPECT_TRUE(doc["modules"].empty());
}

// A part whose digest was taken out after the kill, with its step's status edited, is not sealed as
// the run's: recover leaves it out and says so, and the run is told by its diagnostic document.
TEST(RecoverAfterKill, APartWithoutItsDigestIsLeftOutAndNamed) {
  test::TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string store = dir.path() + "/store";
  ::setenv("XK_SIM_GPUS", "nvidia:1", 1);
  ::setenv("XK_DATA_DIR", store.c_str(), 1);
  ::unsetenv("XK_SERVER_URL");
  collectKilledMidStep(out);
  const std::vector<std::string> folders = namesEndingIn(out, ".run.cbor.parts");
  ASSERT_EQ(folders.size(), 1u);
  std::string edited;
  for (const auto& e : fs::directory_iterator(folders[0])) {
    const std::string name = e.path().filename().string();
    if (name.rfind("part-", 0) != 0 || name.find(".cbor") != name.size() - 5 || name == "part-inventory.cbor") continue;
    json part = parseJsonBounded(loadRunJson(e.path().string()));
    if (!part["modules"].is_array() || part["modules"].empty()) continue;
    part["integrity"].erase("part_sha256");
    part["modules"][0]["status"] = "Fail";
    std::string bytes;
    json::to_cbor(part, bytes);
    FILE* file = std::fopen(e.path().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    edited = e.path().string();
  }
  ASSERT_FALSE(edited.empty()) << "no part held the finished step";
  const std::string stem = folders[0].substr(0, folders[0].size() - std::string(".parts").size());

  // A refused part is input that cannot be vouched for: the command fails, and its words say what
  // became of the run (no record, a diagnostic naming the part) and never that no result was kept.
  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", out}, {{"XK_DATA_DIR", store}});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err, "warning: " + edited + " carries no digest of what the run wrote, so it may have been edited; it is "
                   "left out, and no other result of the run is left to rebuild its record from\n");
  EXPECT_EQ(r.out, "Recovered 1 host-crash diagnostic(s) from a prior run whose results are in part files that were "
                   "refused (each is named in a warning), so no run record was rebuilt.\n");
  EXPECT_FALSE(fs::exists(stem)) << "the edited part was sealed as the run's";
  const std::string diag = stem.substr(0, stem.size() - std::string(".run.cbor").size()) + ".host-crash.diag.cbor";
  const json notes = parseJsonBounded(loadRunJson(diag))["notes"];
  EXPECT_EQ(notes, "interrupted run whose results are in part files that were refused (no digest of what the run "
                   "wrote, or one that does not match): " + fs::path(edited).filename().string() +
                   "; no other result is left to rebuild the run from. The host may have crashed or restarted, or "
                   "the program was ended. last_module=vram (module_start); the memory sweep before it stopped: GPU "
                   "0 reached pass 2 at least, 7 miscompare(s) (walking-ones pass 2: 7).")
      << notes;
}

}  // namespace
}  // namespace xk::recover_after_kill_test
