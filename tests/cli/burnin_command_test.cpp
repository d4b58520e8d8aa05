// The `burnin` command on simulated cards at a fast clock, as a user runs it: the NVIDIA soak with
// its trace and the AMD soak with its two legs, each judged; and the notes on options a path ignores.
#include "cli/burnin_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "core/module_readers.h"
#include "core/result.h"
#include "records/cbor_document.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace burnin_command_test {
namespace {

using nlohmann::json;

struct BurninRun {
  test::ProgramRun run;
  json document;
  std::vector<json> trace;
};

BurninRun burnin(const test::TempDir& dir, const std::string& machine, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--yes", "--json", dir.path() + "/r.json", "--telemetry", dir.path() + "/t.cbor",
                                  "burnin"};
  all.insert(all.end(), args.begin(), args.end());
  BurninRun r;
  r.run = test::runProgram(all, {{"XK_SIM_GPUS", dir.write("machine.json", machine)}, {"XK_DATA_DIR", dir.path()}});
  r.document = parseJsonBounded(loadRunJson(dir.path() + "/r.json"));
  for (const json& item : test::decodeCborSequence(dir.path() + "/t.cbor")) r.trace.push_back(item["rec"]);
  return r;
}

std::vector<std::string> windowMarks(const std::vector<json>& trace) {
  std::vector<std::string> marks;
  for (const json& rec : trace) {
    if (rec.value("rec", "") == "mark" && rec["kind"].get<std::string>().rfind("window_", 0) == 0)
      marks.push_back(rec["kind"].get<std::string>() + " " + rec["name"].get<std::string>());
  }
  return marks;
}

size_t samplesOf(const std::vector<json>& trace) {
  size_t n = 0;
  for (const json& rec : trace) n += rec.value("rec", "") == "sample";
  return n;
}

// A soak length or an option value that cannot be taken as written is refused on a machine with a
// card: one usage line, exit 3, no banner, no run opened.
TEST(BurninCommand, ABadValueIsRefusedBeforeAnythingRuns) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"abc"}, "burnin: the number of seconds must be a whole number from 1 to 2147483647, not \"abc\"."},
      {{"-5"}, "burnin: the number of seconds must be a whole number from 1 to 2147483647, not \"-5\"."},
      {{"--occ", "x"}, "burnin: --occ must be a whole number from -2147483647 to 2147483647, not \"x\"."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::vector<std::string> all = {"--yes", "burnin"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    const test::ProgramRun r = test::runProgram(all, {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", dir.path()}});
    EXPECT_EQ(r.exit_code, 3) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, std::string(c.err) + " Nothing was run.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/runs"));
  }
}

// A 7.5 GDDR card without a graphics load beside it: one window of the whole soak, a Pass, the card
// told why the exact FP16 check did not run, and the trace under the NVIDIA header. The machine runs
// a real card's repetition, so the soak lasts the seconds asked.
TEST(BurninCommand, ANvidiaCardSoaksItsSecondsAndPasses) {
  test::TempDir dir;
  const BurninRun r = burnin(
      dir, R"({"clock_scale": 20, "work_scale": 1, "cards": [{"vendor": "nvidia", "compute_capability": "7.5", "sm_count": 1,
               "vram_type": "GDDR6"}]})",
      {"40", "--probe", "shed", "--gemm-prec", "fp16"});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
  EXPECT_NE(r.run.out.find("== TEST: burnin"), std::string::npos) << r.run.out;
  EXPECT_EQ(r.run.out.find("Per-sample stream:"), std::string::npos) << "the operator named the stream";
  EXPECT_NE(r.run.err.find("note: --gemm-prec and --gemm-streams are ignored: the soak runs no library GEMM.\n"),
            std::string::npos)
      << r.run.err;
  ASSERT_TRUE(r.document.is_object()) << r.run.out;
  const json& module = r.document["modules"][0];
  EXPECT_EQ(module["module"], "burnin");
  EXPECT_EQ(module["per_gpu"][0]["status"], "Pass") << module["per_gpu"][0].dump();
  EXPECT_GE(module["per_gpu"][0]["metrics"]["soak_s_sum"].get<double>(), 40);
  EXPECT_NE(module["per_gpu"][0]["evidence"].get<std::string>().find(
                "no passport row for this card's machine code (compute capability 7.5)"),
            std::string::npos);
  ASSERT_FALSE(r.trace.empty());
  EXPECT_EQ(r.trace[0]["vendor"], "nvidia");
  EXPECT_EQ(r.trace[0]["module"], "burnin");
  EXPECT_EQ(windowMarks(r.trace),
            (std::vector<std::string>{"window_open power + hotspot temp", "window_close power + hotspot temp"}));
  EXPECT_GT(samplesOf(r.trace), 0u);
}

// At a simulated machine's own scale the command scales its configuration by the work-scale table,
// says so, and records it; the soak still passes the card with every SM reached while hot.
TEST(BurninCommand, ASimulatedMachinesScaleReachesTheSoak) {
  test::TempDir dir;
  const BurninRun r = burnin(
      dir, R"({"clock_scale": 20, "cards": [{"vendor": "nvidia", "compute_capability": "7.5", "sm_count": 1,
               "vram_type": "GDDR6"}]})",
      {"10", "--probe", "shed"});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
  EXPECT_NE(r.run.out.find("simulated machine: repeated work scaled to 1/10000 (soak_s_sum 10 -> 8, "),
            std::string::npos)
      << r.run.out;
  ASSERT_TRUE(r.document.is_object()) << r.run.out;
  const json& card = r.document["modules"][0]["per_gpu"][0];
  EXPECT_EQ(card["status"], "Pass") << card.dump();
  // The scaled window's 8 s, at least: how far past them its last pass came is the host's lateness
  // times the fast clock, which the window does not decide.
  EXPECT_GE(card["metrics"]["soak_s_sum"].get<double>(), 8);
  EXPECT_EQ(card["metrics"]["verify_compute_units_covered_count"], 1);
  EXPECT_EQ(r.document["run"]["work_scale"]["knobs"]["soak_s_sum"], (json{{"profile", 10}, {"run", 8}}));
  EXPECT_TRUE(r.document["run"]["work_scale"]["knobs"].contains("hot_tail_s"));
}

// A gfx1102 heats with its own kernels over an edge and a hotspot leg of 120 s each; the `--load`
// list is not honoured on this path and says so. At 25 times real time: faster, a loaded host's
// pauses between launches read as the card's power collapsing. The card holds its memory as pattern
// ranges, as the short form's cards do: the legs and their heat are the subject, not the words its
// buffers are filled with.
TEST(BurninCommand, AnAmdCardSoaksTwoLegsAndPasses) {
  test::TempDir dir;
  const BurninRun r = burnin(dir, R"({"clock_scale": 25, "work_scale": 1, "cards": [{"vendor": "amd", "gfx": "gfx1102", "sm_count": 4,
                                      "vram_bytes": 1073741824, "memory": "ranges", "tensor_tflops": 20}]})",
                             {"240", "--load", "gemm"});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
  EXPECT_NE(r.run.err.find("note: --load 'gemm' is NOT honored by the AMD soak -- it runs the card's default soak "
                           "heater. Only the duration, --telemetry and --max-power apply on this path.\n"),
            std::string::npos)
      << r.run.err;
  ASSERT_TRUE(r.document.is_object()) << r.run.out;
  const json& card = r.document["modules"][0]["per_gpu"][0];
  EXPECT_EQ(card["status"], "Pass") << card.dump();
  EXPECT_TRUE(card["metrics"].contains("edge_window_s"));
  EXPECT_TRUE(card["metrics"].contains("hotspot_window_s"));
  ASSERT_FALSE(r.trace.empty());
  EXPECT_EQ(r.trace[0]["vendor"], "amd");
  EXPECT_EQ(windowMarks(r.trace), (std::vector<std::string>{"window_open edge temp/power", "window_close edge temp/power",
                                                            "window_open hotspot temp", "window_close hotspot temp"}));
}

// A gfx1100 has no heater kernel of its own: a child `gfx` process burns its edge leg and the
// program's own renderer its hotspot leg. The child's load is the card's: the edge window's power
// stands well above the card's 60 W idle, and the soak passes. On a machine that scales the
// repetition (one leg of 8 s) the graphics load, the leg's heat, still renders whole: the card is
// not left idle for the stall test to fail, and it passes too.
TEST(BurninCommand, AnAmdCardWithoutItsOwnHeaterIsLoadedByItsGraphicsChild) {
  const struct {
    const char* work_scale;
    const char* power;  // the mean power of the window the graphics load heated; null: not held
  } cases[] = {{"1", "edge_window_power_w_mean"}, {"0.0001", nullptr}};
  for (const auto& c : cases) {
    test::TempDir dir;
    const BurninRun r = burnin(dir, std::string(R"({"clock_scale": 25, "work_scale": )") + c.work_scale +
                                        R"(, "cards": [{"vendor": "amd", "gfx": "gfx1100", "sm_count": 4,
                                        "vram_bytes": 1073741824}]})",
                               {"240"});
    EXPECT_EQ(r.run.exit_code, 0) << c.work_scale << r.run.out << r.run.err;
    ASSERT_TRUE(r.document.is_object()) << r.run.out;
    const json& record = r.document["modules"][0]["per_gpu"][0];
    const GpuModuleResult card = readGpuResult(record);
    EXPECT_EQ(card.status, Status::Pass) << c.work_scale << record.dump();
    if (c.power != nullptr) {
      const std::optional<double> power = findMetricValue(card, c.power);
      ASSERT_TRUE(power) << c.work_scale << record.dump();
      EXPECT_GT(*power, 90) << c.work_scale << record.dump();
    }
    const std::optional<double> frames = findMetricValue(card, "graphics_burn_frames_count");
    ASSERT_TRUE(frames) << c.work_scale << record.dump();
    EXPECT_GT(*frames, 0) << c.work_scale << record.dump();
  }
}

}  // namespace
}  // namespace burnin_command_test
}  // namespace xk
