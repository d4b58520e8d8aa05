#include "cli/collect_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "cli/collect_command.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_workers_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::filesIn;
using test::runFileIn;

// The cards each module of a run document measured, by step name.
std::map<std::string, std::vector<int>> cardsByModule(const json& doc) {
  std::map<std::string, std::vector<int>> cards;
  for (const json& m : doc["modules"])
    for (const json& g : m["per_gpu"]) cards[m["module"].get<std::string>()].push_back(g["gpu_index"].get<int>());
  return cards;
}

struct Machine {
  test::TempDir dir;
  std::string out = dir.path() + "/out";
  // The custom profile of the runs below is the copy check with its sizes but one sample of one copy,
  // and the sparse check with one iteration of its kernel loop: the cards are judged as in any
  // profile, in a fraction of the time the default profile would add to every run of the tests.
  Machine() {
    dir.write("store/gui_custom_suite.json",
              R"({"inner_iters": 1, "samples": 1, "silicon": false, "selftest": false,
                  "perf": false, "compute": false, "vram": false, "sparsity_iters": 1, "soak_s_sum": 0,
                  "pulse_seconds": 0, "graphics_verify_frames_count": 2, "graphics_verify_dimension_count": 80})");
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& sim_gpus) const {
    return {{"XK_SIM_GPUS", sim_gpus}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt},
            {"XK_BANDWIDTH_INJECT", std::nullopt}};
  }
  test::ProgramRun collect(const std::string& sim_gpus, std::vector<std::string> extra,
                           std::map<std::string, std::optional<std::string>> more_env = {}) const {
    std::vector<std::string> args = {"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", out};
    args.insert(args.end(), extra.begin(), extra.end());
    auto environment = env(sim_gpus);
    for (const auto& [name, value] : more_env) environment[name] = value;
    return test::runProgram(args, environment);
  }
};

// Two NVIDIA cards beside a Radeon: the worker tests the NVIDIA cards and passes them, and the run
// names the Radeon it left out, on the console and in the merged record.
TEST(CollectGroup, TheRadeonBesideTwoNvidiaCardsIsNamedAsNotTested) {
  Machine m;
  const test::ProgramRun r = m.collect("nvidia:2,amd:1", {});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string named =
      "\nNot tested by this run: 1 AMD card(s) (AMD Radeon RX 7900 XTX). Test them with `quenvale --amd collect`.\n";
  const size_t at = r.out.find(named);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(named, at + 1), std::string::npos);
  EXPECT_LT(r.out.find("\nAccelerator: GPU 1 - "), at);
  const json doc = parseJsonBounded(loadRunJson(runFileIn(m.out)));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["host"]["cards_not_tested"][0]["vendor"], "AMD");
  EXPECT_EQ(doc["host"]["cards_not_tested"][0]["count"], 1);
  EXPECT_EQ(doc["gpus"].size(), 2u);
  EXPECT_EQ(doc["run"]["verdict"], "Pass");
}

// A card CUDA_VISIBLE_DEVICES hides is listed at the start as not tested, with the variable and its
// value, its record says the runtime cannot use it, and its result names the device list, never a
// driver error to send to the developers.
TEST(CollectGroup, ACardHiddenFromTheRuntimeIsSaidNotToBeTestedAndWhy) {
  Machine m;
  const test::ProgramRun r = m.collect("nvidia:2", {}, {{"CUDA_VISIBLE_DEVICES", "0"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("\nAccelerator: GPU 0 - NVIDIA GeForce RTX 4090\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAccelerator: GPU 1 - NVIDIA GeForce RTX 4090 -- not tested: CUDA does not list this card "
                       "while CUDA_VISIBLE_DEVICES is set to \"0\"\n"),
            std::string::npos)
      << r.out;
  const size_t card = r.out.find("\n  GPU 1 - NVIDIA GeForce RTX 4090\n");
  ASSERT_NE(card, std::string::npos) << r.out;
  const std::string words = r.out.substr(card);
  EXPECT_NE(words.find("[-] NO RESULT: no step could measure the card: its compute runtime does not list it"),
            std::string::npos)
      << words;
  EXPECT_NE(words.find("Next: repeat with the card visible to the program"), std::string::npos) << words;
  EXPECT_EQ(words.find("the driver returned an error"), std::string::npos) << words;
  EXPECT_EQ(words.find("send the report"), std::string::npos) << words;
  const json doc = parseJsonBounded(loadRunJson(runFileIn(m.out)));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["gpus"][1]["runtime_index"], -2);
  EXPECT_FALSE(doc["gpus"][0].contains("runtime_index"));  // the runtime numbers it as its index
}

// A card alone in its worker had the soak's load to itself: nothing says the load may have run on
// another card, and the graphics burn renders on that card, found by its PCI address, not on the
// vendor's first. Each card, soaked while the other idles, reads the burn's load: it reaches its
// power cap, which the FP32 heater the soak adds beside a burn that heats too little never reaches
// on this card alone (a burn on the other card left it below its cap). How many heater launches
// the window takes follows how fast this computer renders the burn's frames, and is not held. The
// soak runs alone, its window at the work scale's least; the other steps of a worker are the test
// above's.
TEST(CollectIsolated, ACardLoadedAloneIsNotSaidToHaveSharedTheLoad) {
  Machine m;
  m.dir.write("store/gui_custom_suite.json",
              R"({"inner_iters": 1, "samples": 1, "silicon": false, "selftest": false, "cold": false,
                  "perf": false, "bandwidth": false, "compute": false, "vram": false, "sparsity": false,
                  "soak_s_sum": 10, "jpeg": false, "raytrace": false, "gfx_verify": false, "topology": false,
                  "nccl": false, "pulse_seconds": 0})");
  const test::ProgramRun r = m.collect("nvidia:2", {"--isolate"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  The cards were tested one at a time, so the build's power supply and cooling were not "
                       "checked.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("whether the whole load ran on this card"), std::string::npos) << r.out;
  const json doc = parseJsonBounded(loadRunJson(runFileIn(m.out)));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(cardsByModule(doc)["burnin"], (std::vector<int>{0, 1}));
  EXPECT_EQ(test::cardVerdicts(doc, "burnin"), (test::CardVerdicts{{0, {"Pass", ""}}, {1, {"Pass", ""}}}));
  for (const json& step : doc["modules"]) {
    if (step.value("module", "") != "burnin") continue;
    for (const json& card : step["per_gpu"]) {
      const json& metrics = card["metrics"];
      EXPECT_EQ(metrics.value("heater_graphics_only_flag", -1.0), 1.0) << card.dump();
      EXPECT_EQ(metrics.value("throttled_power_cap_flag", -1.0), 1.0) << card.dump();
    }
  }
  EXPECT_EQ(doc["run"]["verdict"], "Pass");
}

TEST(CollectIsolated, OneWorkerPerCardAndOneMergedRunFile) {
  Machine m;
  test::ProgramRun r = m.collect("nvidia:2", {"--isolate"});
  // No --watchdog-ms: the largest plan total, bandwidth's 1210 s, sparse's, gfx-verify's, raytrace's, codec's
  // and the idle 1200 s.
  EXPECT_NE(r.out.find("\nCOMMAND: collect (profile: custom, isolated; watchdog 7210s)\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("Note: --isolate runs the 2 GPUs ONE AT A TIME"), std::string::npos);
  EXPECT_NE(r.out.find("[supervisor] GPU 0 -> worker process...\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  GPU 0: worker ok\n  GPU 1: worker ok\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Kept "), std::string::npos);
  const std::string run = runFileIn(m.out);
  ASSERT_FALSE(run.empty());
  const std::string name = fs::path(run).filename().string();
  EXPECT_EQ(filesIn(m.out), (std::vector<std::string>{name, name.substr(0, name.size() - 4) + "pdf", "runs.index.cbor"}));
  json doc = parseJsonBounded(loadRunJson(run));
  // Each worker holds one card, so the step between cards has no pair to run; each scans and traces rays
  // on its own.
  EXPECT_EQ(cardsByModule(doc), (std::map<std::string, std::vector<int>>{{"bandwidth", {0, 1}},
                                                                         {"codec", {0, 1}},
                                                                         {"gfx-verify", {0, 1}},
                                                                         {"raytrace", {0, 1}},
                                                                         {"sparse", {0, 1}}}));
  EXPECT_EQ(doc["run"]["partial"]["workers_total"], 2);
  EXPECT_EQ(doc["run"]["partial"]["incomplete"], false);
  // Two healthy cards pass.
  EXPECT_EQ(test::cardVerdicts(doc, "bandwidth"), (test::CardVerdicts{{0, {"Pass", ""}}, {1, {"Pass", ""}}}));
  EXPECT_EQ(test::cardVerdicts(doc, "sparse"), (test::CardVerdicts{{0, {"Pass", ""}}, {1, {"Pass", ""}}}));
  EXPECT_EQ(doc["run"]["verdict"], "Pass");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(CollectIsolated, AHungCardIsKilledAndTheOtherCardStillCounts) {
  Machine m;
  // The second card is too small for the copy buffers: it ends at once, Inconclusive with its reason.
  const std::string machine = m.dir.path() + "/machine.json";
  std::ofstream(machine) << R"({"cards": [{"vendor": "nvidia", "faults": [{"kind": "hang", "call": "cudaMalloc",
                                "nth": 1}]}, {"vendor": "nvidia", "vram_bytes": 1073741824}]})";
  test::ProgramRun r = m.collect(machine, {"--isolate", "--watchdog-ms", "15000"});
  EXPECT_NE(r.out.find("isolated; watchdog 15s)"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[supervisor] GPU 0: timeout (killed: watchdog 15000ms"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[supervisor] GPU 1: ok\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  GPU 0: worker timeout\n  GPU 1: worker ok\n"), std::string::npos);
  const std::string run = runFileIn(m.out);
  ASSERT_FALSE(run.empty());
  EXPECT_NE(r.out.find("Kept " + run + ".parts as the failed-worker evidence bundle.\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(run + ".parts/part-inventory.cbor"));
  json doc = parseJsonBounded(loadRunJson(run));
  EXPECT_EQ(cardsByModule(doc),
            (std::map<std::string, std::vector<int>>{
                {"bandwidth", {1}}, {"codec", {1}}, {"gfx-verify", {1}}, {"raytrace", {1}}, {"sparse", {1}}}));
  EXPECT_EQ(test::cardVerdicts(doc, "bandwidth"), (test::CardVerdicts{{1, {"Inconclusive", test::kCopyBuffersOutOfMemory}}}));
  EXPECT_EQ(test::cardVerdicts(doc, "sparse"), (test::CardVerdicts{{1, {"Pass", ""}}}));
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  ASSERT_EQ(doc["run"]["partial"]["workers"].size(), 1u);
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["gpu_index"], 0);
  EXPECT_EQ(r.exit_code, 3);
}

TEST(CollectIsolated, AmdCardsAreRefusedBeforeAnythingRuns) {
  Machine m;
  test::ProgramRun r = test::runProgram({"--no-upload", "collect", "--isolate", "--out-dir", m.out}, m.env("amd:1"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "collect --isolate has no AMD path: nothing was run. Use `quenvale collect` without --isolate for this "
            "card.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(m.out));
}

TEST(CollectGroupWorker, TwoCardsRunInOneWorkerProcess) {
  Machine m;
  // The injector corrupts the first card's round trip: that card fails, and only it.
  test::ProgramRun r = m.collect("nvidia:2", {}, {{"XK_BANDWIDTH_INJECT", "4096"}});
  EXPECT_NE(r.out.find("\nCOMMAND: collect (profile: custom)\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("[supervisor]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NOTE: the collect worker"), std::string::npos) << r.out << r.err;
  const std::string run = runFileIn(m.out);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(filesIn(m.out).size(), 3u);  // the run file, its report and the runs index: no journal, no parts left
  json doc = parseJsonBounded(loadRunJson(run));
  // The ray-query check and the graphics scan choose their own device: the first card.
  EXPECT_EQ(cardsByModule(doc), (std::map<std::string, std::vector<int>>{{"bandwidth", {0, 1}},
                                                                         {"codec", {0, 1}},
                                                                         {"gfx-verify", {0}},
                                                                         {"interconnect", {0, 1}},
                                                                         {"nccl", {0, 1}},
                                                                         {"raytrace", {0}},
                                                                         {"sparse", {0, 1}}}));
  // The recipe's small scan: two frames of 80 x 80, and the three-copy check still runs.
  for (const json& m : doc["modules"]) {
    if (m.value("module", "") != "gfx-verify") continue;
    const json& g = m["per_gpu"][0];
    EXPECT_EQ(g["status"], "Pass") << g.dump();
    EXPECT_EQ(g["metrics"]["graphics_verify_frames_count"], 2) << g.dump();
    EXPECT_EQ(g["metrics"]["graphics_verify_dimension_count"], 80);
    EXPECT_EQ(g["metrics"]["graphics_verify_tiles_count"], 4);
  }
  EXPECT_EQ(doc["run"]["partial"]["workers_total"], 1);
  const auto verdicts = test::cardVerdicts(doc, "bandwidth");
  EXPECT_EQ(verdicts.at(0).first, "Fail");
  EXPECT_EQ(verdicts.at(1), (std::pair<std::string, std::string>{"Pass", ""}));
  // The steps between the cards run on both together, untouched by the copy injector.
  for (const char* step : {"interconnect", "nccl"}) {
    for (const auto& [gpu, verdict] : test::cardVerdicts(doc, step)) EXPECT_EQ(verdict.first, "Pass") << step << gpu;
  }
  EXPECT_EQ(doc["run"]["verdict"], "Fail");
  EXPECT_EQ(r.exit_code, 2);
}

// In process, with the worker processes replaced: what the parent makes of its workers' ends.
struct InProcessMachine : Machine {
  InProcessMachine() {
    setenv("XK_SIM_GPUS", "nvidia:2", 1);
    setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
    unsetenv("XK_VENDOR");
    unsetenv("XK_SERVER_URL");
    options.yes = options.no_upload = options.no_upload_by_flag = true;
    services.workers = [this](const std::vector<std::string>& argv, int32_t watchdog_ms, const ChildPoll&) {
      argvs.push_back(argv);
      watchdogs.push_back(watchdog_ms);
      return Result<ProcessResult>(end);
    };
  }
  CliOptions options;
  CollectServices services;
  ProcessResult end;
  std::vector<std::vector<std::string>> argvs;
  std::vector<int32_t> watchdogs;
};

std::string valueAfter(const std::vector<std::string>& argv, const std::string& option) {
  auto it = std::find(argv.begin(), argv.end(), option);
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

TEST(CollectGroupWorker, AWorkerThatDidNotFinishCleanlyKeepsTheRunDirectory) {
  InProcessMachine m;
  m.end = {false, true, false, 139, 11, "abnormal exit 0x0000008B"};
  testing::internal::CaptureStdout();
  int code = runCollect(m.options, "diagnostic", m.out, "", 0, 0, CollectOptions{}, m.services);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 3);
  ASSERT_EQ(m.argvs.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(m.argvs[0].begin() + 1, m.argvs[0].begin() + 4),
            (std::vector<std::string>{"__run-one", "--gpu-indices", "0,1"}));
  EXPECT_EQ(valueAfter(m.argvs[0], "--gemm-exact-seed"), "");  // only isolated runs seed their workers
  // The idle allowance, then bandwidth and interconnect (their copies at the simulated machine's
  // scaled samples and inner iterations), nccl, silicon, the two VRAM sweeps (their soak scaled to
  // 1 s), perf (its work on a 24 GiB card at 35 TFLOP/s), pulse (its scaled 9 s), the two per-SM
  // checks, burnin (its scaled 8 s window, 210 s of set-up and 27 s of exact-check calls), sparse,
  // gfx-verify, raytrace, gemm and codec on two cards.
  EXPECT_EQ(m.watchdogs[0], (1200 + 1261 + 1385 + 1200 + 1200 + 2 * 1218 + 4106 + 1209 + 2 * 1200 + (1200 + 245) +
                             1200 + 1200 + 1200 + 1200 + 1200) *
                                1000);
  EXPECT_NE(out.find("NOTE: the collect worker did not finish cleanly (crashed: abnormal exit 0x0000008B). run.json "
                     "holds the modules that completed; the breadcrumb names where it stopped.\n"),
            std::string::npos)
      << out;
  const std::string run = runFileIn(m.out);
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(fs::exists(run + ".parts/owner.lock"));
  json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_EQ(doc["run"]["partial"]["workers"].size(), 1u);
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["gpu_index"], -1);
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "crashed");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["steps_left"],
            json({"bandwidth", "interconnect", "nccl", "sm-check-cold", "silicon", "vram-cold", "perf", "pulse",
                  "burnin", "sm-check", "vram", "sparse", "gfx-verify", "raytrace", "gemm", "codec"}));
}

// "--watchdog-ms" bounds the group worker as it bounds an isolated one: a card that hangs a kernel
// costs the run that long, not the plan's allowances.
TEST(CollectGroupWorker, TheWatchdogOptionBoundsTheWholeWorker) {
  InProcessMachine m;
  m.end = {true, false, false, 0, 0, "exit 0"};
  testing::internal::CaptureStdout();
  runCollect(m.options, "diagnostic", m.out, "", 0, 20000, CollectOptions{}, m.services);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(m.watchdogs.size(), 1u);
  EXPECT_EQ(m.watchdogs[0], 20000);
}

TEST(CollectIsolated, EveryWorkerGetsTheSameFreshSeeds) {
  InProcessMachine m;
  m.end = {true, false, false, 0, 0, "exit 0"};
  testing::internal::CaptureStdout();
  int code = runCollectIsolated(m.options, "diagnostic", m.out, "", 0, 0, CollectOptions{}, m.services);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 3);
  ASSERT_EQ(m.argvs.size(), 2u);
  for (const char* seed : {"--gemm-exact-seed", "--soak-exact-seed"}) {
    EXPECT_FALSE(valueAfter(m.argvs[0], seed).empty()) << seed;
    EXPECT_EQ(valueAfter(m.argvs[0], seed), valueAfter(m.argvs[1], seed)) << seed;
  }
  EXPECT_EQ(valueAfter(m.argvs[1], "--gpu-index"), "1");
  EXPECT_EQ(valueAfter(m.argvs[1], "--run-id"), valueAfter(m.argvs[0], "--run-id"));
  EXPECT_NE(out.find("[supervisor] GPU 1: missing (worker exit 0 but wrote no part file)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  GPU 0: worker missing\n  GPU 1: worker missing\n"), std::string::npos);
}

}  // namespace
}  // namespace xk::collect_workers_test
