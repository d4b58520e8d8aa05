#include "cli/module_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "records/integrity/record_log.h"
#include "records/progress_journal.h"
#include "records/cbor_document.h"
#include "report/tldr_render.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_module.h"
#include "tests/support/temp_dir.h"

namespace xk::module_command_test {
namespace {

using nlohmann::json;

// The argument goes to card 1 alone; card 0 keeps the runtime index of a fresh context. Passing
// kRuntimeIndexUnusable therefore gives one card that can run and one that can't.
Inventory twoCards(int32_t second_runtime_index) {
  Inventory inv;
  inv.gpus.resize(2);
  for (int i = 0; i < 2; ++i) {
    inv.gpus[i].ctx.index = i;
    inv.gpus[i].ctx.props.vendor = Vendor::NVIDIA;
  }
  inv.gpus[1].ctx.runtime_index = second_runtime_index;
  return inv;
}

TEST(RunModuleOnGpus, UsableCardsRunAndTheOthersAreExplained) {
  int runs = 0;
  test::ScriptedModule module("gemm", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
    ++runs;
    // The unusable card has to be taken out before the module is called: the inventory holds two
    // cards, the module sees one.
    EXPECT_EQ(cards.size(), 1u);
    return test::passEach()(c, cards);
  });
  ModuleResult r = runModuleOnGpus(module, TestConfig{}, twoCards(kRuntimeIndexUnusable));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  // The card that was left out still gets an entry, under its own index and with a failure saying
  // why, so a reader of the result can account for the whole inventory.
  EXPECT_EQ(r.per_gpu[1].gpu_index, 1);
  EXPECT_TRUE(r.per_gpu[1].failure.has_value());
  // One pass and one card that couldn't run add up to Inconclusive; the pass of card 0 must not
  // speak for card 1.
  EXPECT_EQ(r.status, Status::Inconclusive);

  Inventory none = twoCards(kRuntimeIndexUnusable);
  // With both cards unusable the module isn't called at all: the counter stays at 1 from the first
  // run. The result still carries the module's name and two entries, though no module filled them
  // in.
  none.gpus[0].ctx.runtime_index = kRuntimeIndexUnusable;
  ModuleResult skipped = runModuleOnGpus(module, TestConfig{}, none);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(skipped.module, "gemm");
  EXPECT_EQ(skipped.per_gpu.size(), 2u);
}

TEST(FinishModuleCommand, AStoppedCommandWritesAPartialDocumentToJson) {
  test::TempDir dir;
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  CliOptions options;
  options.json = dir.path() + "/run.json";
  // The result covers card 0 only, while the inventory given to finishModuleCommand holds two
  // cards. The document must still assess both, which the size check on its cards relies on.
  ModuleResult result = test::passEach()(TestConfig{}, {twoCards(-1).gpus[0].ctx});
  result.module = "gemm";
  testing::internal::CaptureStdout();
  // The last argument says that the operator stopped the command. It decides the exit code over
  // the result: the same passing result ends with 3 here and with 0 in the second call, where the
  // argument is false.
  int code = finishModuleCommand(options, "gemm", twoCards(-1), result, true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("Wrote " + options.json), std::string::npos);
  json doc = parseJsonBounded(loadRunJson(options.json));  // CBOR whatever the name
  ASSERT_TRUE(doc.is_object());
  // The result screen states the judgement of each card of the partial document.
  EXPECT_EQ(out.find("No conclusion recorded."), std::string::npos);
  ASSERT_EQ(doc["assessment"]["cards"].size(), 2u);
  for (const json& card : doc["assessment"]["cards"]) {
    const std::string heading = "  GPU " + std::to_string(card["gpu_index"].get<int>()) + "\n";
    EXPECT_NE(out.find(heading), std::string::npos) << heading;
    const std::vector<TldrLine> lines = renderTldr(card["tldr"]);
    // An assertion rather than an expectation, because the lines below read element 0.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].line, 1);
    // A prefix is compared because the screen may break a long sentence over two lines, while the
    // document holds it whole. A text shorter than 40 characters is compared in full.
    EXPECT_NE(out.find(lines[0].text.substr(0, 40)), std::string::npos) << lines[0].text;
  }
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "stopped by the operator");

  // GoogleTest allows one capture of a stream at a time, so the first has to be collected before
  // this one starts, and this one is collected too although its text isn't used.
  testing::internal::CaptureStdout();
  EXPECT_EQ(finishModuleCommand(options, "gemm", twoCards(-1), result, false), 0);
  testing::internal::GetCapturedStdout();
}

TEST(SingleModuleCommand, WithoutAModuleTheCommandIsNotAvailableBeforeAnyDiscovery) {
  // No vendor's column of the registry has a module for this step: the handler refuses before it
  // looks for a card, though a simulated one is there.
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  CliOptions options;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // This goes through the handler that uses the real registry, not through a lookup of the test's
  // own, so the step name must be one that no module is registered under.
  const int code = singleModuleHandler("unbuilt-step")(options);
  const std::string err = testing::internal::GetCapturedStderr();
  // The refusal goes to standard error alone. An empty standard output also shows that no banner
  // was printed first.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err, "error: unbuilt-step is not available in this build\n");
}

TEST(SingleModuleCommand, ATestModuleRunsOnTheSimulatedCardAndItsDocumentGoesToJson) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  CliOptions options;
  options.json = dir.path() + "/gemm.json";
  // Stands in for the registry: it ignores the vendor and returns a scripted module under the name
  // of the step asked for. The unique_ptr hands the module over to the command, so the test keeps
  // no pointer to it.
  ModuleLookup lookup = [](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
    return std::make_unique<test::ScriptedModule>(step, test::passEach(Status::Warning));
  };
  testing::internal::CaptureStdout();
  int code = runSingleModuleCommand(options, "gemm", TestConfig{}, lookup);
  std::string out = testing::internal::GetCapturedStdout();
  // A warning has an exit code of its own: 1, between the 0 of a pass and the 2 of a faulty card.
  // Refused, stopped and inconclusive commands end with 3.
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("== TEST: gemm (General Matrix-Matrix Multiplication"), std::string::npos);
  // The gemm step's report of the scripted result, which holds none of its metrics.
  EXPECT_NE(out.find("\n  fp32    not_supported\n"), std::string::npos) << out;
  json doc = parseJsonBounded(loadRunJson(options.json));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["run"]["command"], "gemm");
  EXPECT_EQ(doc["modules"][0]["module"], "gemm");
  // The partial block marks a run that was stopped or is still going, so a finished run must not
  // have one, even when its status is a warning.
  EXPECT_FALSE(doc["run"].contains("partial"));
}

TEST(SingleModuleCommand, AStepTheVendorHasNoModuleForEndsWithItsVerdictLineBeforeAnyBanner) {
  for (const char* step : {"sparse", "sm-check"}) {
    // These steps are known, but not for an AMD card. Unlike an unknown step, which is refused on
    // standard error, they end with a summary line on standard output, and the exact comparison
    // leaves no room for a banner.
    test::ProgramRun r = test::runProgram({step}, {{"XK_SIM_GPUS", "amd:1"}, {"XK_VENDOR", std::nullopt}});
    EXPECT_EQ(r.exit_code, 3) << step << r.err;
    EXPECT_EQ(r.out, std::string("Summary: ") + step + " is not built for this device, verdict Inconclusive\n");
  }
}

TEST(SingleModuleCommand, TheStoredDurationIsTheWallClockAroundTheRun) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  CliOptions options;
  options.json = dir.path() + "/gemm.json";
  ModuleLookup lookup = [](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
    return std::make_unique<test::ScriptedModule>(step, [](const TestConfig& c, const std::vector<GpuContext>& cards) {
      ModuleResult r = test::passEach()(c, cards);
      // Far longer than the scripted run can take, so a stored 99 could only have come from the
      // module.
      r.seconds = 99;  // the module's own figure
      return r;
    });
  };
  testing::internal::CaptureStdout();
  // The two clock readings enclose the whole command, so the duration it measures inside can't be
  // longer than theirs, apart from rounding. A steady clock keeps changes of the system time out
  // of the comparison.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(runSingleModuleCommand(options, "gemm", TestConfig{}, lookup), 0);
  const double around_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  testing::internal::GetCapturedStdout();
  json doc = parseJsonBounded(loadRunJson(options.json));
  ASSERT_TRUE(doc["modules"].is_array());
  // The stored seconds lie within the test's own wall time around the command, never the 99 the
  // module said.
  const double stored_s = doc["modules"][0].value("seconds", -1.0);
  // A missing field reads as -1 through the default above, so this line also fails when no
  // duration was stored.
  EXPECT_GE(stored_s, 0) << doc["modules"][0].dump();
  // The slack covers rounding up to a millisecond: a run of 12.6 ms stored as 0.013 would
  // otherwise exceed an outer time of 0.0127.
  EXPECT_LE(stored_s, around_s + 1e-3) << doc["modules"][0].dump();  // whole milliseconds
}

// vram records itself: while its step runs the runs folder holds an in-progress run file and the
// journal a "module_start" record; its sweep passes reach the journal, and one console interrupt
// lets the step finish and ends the command as stopped by the operator.
TEST(SingleModuleCommand, VramLeavesACrashTrailWhileItRunsAndEndsStoppedAfterAnInterrupt) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  const std::string runs = runsDir(dir.path() + "/store");
  setenv("TMPDIR", dir.path().c_str(), 1);  // the crash sweep before the step looks here too
  CliOptions options;
  options.json = dir.path() + "/vram.json";
  // Filled from inside the module and checked after the command returns. The run file and the
  // journal have to be read while the step runs, because the command removes both when it ends.
  json in_progress;
  std::vector<json> journal;
  bool stopped_seen = false;
  TestConfig seen;
  ModuleLookup lookup = [&](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
    return std::make_unique<test::ScriptedModule>(step, [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
      seen = c;
      in_progress = parseJsonBounded(loadRunJson(test::runFileIn(runs)));
      // Reported before the journal is read, so that the pass is its newest record. The check on
      // the last journal entry depends on this order.
      c.on_sweep_pass(cards[0].index, "march", 1, 0, true);
      journal = readRecordLog(findNewestJournal(runs).path);
      // raise returns after the signal handler has run, so the stop request is already visible on
      // the next line. The command must have installed its handler by now, since the default
      // action of SIGINT would end the test process.
      std::raise(SIGINT);
      // The callback is tested before it is called, so a config without one leaves the flag false
      // and fails the check below instead of throwing here.
      stopped_seen = c.should_stop && c.should_stop();
      return test::passEach()(c, cards);
    });
  };
  TestConfig config;
  // A value of the caller's own, to show that the command passes the given config on when it adds
  // the run id and the telemetry path.
  config.vram_retention_s = 5;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = runSingleModuleCommand(options, "vram", config, lookup);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  ASSERT_TRUE(in_progress.is_object());
  EXPECT_EQ(in_progress["run"]["command"], "vram");
  EXPECT_EQ(in_progress["run"]["partial"]["in_progress"], true);
  EXPECT_TRUE(in_progress["modules"].empty());
  // At least the start of the module and the sweep pass. Other records may lie between them, which
  // is why the checks look at the first and the last entry and not at fixed positions.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0]["event"], "module_start");
  EXPECT_EQ(journal[0]["module"], "vram");
  EXPECT_EQ(journal.back()["event"], "sweep_pass");
  EXPECT_EQ(seen.vram_retention_s, 5);
  EXPECT_EQ(seen.run_id, in_progress["run"]["run_id"]);
  // A search backwards from position 0 can match at position 0 only, so this means "starts with":
  // the telemetry file lies under the runs folder.
  EXPECT_EQ(seen.telemetry_path.rfind(runs, 0), 0u) << seen.telemetry_path;
  EXPECT_TRUE(stopped_seen);

  // The step finished and printed its report; the command ended as stopped by the operator.
  EXPECT_NE(out.find("== TEST: vram (bit-exact pattern sweep of free VRAM)"), std::string::npos) << out;
  EXPECT_EQ(code, 3);
  json doc = parseJsonBounded(loadRunJson(options.json));
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  // A run that ended cleanly leaves no trail behind.
  EXPECT_EQ(test::runFileIn(runs), "");
  EXPECT_EQ(findNewestJournal(runs).path, "");
}

// A "--json" path that cannot take the record is refused before discovery: one line, exit 3, no
// banner, no card touched.
TEST(SingleCheckRecord, AnUnwritableJsonPathIsRefusedBeforeAnythingRuns) {
  test::TempDir dir;
  // An empty reason means that its wording comes from the system and isn't compared. /proc takes
  // no new files, even from root, so those paths fail for whatever user runs the tests; the second
  // case names an existing folder instead.
  const struct {
    std::string path;
    std::vector<std::string> command;
    std::string why;
  } cases[] = {
      {"/proc/x.run.cbor", {"bandwidth"}, ""},
      {dir.path(), {"gemm"}, "it is a folder"},
      {"/proc/x.run.cbor", {"burnin", "5"}, ""},
      {"/proc/x.run.cbor", {"raytrace"}, ""},
      {"/proc/x.run.cbor", {"consistency"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--yes", "--no-upload", "--json", c.path};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const test::ProgramRun r = test::runProgram(args, {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path()}});
    EXPECT_EQ(r.exit_code, 3) << c.command[0] << r.err;
    EXPECT_EQ(r.out, "") << c.command[0];
    const std::string head = "Cannot write the run record to " + c.path + " (";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("): nothing was run. Choose a writable path for --json.\n"), std::string::npos) << r.err;
    // The whole refusal is one line, so a second message from a later stage would show up here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!c.why.empty()) {
      EXPECT_NE(r.err.find("(" + c.why + ")"), std::string::npos) << r.err;
    }
  }
  // Checked once after the loop, since the cases share one data folder: if one of them had opened
  // a run, the folder would still be there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/runs")) << "a run was opened";
}

// A single check names the cards of the vendor it leaves out once, before its banner, as collect
// does after its accelerator lines, and its record's host block holds them, whether the check chose
// its vendor or --amd or --nvidia left the others out.
TEST(SingleCheckRecord, CardsOfTheVendorLeftOutAreNamedBeforeTheBanner) {
  const std::string amd_left =
      "\nNot tested by this run: 1 AMD card(s) (AMD Radeon RX 7900 XTX). Test them with `quenvale --amd collect`.\n";
  // Compared as parsed JSON, so spacing and the order of keys don't matter, but the count and the
  // model names do.
  const char* amd_record = R"([{"vendor": "AMD", "count": 1, "models": ["AMD Radeon RX 7900 XTX"]}])";
  const struct {
    std::vector<std::string> command;
    const char* banner;
    std::string line;
    const char* record;
  } cases[] = {
      {{"bandwidth"}, "== TEST: bandwidth", amd_left, amd_record},
      {{"--nvidia", "bandwidth"}, "== TEST: bandwidth", amd_left, amd_record},
      {{"--amd", "bandwidth"}, "== TEST: bandwidth",
       "\nNot tested by this run: 1 NVIDIA card(s) (NVIDIA GeForce RTX 4090). Test them with `quenvale --nvidia "
       "collect`.\n",
       R"([{"vendor": "NVIDIA", "count": 1, "models": ["NVIDIA GeForce RTX 4090"]}])"},
      {{"burnin", "10", "--probe", "shed"}, "== TEST: burnin", amd_left, amd_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    // A new folder for each case, so the record read below can't be one that an earlier case left
    // behind.
    test::TempDir dir;
    std::vector<std::string> args = {"--yes", "--no-upload", "--json", dir.path() + "/r.run.cbor"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const test::ProgramRun r = test::runProgram(
        args, {{"XK_SIM_GPUS", "nvidia:1,amd:1"}, {"XK_DATA_DIR", dir.path()}, {"XK_VENDOR", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const size_t named = r.out.find(c.line);
    ASSERT_NE(named, std::string::npos) << r.out;
    // The first and the last occurrence are the same position, so the note is printed exactly
    // once.
    EXPECT_EQ(r.out.find("Not tested by this run"), r.out.rfind("Not tested by this run")) << r.out;
    EXPECT_LT(named, r.out.find(c.banner)) << r.out;
    const json doc = parseJsonBounded(loadRunJson(dir.path() + "/r.run.cbor"));
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["host"]["cards_not_tested"], json::parse(c.record));
  }
}

// A memory check of two cards, the first with a stuck bit: what it found leads the console's and the
// report's summary, before the words that the build's power and cooling were not checked. The cards
// hold their memory as pattern ranges, as the short form's do: the sweep's words are not what this
// test reads, and two dense gigabytes filled and compared word by word were a minute of this
// computer's time across both builds.
TEST(SingleCheckRecord, AFaultyCardLeadsTheSummaryOfARunThatLoadedNoCardsTogether) {
  test::TempDir dir;
  const std::string record = dir.path() + "/r.run.cbor";
  const test::ProgramRun r = test::runProgram(
      {"--yes", "--no-upload", "--json", record, "vram"},
      {{"XK_SIM_GPUS", dir.write("machine.json", R"({"cards": [
          {"vendor": "nvidia", "vram_bytes": 1073741824, "memory": "ranges",
           "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1}]},
          {"vendor": "nvidia", "vram_bytes": 1073741824, "memory": "ranges"}]})")},
       {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string lead = "\n  GPU 0 (Simulated NVIDIA GPU, 1\xc2\xa0GB, bus 00000000:01:00.0) \xe2\x80\x94 FAULTY: video memory "
                           "returns wrong\n      data.\n  The cards were not loaded all at once, so the build's power "
                           "supply and cooling were not checked.\n\n  GPU 0 - Simulated NVIDIA GPU\n";
  EXPECT_NE(r.out.find(lead), std::string::npos) << r.out;
  const std::string pdf = test::runCapture({"/usr/bin/pdftotext", dir.path() + "/r.run.pdf", "-"}).out;
  const size_t faulty = pdf.find("FAULTY: video memory");
  EXPECT_LT(faulty, pdf.find("The cards were not loaded all at once")) << pdf;
}

// The disk fills between the probe and the record: the healthy card's check is not a pass.
TEST(SingleCheckRecord, ARecordThatFailsAfterTheCheckDoesNotEndAsAPass) {
  test::TempDir dir;
  const std::string path = dir.path() + "/r.run.cbor";
  const std::map<std::string, std::optional<std::string>> env = {{"XK_SIM_GPUS", "nvidia:1"},
                                                                 {"XK_DATA_DIR", dir.path()}};
  // The same command without the fault comes first and has to pass, so the exit code 3 of the
  // second run can be laid to the failed write and not to the card.
  const test::ProgramRun healthy = test::runProgram({"--no-upload", "--json", path, "bandwidth"}, env);
  ASSERT_EQ(healthy.exit_code, 0) << healthy.err;
  // Without this, the record of the first run would still be there and the later check that no
  // file exists would say nothing about the second.
  std::filesystem::remove(path);

  std::map<std::string, std::optional<std::string>> full = env;
  // Makes the write of the record fail as if the disk were full, while the check before it runs
  // normally.
  full["XK_TEST_WRITE_FAULT"] = "enospc:r.run.cbor";
  const test::ProgramRun r = test::runProgram({"--no-upload", "--json", path, "bandwidth"}, full);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("error: could not write run.json: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" -- this run has no record\n"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));
  // The command must not announce a record that it failed to write.
  EXPECT_EQ(r.out.find("Wrote "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace xk::module_command_test
