#include "cli/run_one_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/bounded_json.h"
#include "core/stop_handler.h"
#include "records/cbor_document.h"
#include "records/integrity/record_log.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::run_one_command_test {
namespace {

using nlohmann::json;

TEST(RunOneProgram, CommandLinesItRefuses) {
  test::TempDir dir;
  const std::string needs = "__run-one needs --gpu-index <i> (or --gpu-indices <csv>) --out <path>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"__run-one", "--gpu-index", "0"}, needs},
      {{"__run-one", "--out", dir.path() + "/p.cbor"}, needs},
      {{"__run-one", "--gpu-indices", ",", "--out", dir.path() + "/p.cbor"}, needs},
      {{"__run-one", "--out", dir.path() + "/p.cbor", "--gpu-index"}, "unknown __run-one option: --gpu-index\n"},
      {{"__run-one", "--gpu-index", "0", "--device", "1"}, "unknown __run-one option: --device\n"},
      {{"__run-one", "--gpu-index", "0", "--gemm-exact-seed", "12x"}, "__run-one: --gemm-exact-seed is not a number: 12x\n"},
      {{"__run-one", "--gpu-index", "0", "--soak-exact-seed", "18446744073709551616"},
       "__run-one: --soak-exact-seed is not a number: 18446744073709551616\n"},
      {{"__run-one", "--gpu-index", "7", "--out", dir.path() + "/p.cbor"}, "error: gpu index 7 not found\n"},
  };
  for (const Case& c : cases) {
    test::ProgramRun r = test::runProgram(c.args, {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path() + "/store"}});
    EXPECT_EQ(r.exit_code, 3) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/p.cbor"));
}

TEST(RunOneProgram, RunsTheListedCardsAndWritesItsFinishedPart) {
  test::TempDir dir;
  // Three cards of one SM each: the per-SM checks run their full chains on them in a moment. Their
  // time runs ten times faster than real time, so the timed steps take a fraction of their length.
  const std::string card = R"({"vendor": "nvidia", "sm_count": 1})";
  const std::string machine =
      dir.write("machine.json", R"({"clock_scale": 10, "cards": [)" + card + "," + card + "," + card + "]}");
  const std::string part = dir.path() + "/part-group.cbor";
  const std::string journal = dir.path() + "/part-group.progress.cbor";
  // The default profile's steps, with the sparse check's kernel loop run once, the copies and
  // all-reduces between the cards without warm-ups, one of each timed, and a soak of 10 s; the gemm
  // step, whose n = 1024 products take a simulated card minutes of host work, is left out.
  dir.write("store/gui_custom_suite.json",
            R"({"sparsity_iters": 1, "inner_iters": 1, "compute": false, "vram": false,
                "pulse_seconds": 0, "graphics_verify_frames_count": 2, "graphics_verify_dimension_count": 80,
                "soak_s_sum": 10})");
  test::ProgramRun r = test::runProgram(
      {"__run-one", "--profile", "custom", "--gpu-indices", "0,,2", "--out", part, "--progress", journal, "--run-id", "20261216T060000Z-a-0001",
       "--specimen-id", "SN-9", "--fault-class", "memory", "--fault-class", "thermal", "--note", "fan", "--soak", "-5",
       "--gemm-exact-seed", "18446744073709551615", "--redact"},
      {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}});
  json doc = parseJsonBounded(loadRunJson(part));
  ASSERT_TRUE(doc.is_object()) << r.out << r.err;
  const json& run = doc["run"];
  // Healthy cards: every step passes them.
  EXPECT_EQ(run["verdict"], "Pass") << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(run["command"], "collect");
  EXPECT_EQ(run["run_id"], "20261216T060000Z-a-0001");
  EXPECT_EQ(run["redacted"], true);
  EXPECT_FALSE(run.contains("partial"));
  EXPECT_FALSE(run.contains("soak_override_s"));  // a soak that is not positive is ignored
  EXPECT_EQ(run["fault_label"], (json{{"fault_classes", {"memory", "thermal"}}, {"note", "fan"}, {"specimen_id", "SN-9"}}));
  std::vector<int> cards;
  for (const json& g : doc["gpus"]) cards.push_back(g["index"].get<int>());
  EXPECT_EQ(cards, (std::vector<int>{0, 2}));
  std::vector<std::string> steps;
  for (const json& module : doc["modules"]) {
    steps.push_back(module["module"].get<std::string>());
    // The graphics scan and the ray-query check choose their own device: the first listed card.
    const bool own_device = module["module"] == "gfx-verify" || module["module"] == "raytrace";
    EXPECT_EQ(module["per_gpu"].size(), own_device ? 1u : 2u) << module["module"];
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"bandwidth", "interconnect", "nccl", "sm-check-cold", "silicon", "perf",
                                      "burnin", "sm-check", "sparse", "gfx-verify", "raytrace", "codec"}));
  std::vector<nlohmann::json> records = readRecordLog(journal);
  ASSERT_EQ(records.size(), 24u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["event"], i % 2 == 0 ? "module_start" : "module_done") << i;
    EXPECT_EQ(records[i]["module"], steps[i / 2]) << i;
  }
}

TEST(RunOneWorker, AStoppedWorkerLeavesItsPartInProgress) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  const std::string part = dir.path() + "/part-0.cbor";
  onStopSignal(SIGINT);  // the operator's first interrupt, before the first step
  int code = runOneWorker({0}, "diagnostic", part, 0, dir.path() + "/part-0.progress.cbor", false, false, RunInfo{},
                          std::nullopt, std::nullopt);
  EXPECT_EQ(code, 3);
  json doc = parseJsonBounded(loadRunJson(part));
  EXPECT_EQ(doc["run"]["partial"]["in_progress"], true);
  EXPECT_EQ(doc["modules"], json::array());
}

}  // namespace
}  // namespace xk::run_one_command_test
