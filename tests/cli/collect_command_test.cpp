/*
 * Checks the collect command from two sides: some tests call runCollect or runCollectCommand in
 * this process with scripted step modules and captured output, others start the whole program with
 * runProgram and look at its exit code and streams. Where a record is expected, the test finds it
 * in the output folder and parses it, so the printed text and the saved run are checked against
 * each other. Environment variables carry the simulated cards, the data folder and the server
 * address into both kinds. The in-process tests share them through the test process, so a test
 * builds its Machine first and sets its own overrides after it.
 */
#include "cli/collect_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <regex>

#include "core/bounded_json.h"
#include "net/part_uploader.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_module.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_command_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::filesIn;
using test::runFileIn;

// A simulated host with one NVIDIA card and its own data folder. The constructor changes the
// environment of the whole test process and the struct has no destructor to put it back, so what
// one test sets stays visible until something overwrites or unsets it.
struct Machine {
  test::TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in declaration
  // order.
  std::string out = dir.path() + "/out";
  Machine() {
    setenv("XK_SIM_GPUS", "nvidia:1", 1);
    setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
    // Cleared so that a vendor or server left in the environment cannot decide which card runs or
    // where a link points. A test that wants either sets it after constructing Machine.
    unsetenv("XK_VENDOR");
    unsetenv("XK_SERVER_URL");
  }
};

// A lookup that has modules only for the given steps.
ModuleLookup lookupOf(std::map<std::string, test::ModuleBody> bodies) {
  // The returned lambda holds the map through a shared pointer, so the bodies outlive this call
  // and copies of the lookup use the same map.
  auto shared = std::make_shared<std::map<std::string, test::ModuleBody>>(std::move(bodies));
  return [shared](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
    auto it = shared->find(step);
    // A null module means there is none for the step. The step is then left out of the record,
    // which is how the tests run a whole profile with just one or two steps.
    if (it == shared->end()) return nullptr;
    return std::make_unique<test::ScriptedModule>(step, it->second);
  };
}

TEST(Collect, RunsTheStepsThatHaveModulesAndLeavesOnlyTheRunRecord) {
  Machine m;
  CliOptions options;
  // The by-flag member goes with the wording checked further down, where the upload line gives
  // --no-upload as its reason.
  options.yes = options.no_upload = options.no_upload_by_flag = true;
  CollectServices services;
  services.lookup = lookupOf({{"gemm", test::passEach()}, {"vram", test::passEach()}});
  // Everything printed between here and GetCapturedStdout is held back, including assertion
  // messages, so the checks come after the capture has ended.
  testing::internal::CaptureStdout();
  int code = runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("\nCOMMAND: collect (profile: stress)\n"), std::string::npos);
  EXPECT_NE(out.find("\nAccelerator: GPU 0 - "), std::string::npos);
  std::string run = runFileIn(m.out);
  ASSERT_FALSE(run.empty()) << out;
  // regex_match has to consume the whole file name, so an added suffix, an upper-case letter in
  // the middle part or a fifth hex digit fails the test.
  EXPECT_TRUE(std::regex_match(fs::path(run).filename().string(),
                               std::regex("[0-9]{8}T[0-9]{6}Z_[a-z0-9-]+_[0-9a-f]{4}\\.run\\.cbor")))
      << run;
  // Progress and part files belong to a run under way; once the record is sealed neither may
  // remain beside it.
  for (const std::string& name : filesIn(m.out)) {
    EXPECT_EQ(name.find(".progress.cbor"), std::string::npos) << name;
    EXPECT_EQ(name.find(".parts"), std::string::npos) << name;
  }
  EXPECT_NE(out.find("Upload: off (--no-upload) -- report kept locally at " + run), std::string::npos);
  EXPECT_NE(out.find("Report: " + run), std::string::npos);

  json doc = parseJsonBounded(loadRunJson(run));
  std::vector<std::string> steps;
  for (const json& module : doc["modules"]) steps.push_back(module.value("module", ""));
  // The lookup's map sorts gemm before vram, yet vram is expected first: the order of the steps
  // comes from the profile and not from the lookup.
  EXPECT_EQ(steps, (std::vector<std::string>{"vram", "gemm"}));
  EXPECT_EQ(doc["run"]["verdict"], "Pass");
  EXPECT_FALSE(doc["run"].contains("partial"));
}

// Cards of the vendor a run leaves out are named once after the accelerator lines, with the command
// that tests them, and in the record's host block, whether the run chose its vendor or --amd or
// --nvidia left the others out.
TEST(Collect, CardsOfTheVendorLeftOutAreNamed) {
  const std::string amd_left = "\nAccelerator: GPU 0 - NVIDIA GeForce RTX 4090\n\nNot tested by this run: 1 AMD card(s) "
                               "(AMD Radeon RX 7900 XTX). Test them with `quenvale --amd collect`.\n";
  const std::string nvidia_left = "\nAccelerator: GPU 0 - AMD Radeon RX 7900 XTX\n\nNot tested by this run: 1 NVIDIA "
                                  "card(s) (NVIDIA GeForce RTX 4090). Test them with `quenvale --nvidia collect`.\n";
  const struct {
    // With nullopt XK_VENDOR stays unset and the run picks by itself. The expected line is the
    // same as for "nvidia", so with one card of each vendor the NVIDIA card is the one tested.
    std::optional<std::string> vendor;
    std::string line;
    const char* record;
  } cases[] = {
      {std::nullopt, amd_left, R"([{"vendor": "AMD", "count": 1, "models": ["AMD Radeon RX 7900 XTX"]}])"},
      {std::string("nvidia"), amd_left, R"([{"vendor": "AMD", "count": 1, "models": ["AMD Radeon RX 7900 XTX"]}])"},
      {std::string("amd"), nvidia_left,
       R"([{"vendor": "NVIDIA", "count": 1, "models": ["NVIDIA GeForce RTX 4090"]}])"},
  };
  for (const auto& c : cases) {
    // A new Machine for each case gives a fresh output folder, so runFileIn sees one run, and
    // resets the variables. The two-card machine and the vendor must be set after it, or its
    // constructor would overwrite them.
    Machine m;
    setenv("XK_SIM_GPUS", "nvidia:1,amd:1", 1);
    if (c.vendor) setenv("XK_VENDOR", c.vendor->c_str(), 1);
    CliOptions options;
    options.yes = options.no_upload = options.no_upload_by_flag = true;
    CollectServices services;
    services.lookup = lookupOf({{"gemm", test::passEach()}, {"vram", test::passEach()}});
    testing::internal::CaptureStdout();
    const int code = runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services);
    const std::string out = testing::internal::GetCapturedStdout();
    // Unset before the first ASSERT, which would leave the test at once and let the vendor reach
    // later tests.
    unsetenv("XK_VENDOR");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // First and last position agree only when the text occurs once. They would also agree if it
    // were absent, npos on both sides, but the check above has already required the line.
    EXPECT_EQ(out.find("Not tested by this run") == out.rfind("Not tested by this run"), true) << out;
    const json doc = parseJsonBounded(loadRunJson(runFileIn(m.out)));
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["host"]["cards_not_tested"], json::parse(c.record));
    // Two cards are simulated and one is listed: the card left out appears in the host block and
    // not among the run's GPUs.
    ASSERT_EQ(doc["gpus"].size(), 1u);
  }
}

TEST(Collect, OneInterruptFinishesTheStepInFlightAndWritesAPartialRun) {
  Machine m;
  CliOptions options;
  options.yes = options.no_upload = true;
  // Declared before services because the gemm body captures it by reference and counts there. It
  // must still be 0 at the end, which shows that the step after the interrupt never began.
  int later_steps = 0;
  CollectServices services;
  services.lookup = lookupOf({{"vram",
                               [](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                 ::raise(SIGINT);
                                 return test::passEach()(c, cards);  // the step in flight still finishes
                               }},
                              {"gemm", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                 ++later_steps;
                                 return test::passEach()(c, cards);
                               }}});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services);
  std::string err = testing::internal::GetCapturedStderr();
  // The captured stdout is dropped, but the call is still needed to end the capture.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(later_steps, 0);
  EXPECT_NE(err.find("stopping -- finishing the step in flight, then writing what was measured."), std::string::npos);
  json doc = parseJsonBounded(loadRunJson(runFileIn(m.out)));
  ASSERT_TRUE(doc.is_object());
  // The step in flight is recorded even though the interrupt came before its result; gemm has no
  // entry at all.
  ASSERT_EQ(doc["modules"].size(), 1u);
  EXPECT_EQ(doc["modules"][0]["module"], "vram");
  const json& partial = doc["run"]["partial"];
  EXPECT_EQ(partial["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(partial["workers"][0]["detail"], "stopped by the operator");
}

TEST(CollectDeathTest, ASecondInterruptEndsTheRunAt130) {
  Machine m;
  CliOptions options;
  options.yes = options.no_upload = true;
  CollectServices services;
  // Two signals in a row from inside the step: the first asks for an orderly stop, the second ends
  // the process within raise, so the call to passEach after them is not reached.
  services.lookup = lookupOf({{"vram", [](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                ::raise(SIGINT);
                                ::raise(SIGINT);
                                return test::passEach()(c, cards);
                              }}});
  // EXPECT_EXIT runs the statement in a child process, so the exit with 130 does not take the test
  // program down. The pattern is matched against the child's stderr.
  EXPECT_EXIT(runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services), testing::ExitedWithCode(130),
              "\nstopping now.\n");
}

TEST(Collect, PartUploadsDuringTheRunThenTheFinishedRunThroughTheOutbox) {
  Machine m;
  // The clock is declared before the scope that installs it, so on leaving the test the scope goes
  // first and does not outlive the clock it refers to.
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  test::HttpTestServer server;
  setenv("XK_PART_INTERVAL_MS", "1000", 1);
  CliOptions options;
  options.yes = true;
  // The two extra slashes test how the address is joined. The requests must still arrive at
  // /v1/runs, while the upload line repeats the address as it was given, slashes included.
  options.upload = server.url() + "//";
  CollectServices services;
  bool part_seen = false;
  services.lookup = lookupOf({{"vram", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                // Time moves only here, so the uploader's tick comes from this step.
                                for (int i = 0; i < 20 && !part_seen; ++i) {
                                  manual.advance(1000);
                                  part_seen = server.waitForRequests(1, 250);
                                }
                                return test::passEach()(c, cards);
                              }}});
  testing::internal::CaptureStdout();
  runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(part_seen) << out;
  auto seen = server.requests();
  // Exactly two requests, in this order: the part sent while vram was running, which is not yet a
  // finished run document, and then the sealed run.
  ASSERT_EQ(seen.size(), 2u) << out;
  EXPECT_EQ(seen[0].path, "/v1/runs");
  EXPECT_FALSE(isFinishedRunDocument(seen[0].body));
  EXPECT_EQ(seen[1].path, "/v1/runs");
  EXPECT_TRUE(isFinishedRunDocument(seen[1].body));
  EXPECT_FALSE(seen[1].headers["x-xk-contributor"].empty());
  EXPECT_NE(out.find("Upload: sent 1 to " + server.url() + "//."), std::string::npos) << out;
  // A run that was delivered must not stay queued, or it would be sent again.
  EXPECT_TRUE(filesIn(m.dir.path() + "/store/outbox").empty());
}

// The sheet of a run sent with --upload links that server, in text and in its code; a run kept
// local has no link.
TEST(Collect, ThePdfLinksTheServerTheRunWasSentTo) {
  Machine m;
  // A decoy that must be set after Machine, whose constructor clears the variable. The run goes to
  // the server given with --upload, so this address must not show up in the sheet.
  setenv("XK_SERVER_URL", "https://elsewhere.example", 1);
  test::HttpTestServer server;
  // Both cases pass the same upload address and differ in no_upload alone, so the second also
  // shows that no_upload wins over an address.
  struct Case {
    bool no_upload;
    std::string link_base;  // empty: no link
  } cases[] = {{false, server.url()}, {true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_upload ? "--no-upload" : "--upload");
    CliOptions options;
    options.yes = true;
    options.upload = server.url();
    options.no_upload = c.no_upload;
    CollectServices services;
    services.lookup = lookupOf({{"vram", test::passEach()}});
    // Both cases share one Machine, so each gets its own folder; otherwise runFileIn would find
    // two runs and the page images would mix.
    const std::string out_dir = m.out + (c.no_upload ? "-local" : "-sent");
    testing::internal::CaptureStdout();
    runCollect(options, "stress", out_dir, "", 0, 0, CollectOptions{}, services);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string run = runFileIn(out_dir);
    ASSERT_FALSE(run.empty()) << out;
    // The link is the server address, /run/ and this integrity hash, so the hash is read from the
    // record and not computed here.
    const std::string hash = parseJsonBounded(loadRunJson(run))["integrity"]["hash"];
    const std::string pdf = pdfPathFor(run);
    std::string text = test::runCapture({"/usr/bin/pdftotext", "-layout", pdf, "-"}).out;
    // Layout can break a long link over several lines. With all white space removed it is found
    // wherever the breaks fall, which is also why the phrase for a local run is looked up as one
    // word.
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char ch) { return std::isspace(ch); }), text.end());
    if (c.link_base.empty())
      EXPECT_EQ(text.find("/run/"), std::string::npos) << text;
    else
      EXPECT_NE(text.find(c.link_base + "/run/" + hash), std::string::npos) << text;
    EXPECT_EQ(text.find("elsewhere.example"), std::string::npos);
    if (c.link_base.empty()) {
      EXPECT_NE(text.find("Keptonthiscomputer"), std::string::npos) << text;
      // A run kept local has no link to scan for, so the image steps below are for the sent run.
      continue;
    }
    // The sheet is rendered to one image per page, with names starting with "page" in the output
    // folder. The loop below picks them up by that prefix, so the number of pages does not matter.
    ASSERT_EQ(test::runCapture({"/usr/bin/pdftoppm", "-r", "150", "-png", pdf, out_dir + "/page"}).exit_code, 0);
    std::vector<std::string> scan = {"/usr/bin/zbarimg", "--quiet", "--raw"};
    for (const std::string& name : filesIn(out_dir))
      if (name.rfind("page", 0) == 0) scan.push_back(out_dir + "/" + name);
    // With --raw the scanner prints just the content, one line for each code it finds. Equality
    // therefore asks for exactly one code over all pages, holding exactly the link.
    EXPECT_EQ(test::runCapture(scan).out, c.link_base + "/run/" + hash + "\n");
  }
  unsetenv("XK_SERVER_URL");
}

TEST(CollectCommand, ArgumentsAndRefusals) {
  // err is a piece of the expected message. The second case shows that profile names are matched
  // with their case, the third an option whose value is missing.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--soak", "x"}, "--soak"},
      {{"--profile", "Stress"}, "unknown profile: Stress (use stress|diagnostic|endurance|custom)\n"},
      {{"--profile"}, "--profile"},
      {{"--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"quenvale", "collect"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so it is filled once words is complete: adding to the
    // vector later could move the strings and leave the pointers dangling.
    for (std::string& w : words) argv.push_back(w.data());
    CliOptions options;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runCollectCommand(options, static_cast<int>(argv.size()), argv.data()), 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

TEST(CollectProgram, RefusesGlobalOutputsBeforeDiscovery) {
  // Both global outputs are given, and the exact comparison of stderr asks for a single refusal.
  // Empty stdout shows that no accelerator line was printed even though a card is simulated.
  test::ProgramRun both = test::runProgram({"--json", "x", "--telemetry", "t", "collect"}, {{"XK_SIM_GPUS", "nvidia:1"}});
  EXPECT_EQ(both.exit_code, 3);
  EXPECT_EQ(both.err,
            "collect does not take --json: it names its run itself and writes it, telemetry included, into --out-dir "
            "(default: the current directory)\n");
  EXPECT_EQ(both.out, "");
}

TEST(Collect, ARunFileThatCannotBeWrittenStillShowsTheResultAndNeverPasses) {
  Machine m;
  CliOptions options;
  options.yes = options.no_upload = true;
  CollectServices services;
  services.lookup = lookupOf({{"vram", [](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                // A folder where the run file belongs makes its final write fail.
                                std::string base = c.telemetry_path.substr(0, c.telemetry_path.size() - 15);
                                fs::create_directories(base + ".run.cbor/blocker");
                                return test::passEach()(c, cards);
                              }}});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = runCollect(options, "stress", m.out, "", 0, 0, CollectOptions{}, services);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  // The only step passed, so 3 comes from the failed write alone.
  EXPECT_EQ(code, 3);
  // What the part file kept is named, with the recover that seals it.
  EXPECT_NE(err.find("The report could not be written. What was measured ('vram') is kept in "), std::string::npos)
      << err;
  // The part file still holds the vram result, so the message must not claim a total loss.
  EXPECT_EQ(err.find("nothing was saved"), std::string::npos) << err;
  EXPECT_NE(out.find("==================== RESULT ===================="), std::string::npos);
  EXPECT_NE(out.find("          vram\n"), std::string::npos);
  EXPECT_EQ(out.find("Report: "), std::string::npos);
}

TEST(CollectProgram, RefusalsBeforeAnythingRuns) {
  test::TempDir dir;
  // A regular file used as a parent folder: creating anything below it fails for every user, root
  // included, which permission bits would not ensure.
  std::string file = dir.write("not-a-dir", "x");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* text;
    // Tells whether a likely cause is printed as well. Asking for an AMD card on a machine
    // simulated with NVIDIA gets the same error as finding nothing, but without a diagnosis.
    bool diagnose;
  } cases[] = {
      {{"--yes", "collect", "--out-dir", file + "/sub"}, {{"XK_SIM_GPUS", "nvidia:1"}},
       "nothing was run. Choose a folder with --out-dir.", false},
      {{"--yes", "--amd", "collect"}, {{"XK_SIM_GPUS", "nvidia:1"}}, "error: no supported accelerator found.", false},
      {{"--yes", "collect"}, {{"XK_SIM_GPUS", std::nullopt}, {"XK_VENDOR", std::nullopt}},
       "error: no supported accelerator found.", true},
  };
  for (const Case& c : cases) {
    // Copied because the cases are const and each needs the data and temporary folders added. With
    // those and the working directory under dir, what the program writes there goes away from the
    // user's own folders.
    auto env = c.env;
    env["XK_DATA_DIR"] = dir.path() + "/store";
    env["TMPDIR"] = dir.path();
    test::ProgramRun r = test::runProgram(c.args, env, dir.path());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\nLikely cause: ") != std::string::npos, c.diagnose) << r.out;
    // The command banner must be absent: each refusal comes before the run introduces itself.
    EXPECT_EQ(r.out.find("COMMAND: collect"), std::string::npos);
  }
}

// A saved recipe that cannot be run as saved is refused in one line naming the file and where or
// what, and nothing runs: no output folder, no record.
TEST(CollectProgram, ADamagedCustomRecipeIsRefusedBeforeAnythingRuns) {
  test::TempDir dir;
  const std::string recipe = dir.path() + "/store/gui_custom_suite.json";
  // says is the text between the recipe's path and the closing "Nothing was run.". For input that
  // stops early the column is one past the last character: the first text is 30 characters long
  // and is reported at column 31, a single space at column 2. The number cases are chosen to break
  // a careless conversion: -1e308 fits no integer type, and 18446744073709551616 is 2^64, one more
  // than an unsigned 64-bit integer can hold.
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {R"({"selftest": false, "vram": tr)", ": line 1, column 31: syntax error while parsing value - invalid literal; "
                                            "last read: '\"vram\": tr'"},
      {R"({"selftest": false,)" "\n" R"( "sparsity_iters": 5)", ": line 2, column 21: syntax error while parsing "
                                                                "object - unexpected end of input; expected '}'"},
      {"", ": an empty file"},
      {" ", ": line 1, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal"},
      {"[1, 2]", ": not a JSON object"},
      {R"({"sparsity_iters": -1e308})", ": sparsity_iters must be a whole number from 0 to 2147483647"},
      {R"({"sparsity_iters": 18446744073709551616})", ": sparsity_iters must be a whole number from 0 to 2147483647"},
      {R"({"sparsity_iters": {}})", ": sparsity_iters must be a whole number from 0 to 2147483647"},
      {R"({"gemm_streams_count": 9})", ": gemm_streams_count must be a whole number from 1 to 4"},
      {R"({"vram": "yes"})", ": vram must be true or false"},
  };
  for (const Case& c : cases) {
    // Written over the previous case's recipe, under the folder that XK_DATA_DIR names below.
    dir.write("store/gui_custom_suite.json", c.text);
    const test::ProgramRun r = test::runProgram(
        {"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", dir.path() + "/out"},
        {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}});
    EXPECT_EQ(r.exit_code, 3) << c.text;
    // Compared as a whole and not searched, so a second line or an extra warning on stderr fails
    // too.
    EXPECT_EQ(r.err, "error: the custom recipe " + recipe + c.says + ". Nothing was run.\n") << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_FALSE(fs::exists(dir.path() + "/out")) << c.text;
  }
}

// Slow: the diagnostic profile now sweeps the card's memory twice, minutes of host work.
TEST(SlowCollectProgram, NoGuiRunsTheDiagnosticProfileIntoTheWorkingDirectory) {
  test::TempDir dir;
  // A card too small for the copy buffers and without sparse tensor cores: the copy and sparse checks
  // end at once, Inconclusive with the reasons; the per-SM checks run on its one SM. Its FP32
  // product kernel does not launch, so the gemm step ends at its first product, Inconclusive too.
  const std::string machine = dir.write(
      "machine.json",
      R"({"cards": [{"vendor": "nvidia", "vram_bytes": 1073741824, "sm_count": 1, "compute_capability": "7.5",
                     "faults": [{"kind": "refuse_launch", "kernel": "fmaGemmFp32"}]}]})");
  test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "--no-gui"},
                                        {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}},
                                        dir.path());
  // rfind with position 0 can match only at the very start, so this asks for the notice to be the
  // first thing printed.
  EXPECT_EQ(r.out.rfind("Running 'collect' (profile diagnostic) without the GUI.\n(Use --help for all commands.)\n", 0),
            0u)
      << r.out << r.err;
  EXPECT_NE(r.out.find("COMMAND: collect (profile: diagnostic)"), std::string::npos);
  // No --out-dir is given, so the run lands in the working directory, which the third argument of
  // runProgram sets to dir.
  const std::string run = runFileIn(dir.path());
  ASSERT_FALSE(run.empty());
  const json doc = parseJsonBounded(loadRunJson(run));
  EXPECT_EQ(test::cardVerdicts(doc, "bandwidth"), (test::CardVerdicts{{0, {"Inconclusive", test::kCopyBuffersOutOfMemory}}}));
  EXPECT_EQ(test::cardVerdicts(doc, "sparse"),
            (test::CardVerdicts{
                {0, {"Inconclusive", "unsupported: 2:4 sparse tensor cores need compute capability >= 8.0 (Ampere)"}}}));
  EXPECT_EQ(test::cardVerdicts(doc, "gemm"),
            (test::CardVerdicts{
                {0, {"Inconclusive", "cuda_error: cudaGetLastError(): no kernel image is available for execution on the device"}}}));
  // No step has failed here, but the Inconclusive ones are enough to keep the run from Pass, and
  // the exit code is then 3, the same as for a refusal.
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  EXPECT_EQ(r.exit_code, 3);
}

// The default profile on a simulated machine at its work scale, run as a newcomer runs it; `short_form`
// false gives the card of the short form (a GeForce RTX 4090) as a description, with a gemm product
// kernel that does not launch, so that the gemm step, minutes of host work at n = 1024, ends at once.
struct DefaultProfileRun {
  test::ProgramRun r;
  json doc;
  std::string run;
  std::map<std::string, json> card;  // the card's result by step
  std::vector<std::string> steps;
};

DefaultProfileRun runDefaultProfile(const test::TempDir& dir, const std::string& sim_gpus) {
  DefaultProfileRun d;
  // The inject variables are listed without a value so that a setting in the surrounding
  // environment does not alter a run meant to show a healthy card.
  d.r = test::runProgram({"--yes", "--no-upload", "collect", "--out-dir", dir.path() + "/out"},
                         {{"XK_SIM_GPUS", sim_gpus}, {"XK_DATA_DIR", dir.path() + "/store"},
                          {"XK_BANDWIDTH_INJECT", std::nullopt}, {"XK_SMCHECK_INJECT", std::nullopt},
                          {"XK_SPARSE_INJECT", std::nullopt}, {"XK_GEMM_INJECT", std::nullopt},
                          {"XK_FP16_INJECT", std::nullopt}, {"XK_VRAM_INJECT", std::nullopt},
                          {"XK_VRAM_INJECT_ALIAS", std::nullopt}},
                         dir.path());
  d.run = runFileIn(dir.path() + "/out");
  // Without a record, doc, steps and card stay empty while r still holds the output. Callers check
  // run before they read the others.
  if (d.run.empty()) return d;
  d.doc = parseJsonBounded(loadRunJson(d.run));
  for (const json& m : d.doc["modules"]) {
    d.steps.push_back(m["module"].get<std::string>());
    // Keeps the first card's result only, which suffices because these machines have one card.
    // steps keeps the order of the record, which the map loses.
    d.card[m["module"].get<std::string>()] = m["per_gpu"][0];
  }
  return d;
}

// What every run of the default profile on the RTX 4090 shows: the scale line after the plan, the
// steps this build has a module for, the card's 128 SMs reached by the per-SM check, its silicon
// read from its own work, and the record's scale, changed knobs and simulated card.
void expectTheDefaultProfileOnTheModel(const DefaultProfileRun& d) {
  EXPECT_NE(d.r.out.find("COMMAND: collect (profile: diagnostic)"), std::string::npos) << d.r.out << d.r.err;
  EXPECT_NE(d.r.out.find("\nAccelerator: GPU 0 - NVIDIA GeForce RTX 4090"), std::string::npos);
  // Floors explain the uneven figures. At 1/10000, sparsity_iters goes from 300000 to exactly 30,
  // but gemm_iters would go from 60 to 0.006 and is held at 1, and soak_s_sum from 540 to 0.054
  // and is held at 8.
  EXPECT_NE(d.r.out.find("\nsimulated machine: repeated work scaled to 1/10000 (soak_s_sum 540 -> 8, pulse_seconds "
                         "40 -> 9, memory_window_s 120 -> 4, gemm_iters 60 -> 1, gemm_exact_c4_inputs 12 -> 1, "
                         "raytrace_iters 100 -> 1, samples 11 -> 3, inner_iters 48 -> 4, sparsity_iters 300000 -> 30, "
                         "graphics_verify_frames_count 256 -> 4, selftest_iters 65536 -> 64, vram_soak_s 30 -> 1, "
                         "heat_iters 16 -> 1); the soak window's hot tail, exact-check waits, codec tail and graphics "
                         "frames at the same scale, each at least its floor; the di/dt sweep's warm-up, "
                         "calibration and rungs at the same scale, each at least one launch; the perf step's clock "
                         "ramps and timed windows on NVIDIA cards at the same scale, each at least one launch, five to "
                         "nine windows a rate still; the copy checks' warm-ups and timed windows and the "
                         "all-reduce's warm-ups at the same scale, each at least one copy or all-reduce\n"),
            std::string::npos)
      << d.r.out;
  // Each step's report follows its banner and precedes the next one.
  const struct {
    const char* banner;
    const char* report;
  } reports[] = {
      {"\n== TEST: bandwidth\n", " MiB | copy engine (cudaMemcpyAsync) | median of samples, GB/s = 1e9\n"},
      {"\n== TEST: bandwidth\n", "\n  copy round trip (checked)  0 of "},
      {"\n== TEST: sm-check (cold: ", "\n  SMs covered     128 / 128\n  SMs miscomputing 0\n"},
      {"\n== TEST: silicon ", "\n  units seen    128 compute units ran work\n"},
      {"\n== TEST: perf ", "\n  fp32    "},
      {"\n== TEST: burnin ", "\n  SMs covered   128 / 128\n  miscompute    0 failing threads while hot\n"},
      {"\n== TEST: sm-check (bit-exact ", "\n  SMs covered     128 / 128\n  SMs miscomputing 0\n"},
      {"\n== TEST: sparse ", "\n  sparse MMA    m16n8k64 INT8; "},
      {"\n== TEST: gfx-verify", "\n  4 frames at 512x512; 0 mismatches vs the first frame of the same camera setup\n"},
      {"\n== TEST: raytrace ", "\n  256 rays over 512 triangles; 0 mismatches vs CPU reference\n"},
      {"\n== TEST: codec ", "\n  round-trip    262144 px -> 19630 JPEG bytes -> decoded\n"},
  };
  for (const auto& step : reports) {
    const size_t banner = d.r.out.find(step.banner);
    ASSERT_NE(banner, std::string::npos) << step.banner << d.r.out;
    // The search for the next banner starts one character on, so it does not find the step's own.
    // A missing report gives npos, the largest value, and fails the comparison; after the last
    // step the next banner is npos and any report found passes.
    EXPECT_LT(d.r.out.find(step.report, banner), d.r.out.find("\n== TEST: ", banner + 1)) << step.report << d.r.out;
  }
  // An ASSERT in a helper leaves the helper and not the test, so the tests that call this repeat
  // the check before they read the record themselves.
  ASSERT_FALSE(d.run.empty()) << d.r.out << d.r.err;
  EXPECT_NE(d.r.out.find("Upload: off (--no-upload) -- report kept locally at " + d.run), std::string::npos);
  EXPECT_EQ(d.steps, (std::vector<std::string>{"bandwidth", "sm-check-cold", "silicon", "vram-cold", "perf", "pulse",
                                               "burnin", "sm-check", "vram", "sparse", "gfx-verify", "raytrace", "gemm",
                                               "codec"}));
  // All the steps above except gemm, whose outcome depends on the card's description and is
  // checked by each caller.
  for (const char* step : {"bandwidth", "sm-check-cold", "silicon", "vram-cold", "perf", "pulse", "burnin", "sm-check",
                           "vram", "sparse", "gfx-verify", "raytrace", "codec"}) {
    EXPECT_EQ(d.card.at(step)["status"], "Pass") << d.card.at(step).dump();
  }
  // The card's whole memory, held as pattern ranges: the sweep covers it without a caveat.
  for (const char* step : {"vram-cold", "vram"}) {
    EXPECT_FALSE(d.card.at(step)["metrics"].contains("vram_undertested_flag")) << step;
  }
  EXPECT_GE(d.card.at("vram")["metrics"]["vram_coverage_frac"].get<double>(), 0.9);
  EXPECT_EQ(d.card.at("sm-check")["metrics"]["verify_compute_units_covered_count"], 128);
  // The RTX 4090: 128 SMs, FP32 at 82.58 TFLOP/s over 128 SMs at 2520 MHz, a 72 MiB L2.
  EXPECT_EQ(d.card.at("silicon")["evidence"],
            "census 128 compute units; core clock 2520 MHz (FP64) and 2520 MHz (FP32) in the kernel; FP64 4.00 and "
            "FP32 256.01 FLOP per clock per unit (an FMA is 2) over 32 units (valid windows 3 and 3 of 3); latency staircase: 2 "
            "cache levels, the last to 64.0 MiB at 273 cycles per load, DRAM 235 ns");
  EXPECT_EQ(d.doc["run"]["work_scale"]["scale"], 1e-4);
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["sparsity_iters"], (json{{"profile", 300000}, {"run", 30}}));
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["soak_s_sum"], (json{{"profile", 540}, {"run", 8}}));
  // The soak window's own rows, and the heated soak on the card: every SM reached while hot.
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["hot_tail_s"]["profile"], 15);
  // The printed scale line mentions these phases in words only, so the record is where their
  // full-size values can be checked.
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["didt_rung_s"]["profile"], 2);
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["perf_window_s"]["profile"], 0.12);
  EXPECT_EQ(d.doc["run"]["work_scale"]["knobs"]["peer_warm_up_s"]["profile"], 0.25);
  EXPECT_EQ(d.card.at("burnin")["metrics"]["verify_compute_units_covered_count"], 128);
  // Stays at the profile's 540 even though the scaled run soaked for 8, so a reader of the record
  // can tell the intended length from the one run.
  EXPECT_EQ(d.doc["run"]["soak_profile_s"], 540);
  EXPECT_EQ(d.doc["gpus"][0]["simulated"], true);
  EXPECT_EQ(d.doc["assessment"]["cards"][0]["simulated"], true);
  // The last 9 characters are ".run.cbor"; without them the name is the base that the progress
  // file would share. The parts name is appended to the full run name instead.
  EXPECT_FALSE(fs::exists(d.run.substr(0, d.run.size() - 9) + ".progress.cbor"));
  EXPECT_FALSE(fs::exists(d.run + ".parts"));
}

// The same card as a description: its bare device id (9860, 0x2684) finds the model's reference
// row, whose peaks the card takes. Its gemm product kernel does not launch.
constexpr const char* kModelCardRefusingGemm =
    R"({"cards": [{"vendor": "nvidia", "name": "NVIDIA GeForce RTX 4090", "pci_device_id": 9860,
                   "compute_capability": "8.9", "sm_count": 128, "clock_mhz": 2520, "mem_clock_mhz": 10501,
                   "vram_bytes": 25769803776, "mem_bus_bits": 384, "l2_bytes": 75497472, "memory_gbps": 1008,
                   "host_gbps": 25, "peer_gbps": 25, "vram_type": "GDDR6X", "memory": "ranges",
                   "telemetry": {"power_limit_w": 450, "pcie_gen": 4, "pcie_width": 16},
                   "faults": [{"kind": "refuse_launch", "kernel": "fmaGemmFp32"}]}]})";

// The README's first run on the model's description: every step passes the healthy card but the
// gemm step, which its refused kernel leaves Inconclusive with the launch's own reason.
TEST(CollectProgram, TheDefaultProfileRunsEveryStepOnTheModelCardAtItsWorkScale) {
  test::TempDir dir;
  // XK_SIM_GPUS takes the path of a description here and the short form "nvidia:1" in the slow
  // test below; both must satisfy the same shared expectations.
  const DefaultProfileRun d = runDefaultProfile(dir, dir.write("machine.json", kModelCardRefusingGemm));
  expectTheDefaultProfileOnTheModel(d);
  ASSERT_FALSE(d.run.empty());
  EXPECT_EQ(test::cardVerdicts(d.doc, "gemm"),
            (test::CardVerdicts{
                {0, {"Inconclusive", "cuda_error: cudaGetLastError(): no kernel image is available for execution on the device"}}}));
  // Thirteen steps pass and gemm alone is Inconclusive, which decides the verdict of the whole
  // run.
  EXPECT_EQ(d.doc["run"]["verdict"], "Inconclusive");
  EXPECT_EQ(d.r.exit_code, 3);
}

// The README's first run exactly as a newcomer types it, gemm step included (minutes of host work).
TEST(SlowCollectProgram, TheDefaultProfilePassesAShortFormCardAtItsWorkScale) {
  test::TempDir dir;
  const DefaultProfileRun d = runDefaultProfile(dir, "nvidia:1");
  expectTheDefaultProfileOnTheModel(d);
  ASSERT_FALSE(d.run.empty());
  EXPECT_EQ(d.card.at("gemm")["status"], "Pass") << d.card.at("gemm").dump();
  EXPECT_EQ(d.doc["assessment"]["cards"][0]["outcome"], "certified");
  EXPECT_EQ(d.doc["run"]["verdict"], "Pass");
  EXPECT_EQ(d.r.exit_code, 0);
}

}  // namespace
}  // namespace xk::collect_command_test
