// The perf step as `collect` runs it on simulated NVIDIA cards: rates that follow each card's
// peaks, and a card that runs nothing judged as no credible result.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "core/build_facts.h"
#include "hal/sim/sim_kernel_image.h"
#include "hal/sim/sim_machine.h"
#include "records/cbor_document.h"
#include "tests/support/host_rate_share.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::collect_perf_test {
namespace {

using nlohmann::json;

// A machine description of NVIDIA cards with round peaks, 4 SMs each; `extra` is added to every
// card.
std::string machine(const std::vector<std::string>& capabilities, const std::string& extra = "") {
  std::string cards;
  for (const std::string& cc : capabilities) {
    if (!cards.empty()) cards += ", ";
    cards += R"({"vendor": "nvidia", "compute_capability": ")" + cc +
             R"(", "sm_count": 4, "vram_bytes": 4294967296, "memory_gbps": 500, "fp32_tflops": 20,
                 "fp64_tflops": 0.5, "fp16_tflops": 20, "tensor_tflops": 100)" +
             extra + "}";
  }
  return R"({"cards": [)" + cards + "]}";
}

struct PerfRun {
  // The custom profile of these runs is the perf step alone.
  explicit PerfRun(const std::string& description) {
    const std::string path = dir.write("machine.json", description);
    dir.write("store/gui_custom_suite.json", R"({"bandwidth": false, "selftest": false, "silicon": false,
                                                 "sparsity": false, "topology": false, "vram": false,
                                                 "compute": false, "pulse_seconds": 0, "soak_s_sum": 0,
                                                 "graphics_verify_frames_count": 2, "graphics_verify_dimension_count": 80})");
    result = test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", dir.path()},
                              {{"XK_SIM_GPUS", path}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt},
                               {"XK_BANDWIDTH_INJECT", std::nullopt}});
    const std::string file = test::runFileIn(dir.path());
    if (!file.empty()) doc = parseJsonBounded(loadRunJson(file));
    host_share = test::hostRateShare(2, perfWindowSeconds(kSimWorkScale));
  }
  // The perf step's record of a card.
  json perfCard(int gpu) const {
    for (const json& m : doc["modules"]) {
      if (m.value("module", "") != "perf") continue;
      for (const json& g : m["per_gpu"]) {
        if (g.value("gpu_index", -1) == gpu) return g;
      }
    }
    return json::object();
  }
  test::TempDir dir;
  test::ProgramRun result;
  json doc;
  // What this host let a simulated card's rate read just after the run, in the windows the run's
  // work scale (the description's default) gave the perf step.
  double host_share = 1;
};

double metric(const json& card, const std::string& key) {
  if (!card.contains("metrics") || !card["metrics"].contains(key)) return -1;
  const json& m = card["metrics"][key];
  return m.is_number() ? m.get<double>() : m.value("v", -1.0);
}

// Whether this build carries code a card of that compute capability runs (a build for a few
// architectures, as a developer makes one, may lack 12.0's).
bool buildRuns(int major, int minor) {
  return loadKernelImage(parseCudaArchitectures(cudaArchitectures()), major, minor, false).has_value();
}

// One card of each kind, each in a run of its own, and the precisions its plan measures.
struct PerfCard {
  int major, minor;
  std::vector<std::string> plan;
  const char* missing;  // the sentence on precisions without a kernel, or nullptr to leave unchecked
};

void PrintTo(const PerfCard& c, std::ostream* os) { *os << c.major << "." << c.minor; }

std::string cardName(const testing::TestParamInfo<PerfCard>& info) {
  return "cc" + std::to_string(info.param.major) + std::to_string(info.param.minor);
}

class CollectPerfCard : public testing::TestWithParam<PerfCard> {};

TEST_P(CollectPerfCard, RatesFollowTheCardsPeaks) {
  const PerfCard& c = GetParam();
  if (!buildRuns(c.major, c.minor)) GTEST_SKIP() << "this build carries no code a card of that capability runs";
  // The dense rates of each precision on these cards: tf32 at half the tensor rate, fp16 and bf16
  // at it, 8-bit formats at twice it, 4-bit formats at four times it.
  const std::map<std::string, double> rates = {
      {"tf32", 50},  {"fp32", 20},  {"fp16", 100},  {"bf16", 100},  {"fp64", 0.5},   {"int8", 200},
      {"int4", 400}, {"fp8", 200},  {"nvfp4", 400}, {"mxfp8", 200}, {"mxfp6", 200}, {"mxfp4", 400},
  };
  auto keyOf = [](const std::string& p) {
    return (p == "int8" || p == "int4" ? "gemm_tops_best_of_" : "gemm_tflops_best_of_") + p;
  };
  // fp64 on 9.0 runs on the FP64 matrix unit, twice the FMA rate.
  auto expectedOf = [&](const std::string& p) { return p == "fp64" && c.major == 9 ? 1.0 : rates.at(p); };
  // Below the modelled peak only by the host's gaps between batches: as far as an idle host's, or
  // as far as the host's delays beside the run let a probe's rate read (the lowest share probed
  // before and after it). A run that reads a rate under that floor is taken again, twice at most,
  // as expectRateHeldToHost does: a host's stall can end between the run and its probe, while a
  // wrong model reads low on every run with the probe's share high. So is a run whose card sampler
  // the host held off past the scaled step's whole scored stretch (no power mean): a sampler that
  // never reads the card's power misses it on every run.
  const std::string description = machine({std::to_string(c.major) + "." + std::to_string(c.minor)});
  double share_before = 1;
  std::unique_ptr<PerfRun> run;
  double floor = 1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = std::make_unique<PerfRun>(description);
    floor = test::hostHeldRateFloor(std::min(share_before, run->host_share), 0.95);
    const json card = run->perfCard(0);
    bool under = metric(card, "vram_read_gbps_best_of") < 500 * floor;
    for (const std::string& p : c.plan) under = under || metric(card, keyOf(p)) < expectedOf(p) * floor;
    under = under || metric(card, "power_w_mean") <= 0;
    if (!under) break;
    share_before = run->host_share;
  }
  ASSERT_FALSE(run->doc.is_null()) << run->result.out << run->result.err;
  const json card = run->perfCard(0);
  EXPECT_EQ(card.value("status", ""), "Pass") << card.dump();
  for (const std::string& p : c.plan) {
    const std::string key = keyOf(p);
    const double expected = expectedOf(p);
    EXPECT_LE(metric(card, key), expected * 1.01) << key;
    EXPECT_GE(metric(card, key), expected * floor) << key << ", the host's share " << run->host_share;
    EXPECT_GE(metric(card, "gemm_ratio_cv_" + p), 0) << p;
    EXPECT_GE(metric(card, "gemm_repeats_count_" + p), 5) << p;
    EXPECT_GT(metric(card, "gemm_power_w_mean_" + p), 0) << p;
  }
  EXPECT_LE(metric(card, "vram_read_gbps_best_of"), 505);
  EXPECT_GE(metric(card, "vram_read_gbps_best_of"), 500 * floor) << "the host's share " << run->host_share;
  EXPECT_GE(metric(card, "vram_read_repeats_count"), 5);
  EXPECT_GE(metric(card, "vram_read_ratio_cv"), 0);
  EXPECT_EQ(metric(card, "performance_clean_flag"), 1);
  EXPECT_GT(metric(card, "power_w_mean"), 0);
  EXPECT_GT(metric(card, "power_w_peak"), 0);
  if (c.missing) {
    EXPECT_NE(card.value("evidence", "").find(c.missing), std::string::npos) << card.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CollectPerfCard,
    testing::Values(
        PerfCard{7, 5, {"fp32", "fp16", "fp64", "int8", "int4"}, nullptr},
        PerfCard{8, 6,
                 {"tf32", "fp32", "fp16", "bf16", "fp64", "int8", "int4"},
                 "perf: not measured by this version (no kernel yet), though this card's silicon has them: tf32 2:4, "
                 "fp16 2:4, bf16 2:4, int4 2:4, int8 2:4."},
        PerfCard{9, 0, {"tf32", "fp32", "fp16", "bf16", "fp64", "int8", "fp8"}, nullptr},
        PerfCard{12, 0,
                 {"tf32", "fp32", "fp16", "bf16", "fp64", "int8", "fp8", "nvfp4", "mxfp8", "mxfp6", "mxfp4"},
                 nullptr}),
    cardName);

// The card's peak kernels launch and do nothing: no output, no time, the card idle while the sweep
// runs.
TEST(CollectPerf, ACardThatRunsNothingIsNoCredibleResult) {
  std::string faults;
  for (const char* kernel : {"peakFfma32", "peakDfma64", "peakMmaTf32", "peakMmaF16", "peakMmaBf16", "peakMmaS8",
                             "peakMmaS4"}) {
    faults += std::string(faults.empty() ? "" : ", ") + R"({"kind": "no_exec", "kernel": ")" + kernel + R"("})";
  }
  PerfRun run(machine({"8.6"}, R"(, "faults": [)" + faults + "]"));
  ASSERT_FALSE(run.doc.is_null()) << run.result.out << run.result.err;
  EXPECT_EQ(test::cardVerdicts(run.doc, "perf"),
            (test::CardVerdicts{{0, {"Inconclusive", "driver_error: the perf sweep produced no credible result on this card"}}}));
  const json card = run.perfCard(0);
  EXPECT_EQ(metric(card, "performance_noexec_flag"), 1);
  EXPECT_EQ(metric(card, "gemm_tflops_best_of_fp32"), -1);
  EXPECT_EQ(run.result.exit_code, 3);
}

}  // namespace
}  // namespace xk::collect_perf_test
