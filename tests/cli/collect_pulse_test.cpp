// The pulse step in a run: two simulated cards a hundred times faster than real time, one lost
// under the third swept rung of its di/dt sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "records/integrity/record_log.h"
#include "records/cbor_document.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_pulse_test {
namespace {

using nlohmann::json;

// A recipe of the pulse step alone, at its full 30 s (the machine's work scale is 1): 13 rungs of 2 s.
constexpr const char* kPulseOnly = R"({"bandwidth": false, "selftest": false, "silicon": false, "sparsity": false,
    "topology": false, "nccl": false, "vram": false, "compute": false, "perf": false, "raytrace": false, "gfx_verify": false, "jpeg": false,
    "soak_s_sum": 0,
    "pulse_seconds": 30})";

// Card 0 is lost under its 39th modulated launch: five warm-up and twelve calibration bursts, then
// six launches a 2 s rung put it in rung 3, the third swept rung (duty 50%).
std::string pulseTwoCards(const test::TempDir& dir) {
  const std::string card = R"({"vendor": "nvidia", "sm_count": 4, "free_bytes": 50331648)";
  return dir.write("machine.json", R"({"clock_scale": 100, "work_scale": 1, "cards": [)" + card +
                                       R"(, "faults": [{"kind": "device_lost", "kernel": "didtModulated<0>",
                                           "nth": 39}]},)" +
                                       card + "}]}");
}

TEST(CollectPulse, ALostCardFailsUnderItsNamedRungWhileTheOtherPasses) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kPulseOnly);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XK_SIM_GPUS", pulseTwoCards(dir)}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}};
  const test::ProgramRun r =
      test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", dir.path() + "/out"}, env);
  const std::string run = test::runFileIn(dir.path() + "/out");
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json doc = parseJsonBounded(loadRunJson(run));
  // The pulse step alone: it names card 0's loss itself, and card 1 still answered the probe after
  // it, so no driver restart is recorded.
  ASSERT_EQ(doc["modules"].size(), 1u) << doc["modules"].dump();
  const json& pulse = doc["modules"][0];
  EXPECT_EQ(pulse["module"], "pulse");
  EXPECT_FALSE(doc["run"].value("driver_reset_detected", false));
  ASSERT_EQ(pulse["per_gpu"].size(), 2u);
  const json& lost = pulse["per_gpu"][0];
  EXPECT_EQ(lost["status"], "Fail") << lost.dump();
  EXPECT_EQ(lost["failure"]["kind"], "crashed");
  const std::string text = lost["failure"]["context"].get<std::string>();
  EXPECT_EQ(text.rfind("the card stopped answering on the ", 0), 0u) << text;
  EXPECT_NE(text.find(" rung (duty 50%) of the di/dt sweep: "), std::string::npos) << text;
  EXPECT_EQ(pulse["per_gpu"][1]["status"], "Pass") << pulse["per_gpu"][1].dump();
  EXPECT_EQ(pulse["per_gpu"][1]["metrics"]["pulse_rungs_run_count"], 13);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  // Standard output is no terminal: no progress bar, not even its clearing line.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
}

TEST(CollectPulse, TheJournalHoldsEachCardsRungs) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kPulseOnly);
  const std::string journal = dir.path() + "/part.progress.cbor";
  const test::ProgramRun r = test::runProgram(
      {"__run-one", "--profile", "custom", "--gpu-indices", "0,1", "--out", dir.path() + "/part.cbor", "--progress",
       journal, "--run-id", "20261217T060000Z-a-0001"},
      {{"XK_SIM_GPUS", pulseTwoCards(dir)}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt}});
  std::vector<std::vector<int>> rungs(2);
  for (const json& record : readRecordLog(journal)) {
    if (record.value("event", "") != "didt_rung") continue;
    EXPECT_EQ(record["module"], "pulse");
    EXPECT_EQ(record["planned"], 13);
    rungs.at(record["gpu_index"].get<size_t>()).push_back(record["rung"].get<int>());
  }
  // Card 0's journal ends with the rung it was lost on. Which rung its 39th launch falls in depends
  // on how many launches the host fits in a rung and before the sweep (rung 3 on an idle host; a
  // loaded host's late wake-ups can push it to a later one), so it is read from the card's own lines.
  const size_t lost = r.out.find("error: the card stopped answering on the ");
  ASSERT_NE(lost, std::string::npos) << r.out << r.err;
  const size_t driven_at = r.out.find(" of 13 rungs driven", lost);
  ASSERT_NE(driven_at, std::string::npos) << r.out;
  const int driven = std::atoi(r.out.c_str() + r.out.rfind('\n', driven_at) + 1);
  EXPECT_GE(driven, 2) << r.out;
  EXPECT_LT(driven, 13) << r.out;
  std::vector<int> lost_rungs(static_cast<size_t>(std::max(driven, 0)));
  std::iota(lost_rungs.begin(), lost_rungs.end(), 0);
  EXPECT_EQ(rungs[0], lost_rungs) << r.out << r.err;
  EXPECT_EQ(rungs[1], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace xk::collect_pulse_test
