// A faulty card never takes the run down: each fault a machine description can give, on the first
// of two cards, through a short collect. The program ends by itself with a record, the healthy card
// passes every step, the faulty card keeps a result for every step, and a step that can name the
// fault names it. A hang never ends by itself, on a real card neither: the watchdog ends the worker
// that waits for it, and with one worker per card the other card's steps still run.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_card_faults_test {
namespace {

using nlohmann::json;

// The profile: the per-SM self-test cold and hot and the silicon step (the chase), each at the work
// scale's least. The memory steps are left out for their cost here (the stuck-bit test in
// collect_stuck_bit_test.cpp runs them).
constexpr const char* kShortProfile =
    R"({"inner_iters": 1, "samples": 1, "silicon": true, "selftest": true, "cold": true,
        "perf": false, "bandwidth": false, "compute": false, "vram": false, "sparsity": false, "soak_s_sum": 0,
        "jpeg": false, "raytrace": false, "gfx_verify": false, "topology": false, "nccl": false,
        "pulse_seconds": 0})";

// A 1 GiB card with a 4 MiB L2 (the chase's buffer 128 MiB), without its closing brace.
constexpr const char* kCard = R"({"vendor": "nvidia", "name": "NVIDIA GeForce RTX 4090", "pci_device_id": 9860,
                                  "vram_bytes": 1073741824, "l2_bytes": 4194304)";

// Two such cards; the first carries `faults`.
std::string machine(const std::string& faults) {
  return R"({"cards": [)" + std::string(kCard) + R"(, "faults": [)" + faults + "]}, " + kCard + "}]}";
}

struct CardStep {
  std::string status;
  std::string failure;  // the failure's context, empty when none
  std::string evidence;
};

// Per step, per card.
std::map<std::string, std::map<int, CardStep>> results(const json& doc) {
  std::map<std::string, std::map<int, CardStep>> out;
  for (const json& m : doc["modules"]) {
    for (const json& g : m["per_gpu"]) {
      CardStep s{g.value("status", ""), "", g.value("evidence", "")};
      if (g.contains("failure") && g["failure"].is_object()) s.failure = g["failure"].value("context", "");
      out[m["module"].get<std::string>()][g["gpu_index"].get<int>()] = s;
    }
  }
  return out;
}

TEST(CollectCardFaults, EveryFaultKindOnOneCardOfTwo) {
  const struct Case {
    std::string what;
    std::string faults;
    std::string step;      // a step that names the fault on card 0 ("" when none can)
    std::string status;    // its status there
    std::string named;     // what its evidence or failure holds
  } cases[] = {
      {"a stuck bit in a chase index, bent inside the card",
       R"({"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1})", "silicon", "Pass",
       "latency staircase not read: the chase left its cycle at the 16384-byte footprint"},
      {"a stuck bit in a chase index, bent beyond the card",
       R"({"kind": "stuck_bit", "address": 4099, "bit": 7, "value": 1})", "silicon", "Inconclusive",
       "an illegal memory access was encountered"},
      {"a stuck bit deep in the card", R"({"kind": "stuck_bit", "address": 104857600, "bit": 0, "value": 1})", "", "",
       ""},
      {"a flipping bit", R"({"kind": "flip_bit", "address": 65536, "bit": 5})", "", "", ""},
      {"a decaying cell", R"({"kind": "decay", "address": 8192, "bit": 2, "after_s": 0.001})", "", "", ""},
      {"a wrong word out of the census", R"({"kind": "wrong_word", "kernel": "censusKernel", "word": 2, "xor": 1})", "",
       "", ""},
      {"a miscomputing SM", R"({"kind": "sm_miscompute", "sm": 3})", "sm-check", "Fail", ""},
      {"a card lost under the chase", R"({"kind": "device_lost", "kernel": "chaseKernel"})", "sm-check", "Inconclusive",
       "'sm-check' not run: the card stopped answering after 'silicon' (cudaSetDevice(index): unknown error) while the "
       "other cards still answered, so the driver did not restart: this card alone was lost"},
      {"a card lost after some calls", R"({"kind": "device_lost", "after_calls": 50})", "silicon", "Inconclusive",
       "card lost mid-run: device sanity probe failed after 'silicon': cudaSetDevice(index): unknown error -- this "
       "step ran as the card went away"},
      {"a synchronisation that never returns, in the probe after the first step",
       R"({"kind": "hang", "call": "cudaDeviceSynchronize", "nth": 4})", "sm-check-cold", "Inconclusive",
       "the driver did not answer the device sanity probe for 8 s"},
      {"a failing copy", R"({"kind": "call_fails", "call": "cudaMemcpy", "status": 999, "nth": 3})", "", "", ""},
      {"a launch refused", R"({"kind": "refuse_launch", "kernel": "censusKernel"})", "", "", ""},
      {"a cycle never built", R"({"kind": "no_exec", "kernel": "buildCycleKernel"})", "", "", ""},
      {"a dropped copy", R"({"kind": "drop_copy", "copy": "device_to_host", "nth": 2})", "", "", ""},
      {"a slow card", R"({"kind": "slow_kernel", "factor": 3})", "", "", ""},
      {"memory spilled to the host", R"({"kind": "spill", "after_bytes": 1048576})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("store/gui_custom_suite.json", kShortProfile);
    const std::string out = dir.path() + "/out";
    const std::string path = dir.write("machine.json", machine(c.faults));
    // The watchdog only keeps a fault that hangs from holding the test for the plan's allowances.
    const test::ProgramRun r =
        test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--watchdog-ms", "600000", "--out-dir", out},
                         {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt},
                          {"NO_COLOR", "1"}});
    // It ended by itself with its verdict's code, not by a signal, and kept its record.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 2 || r.exit_code == 3) << r.exit_code << r.out << r.err;
    const std::string run = test::runFileIn(out);
    ASSERT_FALSE(run.empty()) << r.out << r.err;
    const json doc = parseJsonBounded(loadRunJson(run));
    ASSERT_TRUE(doc.is_object());
    // The other card answered throughout: no driver restart took it, and it reads as it is.
    EXPECT_FALSE(doc["run"].value("driver_reset_detected", false));
    EXPECT_NE(r.out.find("  GPU 1 - NVIDIA GeForce RTX 4090\n    NO FAULTS FOUND"), std::string::npos) << r.out;
    const auto by_step = results(doc);
    for (const char* step : {"sm-check-cold", "silicon", "sm-check"}) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(by_step.count(step)) << r.out;
      const auto& cards = by_step.at(step);
      ASSERT_TRUE(cards.count(1)) << r.out;
      EXPECT_EQ(cards.at(1).status, "Pass") << r.out;
      EXPECT_TRUE(cards.count(0)) << r.out;
    }
    if (c.step.empty()) continue;
    const CardStep& named = by_step.at(c.step).at(0);
    EXPECT_EQ(named.status, c.status) << named.evidence << named.failure;
    EXPECT_NE((named.evidence + "\n" + named.failure).find(c.named), std::string::npos) << named.evidence << named.failure;
  }
}

// An illegal address is the card's own error, sticky in its context: the steps after it are not run
// on that card and say why, and neither card's summary speaks of a driver restart.
TEST(CollectCardFaults, AnIllegalAddressEndsOnlyItsCardsContext) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kShortProfile);
  const std::string out = dir.path() + "/out";
  const std::string path = dir.write("machine.json", machine(R"({"kind": "stuck_bit", "address": 4099, "bit": 7, "value": 1})"));
  const test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", out},
                                              {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"},
                                               {"XK_VENDOR", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out.find("driver restarted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[-] NO RESULT: the \xe2\x80\x9c" "chip measurement\xe2\x80\x9d" " step could not measure the card"),
            std::string::npos)
      << r.out;
  const std::string run = test::runFileIn(out);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(doc.is_object());
  EXPECT_FALSE(doc["run"].value("driver_reset_detected", false));
  const auto by_step = results(doc);
  // The chase fails on the card; the step names the first call that hears of it: the launch's last
  // error once the kernel has already failed, else the copy of its result.
  const std::string silicon_failure = by_step.at("silicon").at(0).failure;
  EXPECT_TRUE(silicon_failure == "cudaGetLastError(): an illegal memory access was encountered" ||
              silicon_failure ==
                  "cudaMemcpy(host, out.get(), sizeof(host), cudaMemcpyDeviceToHost): an illegal memory access was encountered")
      << silicon_failure;
  EXPECT_EQ(by_step.at("sm-check").at(0).status, "Inconclusive");
  EXPECT_EQ(by_step.at("sm-check").at(0).failure,
            "'sm-check' not run: the card's CUDA context in this process was lost to an error in 'silicon' "
            "(cudaSetDevice(index): an illegal memory access was encountered), so no later step can use the card here");
  for (const char* step : {"sm-check-cold", "silicon", "sm-check"}) EXPECT_EQ(by_step.at(step).at(1).status, "Pass") << step;
}

// The soak alone, its window at the work scale's least: on these cards the graphics child heats,
// beside the copy load and the exact FP16 check.
constexpr const char* kSoakProfile =
    R"({"inner_iters": 1, "samples": 1, "silicon": false, "selftest": false, "cold": false,
        "perf": false, "bandwidth": false, "compute": false, "vram": false, "sparsity": false, "soak_s_sum": 10,
        "jpeg": false, "raytrace": false, "gfx_verify": false, "topology": false, "nccl": false,
        "pulse_seconds": 0})";

// A stuck bit in the memory the soak loads: the healthy card passes, and the faulty card's soak names
// the fault where it compares what it reads. The soak's first allocations on these cards are its
// copy load's 256 MiB from byte 512, then the exact check's operands and its output (2, 2 and 4 MiB
// from byte 268436480). Each case is a whole soak of two cards, so each runs as a test of its own.
struct SoakStuckBit {
  std::string name;
  std::string what;
  uint64_t address;
  std::string status;  // card 0's soak
  std::string named;   // what its evidence holds, "" when nothing can name it
};

class CollectSoakStuckBit : public ::testing::TestWithParam<SoakStuckBit> {};

TEST_P(CollectSoakStuckBit, TheHealthyCardPassesAndTheFaultyCardsSoakNamesWhatItCompares) {
  const SoakStuckBit& c = GetParam();
  SCOPED_TRACE(c.what);
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kSoakProfile);
  const std::string out = dir.path() + "/out";
  const std::string path = dir.write(
      "machine.json", machine(R"({"kind": "stuck_bit", "address": )" + std::to_string(c.address) + R"(, "bit": 3, "value": 1})"));
  const test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", out},
                                              {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"},
                                               {"XK_VENDOR", std::nullopt}});
  EXPECT_EQ(r.exit_code, c.status == "Fail" ? 2 : 0) << r.out << r.err;
  const std::string run = test::runFileIn(out);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(doc.is_object());
  const auto by_step = results(doc);
  ASSERT_TRUE(by_step.count("burnin")) << r.out;
  const auto& soak = by_step.at("burnin");
  ASSERT_TRUE(soak.count(0) && soak.count(1)) << r.out;
  EXPECT_EQ(soak.at(1).status, "Pass") << soak.at(1).evidence;
  EXPECT_EQ(soak.at(1).evidence.find("wrong word"), std::string::npos) << soak.at(1).evidence;
  EXPECT_EQ(soak.at(0).status, c.status) << soak.at(0).evidence << soak.at(0).failure;
  if (c.named.empty()) {
    EXPECT_EQ(soak.at(0).evidence.find("wrong word"), std::string::npos) << soak.at(0).evidence;
  } else {
    EXPECT_NE(soak.at(0).evidence.find(c.named), std::string::npos) << soak.at(0).evidence;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AStuckBitInTheSoaksBuffers, CollectSoakStuckBit,
    ::testing::Values(SoakStuckBit{"copy_load", "in the copy load's buffer, whose bytes nothing compares", 67108864, "Pass", ""},
                      SoakStuckBit{"exact_output", "in the exact check's output", 272634880, "Fail",
                                   "; first wrong word: family "}),
    [](const ::testing::TestParamInfo<SoakStuckBit>& info) { return info.param.name; });

// A hang on the first card, one worker per card: the watchdog ends the hung card's worker, whose
// steps before the hang stay in the record; the other card passes every step; the run ends
// Inconclusive with the hung worker's end and the steps it left.
TEST(CollectCardFaults, AHangCostsOnlyTheHungCardsWorker) {
  const struct Case {
    std::string what;
    std::string faults;
    std::vector<std::string> kept;  // card 0's steps in the record
    std::vector<std::string> left;  // the steps its worker left
  } cases[] = {
      {"the chase's kernel never ends", R"({"kind": "hang", "kernel": "chaseKernel"})", {"sm-check-cold"},
       {"silicon", "sm-check"}},
      {"a copy never ends", R"({"kind": "hang", "call": "cudaMemcpy", "nth": 2})", {}, {"sm-check-cold", "silicon", "sm-check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("store/gui_custom_suite.json", kShortProfile);
    const std::string out = dir.path() + "/out";
    const std::string path = dir.write("machine.json", machine(c.faults));
    const test::ProgramRun r = test::runProgram(
        {"--yes", "--no-upload", "collect", "--isolate", "--profile", "custom", "--watchdog-ms", "20000", "--out-dir", out},
        {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\n[supervisor] GPU 0: timeout (killed: watchdog 20000ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n[supervisor] GPU 1: ok\n"), std::string::npos) << r.out;
    const std::string run = test::runFileIn(out);
    ASSERT_FALSE(run.empty()) << r.out << r.err;
    const json doc = parseJsonBounded(loadRunJson(run));
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
    ASSERT_EQ(doc["run"]["partial"]["workers"].size(), 1u) << doc["run"].dump();
    const json& worker = doc["run"]["partial"]["workers"][0];
    EXPECT_EQ(worker["gpu_index"], 0);
    EXPECT_EQ(worker["disposition"], "timeout");
    EXPECT_EQ(worker["steps_left"].get<std::vector<std::string>>(), c.left);
    const auto by_step = results(doc);
    std::vector<std::string> kept;
    for (const char* step : {"sm-check-cold", "silicon", "sm-check"}) {
      ASSERT_TRUE(by_step.count(step) && by_step.at(step).count(1)) << step << r.out;
      EXPECT_EQ(by_step.at(step).at(1).status, "Pass") << step;
      if (by_step.at(step).count(0)) {
        kept.push_back(step);
        EXPECT_EQ(by_step.at(step).at(0).status, "Pass") << step;
      }
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// A hang on the only card, whose steps run in this process: nothing can kill the call that hangs,
// so the watchdog ends the run itself. The step before the hang stays in the record, the record
// says what the watchdog ended and which steps were left, and the run ends Inconclusive.
TEST(CollectCardFaults, AHangOnTheOnlyCardEndsAtTheWatchdog) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kShortProfile);
  const std::string out = dir.path() + "/out";
  const std::string path = dir.write(
      "machine.json", R"({"cards": [)" + std::string(kCard) + R"(, "faults": [{"kind": "hang", "kernel": "chaseKernel"}]}]})");
  const test::ProgramRun r = test::runProgram(
      {"--yes", "--no-upload", "collect", "--profile", "custom", "--watchdog-ms", "20000", "--out-dir", out},
      {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("\nNOTE: the run did not finish: the watchdog ended it (killed: watchdog 20000ms"),
            std::string::npos)
      << r.out;
  const std::string run = test::runFileIn(out);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  ASSERT_EQ(doc["run"]["partial"]["workers"].size(), 1u) << doc["run"].dump();
  const json& ended = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(ended["gpu_index"], 0);
  EXPECT_EQ(ended["disposition"], "timeout");
  EXPECT_EQ(ended["detail"].get<std::string>().rfind("killed: watchdog 20000ms", 0), 0u) << ended.dump();
  EXPECT_EQ(ended["steps_left"].get<std::vector<std::string>>(), (std::vector<std::string>{"silicon", "sm-check"}));
  const auto by_step = results(doc);
  ASSERT_EQ(by_step.size(), 1u) << r.out;
  ASSERT_TRUE(by_step.count("sm-check-cold") && by_step.at("sm-check-cold").count(0)) << r.out;
  EXPECT_EQ(by_step.at("sm-check-cold").at(0).status, "Pass");
}

// A frame of the soak's graphics load that never finishes on the only card (its submission hangs):
// the load ends there, and the window reads as a load that did not run its time, not as a finished
// one. The load's first three submissions upload its scene and render its first frame.
TEST(CollectCardFaults, AFrameTheSoaksGraphicsLoadNeverFinishes) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kSoakProfile);
  const std::string out = dir.path() + "/out";
  const std::string path = dir.write(
      "machine.json",
      R"({"cards": [)" + std::string(kCard) + R"(, "faults": [{"kind": "hang", "call": "vkQueueSubmit", "nth": 4}]}]})");
  const test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", out},
                                              {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"},
                                               {"XK_VENDOR", std::nullopt}, {"NO_COLOR", "1"}});
  const std::string run = test::runFileIn(out);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc["modules"].size(), 1u) << r.out;
  const json& soak = doc["modules"][0];
  EXPECT_EQ(soak["module"], "burnin");
  ASSERT_EQ(soak["per_gpu"].size(), 1u);
  EXPECT_EQ(soak["per_gpu"][0]["metrics"].value("graphics_burn_child_failed_flag", 0.0), 1.0) << soak.dump();
  EXPECT_NE(r.out.find("[-] NO RESULT: the load stopped early"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace xk::collect_card_faults_test
