// The card of a stuck memory bit that sim_machine.h gives as its example, alone, through the default
// collect: the program survives the silicon step, whose chase the bit leads astray, and the card ends
// FAULTY on video memory with its record and report, every planned step's result kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_stuck_bit_test {
namespace {

using nlohmann::json;

// Slow: the default profile's memory steps sweep a 2 GiB card on the host's processor.
TEST(SlowCollectStuckBit, TheCardIsFaultyOnVideoMemoryWithEveryStepKept) {
  test::TempDir dir;
  const std::string machine = dir.write("machine.json", R"({"cards": [{"vendor": "nvidia", "name": "NVIDIA GeForce RTX 4090",
      "pci_device_id": 9860, "vram_bytes": 2147483648,
      "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1}]}]})");
  const std::string out = dir.path() + "/out";
  const test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "collect", "--out-dir", out},
                                              {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"},
                                               {"XK_VENDOR", std::nullopt}});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("[x] FAULTY: video memory returns wrong data."), std::string::npos) << r.out;
  const std::string run = test::runFileIn(out);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(run.substr(0, run.size() - 4) + "pdf"));
  const json doc = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["run"]["verdict"], "Fail");
  std::set<std::string> steps;
  for (const json& m : doc["modules"]) {
    const std::string step = m["module"];
    steps.insert(step);
    ASSERT_EQ(m["per_gpu"].size(), 1u) << step;
    const json& card = m["per_gpu"][0];
    // The chase the bit led astray is named, and costs neither the card nor a later step.
    if (step == "silicon") {
      EXPECT_EQ(card["status"], "Pass");
      EXPECT_NE(card["evidence"].get<std::string>().find("latency staircase not read: the chase left its cycle"),
                std::string::npos)
          << card["evidence"];
    }
    if (step == "vram" || step == "vram-cold") {
      EXPECT_EQ(card["status"], "Fail") << step;
    }
    EXPECT_FALSE(card.contains("failure") && card["failure"].is_object() &&
                 card["failure"].value("context", "").find("driver reset") != std::string::npos)
        << step << card["failure"];
  }
  for (const char* step : {"bandwidth", "sm-check-cold", "silicon", "vram-cold", "perf", "pulse", "burnin", "sm-check",
                           "vram", "sparse", "gfx-verify", "raytrace", "gemm", "codec"}) {
    EXPECT_TRUE(steps.count(step)) << step;
  }
}

}  // namespace
}  // namespace xk::collect_stuck_bit_test
