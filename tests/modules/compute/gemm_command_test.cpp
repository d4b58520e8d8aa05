// The `gemm` command with "--json" on simulated cards, as a user runs it, but with n = 64 products
// (the simulated card computes every product on the host); one Slow test runs the full n = 1024.
// The process keeps the simulated machine it first read, so each machine runs in a test of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/module_command.h"
#include "core/bounded_json.h"
#include "modules/compute/gemm_module.h"
#include "modules/step_specs.h"
#include "records/cbor_document.h"
#include "tests/support/temp_dir.h"

namespace xk::gemm_command_test {
namespace {

using nlohmann::json;

struct Phase {
  std::vector<std::pair<PhaseOutcome, std::string>> lines;
};

struct GemmRun {
  int code = -1;
  std::string out;
  json doc;
  std::map<std::string, Phase> phases;  // by precision or exact format
};

// Runs `quenvale --yes --json <dir>/g.cbor gemm` on `machine` (a short form or a machine file's
// text) with products of order n.
GemmRun runGemm(const std::string& machine, int n, const char* inject = nullptr, const char* force_jit = nullptr) {
  test::TempDir dir;
  const std::string sim = machine.front() == '{' ? dir.write("machine.json", machine) : machine;
  setenv("XK_SIM_GPUS", sim.c_str(), 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  if (inject) setenv("XK_GEMM_INJECT", inject, 1);
  else unsetenv("XK_GEMM_INJECT");
  if (force_jit) setenv("CUDA_FORCE_PTX_JIT", force_jit, 1);
  else unsetenv("CUDA_FORCE_PTX_JIT");
  unsetenv("XK_FP16_INJECT");
  CliOptions options;
  options.yes = true;
  options.json = dir.path() + "/g.cbor";
  TestConfig config;
  config.gemm_n = n;
  GemmRun run;
  std::mutex lock;
  config.on_phase = [&](const std::string& name, PhaseOutcome level, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    run.phases[name].lines.emplace_back(level, text);
  };
  testing::internal::CaptureStdout();
  run.code = runSingleModuleCommand(options, gemmStep().name, config);
  run.out = testing::internal::GetCapturedStdout();
  run.doc = parseJsonBounded(loadRunJson(options.json));
  unsetenv("XK_GEMM_INJECT");
  unsetenv("CUDA_FORCE_PTX_JIT");
  return run;
}

const json& cardsOf(const GemmRun& run) {
  static const json kNone = json::array();
  if (!run.doc.is_object() || !run.doc["modules"].is_array() || run.doc["modules"].empty()) return kNone;
  return run.doc["modules"][0]["per_gpu"];
}

// Two Turing cards (sm_75): no passport row of the exact FP16 kernel, so FP16 is measured against
// its envelope like FP32; then the four bit-exact formats and the exact-input runs. (On later
// cards the exact FP16 check multiplies at n = 1024 whatever the walk's n: see the Slow test.)
TEST(GemmCommand, TwoCardsEachGetTheirStatusDieStateEnvelopesAndExactLines) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "nvidia", "compute_capability": "7.5"},
                                            {"vendor": "nvidia", "compute_capability": "7.5"}]})",
                              64);
  EXPECT_EQ(run.code, 0) << run.out;
  for (const char* head : {"\nGPU 0 - Simulated NVIDIA GPU\n  fp32    rel_err ", "\nGPU 1 - Simulated NVIDIA GPU\n  fp32    rel_err "})
    EXPECT_NE(run.out.find(head), std::string::npos) << run.out;
  ASSERT_EQ(run.doc["modules"][0]["module"], "gemm");
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const json& card = cards[i];
    EXPECT_EQ(card["gpu_index"], i);
    EXPECT_EQ(card["status"], "Pass") << card.dump();
    const std::string evidence = card.value("evidence", "");
    EXPECT_EQ(evidence.rfind("die state as the gemm step began: SM clock ", 0), 0u) << evidence;
    for (const char* line : {"; exact FP16 check: not covered on this architecture (sm_75 has no passport row)",
                             "; exact INT8 check: seed 0x", "; exact INT4 check: seed 0x",
                             "; exact FP64 check: seed 0x", "; exact FP32 check: seed 0x"})
      EXPECT_NE(evidence.find(line), std::string::npos) << line << "\n" << evidence;
    const json& m = card["metrics"];
    EXPECT_EQ(m["gemm_tolerance_ratio_fp32"], 0.0001);
    EXPECT_EQ(m["gemm_tolerance_ratio_fp16"], 0.005);
    EXPECT_EQ(m["gemm_mismatches_count_int8"], 0);
    EXPECT_EQ(m["gemm_exact_mismatches_uncertified_count_fp16"], 0);
    EXPECT_FALSE(m.contains("accuracy_chain_layers_count"));  // Turing has no FP8
    EXPECT_FALSE(m.contains("gemm_walk_stopped_flag"));
  }
  // Each card reports its lines: the walk's and the exact checks' (FP32 twice: envelope and bits).
  const std::map<std::string, size_t> per_card = {{"fp32", 2}, {"fp16", 1},       {"int8", 1},      {"int4", 1},
                                                  {"fp64", 1}, {"fp32 exact", 1}, {"fp16 exact", 1}};
  for (const auto& [name, count] : per_card) {
    ASSERT_EQ(run.phases.count(name), 1u) << name;
    EXPECT_EQ(run.phases.at(name).lines.size(), 2 * count) << name;
    for (const auto& [level, text] : run.phases.at(name).lines) EXPECT_TRUE(level == 0 || level == 4) << text;
  }
  for (const auto& [level, text] : run.phases.at("fp16").lines) {
    EXPECT_EQ(text.rfind("rel_err ", 0), 0u) << text;
    EXPECT_NE(text.find(" <= tol 5e-03"), std::string::npos) << text;
  }
  for (const auto& [level, text] : run.phases.at("int8").lines) EXPECT_EQ(text.rfind("bit-exact  (0 of ", 0), 0u) << text;
}

// Turing cards: no exact FP16 passport row, so the self-test's one element shows in FP32 and FP16
// of the walk and in every exact format.
TEST(GemmCommand, TheSelfTestFailsEveryCardUnderItsBanner) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "nvidia", "compute_capability": "7.5"},
                                            {"vendor": "nvidia", "compute_capability": "7.5"}]})",
                              64, "0");
  EXPECT_EQ(run.code, 2) << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 2u);
  for (const json& card : cards) {
    EXPECT_EQ(card["status"], "Fail");
    EXPECT_EQ(card.value("evidence", "").rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: output "
                                               "element 0 of the product was corrupted on the GPU before the readback",
                                               0),
              0u)
        << card.dump();
    EXPECT_EQ(card["metrics"]["gemm_injected_flag"], 1);
  }
}

// With the driver told to compile every kernel from PTX, an sm_120 card multiplies from the
// build's sm_120 PTX, but no exact check may rest on code its passports did not confirm.
TEST(GemmCommand, ForcedPtxJitLeavesTheCardInconclusiveWithNoCredibleCheck) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "nvidia", "compute_capability": "12.0"}]})", 64, nullptr, "1");
  EXPECT_EQ(run.code, 3) << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["status"], "Inconclusive");
  EXPECT_EQ(cards[0]["metrics"]["check_noexec_flag"], 1) << cards[0].dump();
  EXPECT_EQ(cards[0]["failure"]["kind"], "driver_error");
  EXPECT_EQ(cards[0]["failure"]["context"], "the compute check produced no credible result on this card");
}

// Two gfx1201 cards (gfx12: FP8 on the wave matrix instructions, FP64 and FP32 exact checks as
// observations) and one gfx1100 (FP64 and FP32 certified, no FP8). AMD cards run no exact FP16
// check and record no die state.
TEST(GemmCommand, AmdCardsWalkTheirEnvelopesExactChecksAndChain) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "amd", "gfx": "gfx1201"}, {"vendor": "amd", "gfx": "gfx1201"},
                                            {"vendor": "amd", "gfx": "gfx1100"}]})",
                              64);
  EXPECT_EQ(run.code, 0) << run.out;
  for (const char* head : {"\nGPU 0 - Simulated AMD GPU\n", "\nGPU 1 - Simulated AMD GPU\n", "\nGPU 2 - Simulated AMD GPU\n"})
    EXPECT_NE(run.out.find(head), std::string::npos) << head << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const bool gfx12 = i < 2;
    const json& card = cards[i];
    EXPECT_EQ(card["status"], "Pass") << card.dump();
    const std::string evidence = card.value("evidence", "");
    EXPECT_EQ(evidence.rfind("exact INT8 check: seed 0x", 0), 0u) << evidence;
    const std::string fp = gfx12 ? " check (an observation: no verdict rests on it): seed 0x" : " check: seed 0x";
    for (const std::string& line : {std::string("; exact INT4 check: seed 0x"), "; exact FP64" + fp, "; exact FP32" + fp})
      EXPECT_NE(evidence.find(line), std::string::npos) << line << "\n" << evidence;
    EXPECT_EQ(evidence.find("die state"), std::string::npos);
    EXPECT_EQ(evidence.find("exact FP16"), std::string::npos);
    const json& m = card["metrics"];
    for (const char* p : {"fp32", "fp16", "bf16"}) EXPECT_TRUE(m.contains(std::string("gemm_tolerance_ratio_") + p)) << p;
    EXPECT_EQ(m.contains("gemm_tolerance_ratio_fp8e4m3"), gfx12);
    if (gfx12) {
      EXPECT_EQ(m["accuracy_chain_layers_count"], 6);
      EXPECT_EQ(m["gemm_fma_chain_mismatches_uncertified_count_fp64"], 0);
    } else {
      EXPECT_FALSE(m.contains("accuracy_chain_layers_count"));
      EXPECT_EQ(m["gemm_mismatches_count_fp64"], 0);
    }
    EXPECT_EQ(m["gemm_exact_mismatches_uncertified_count_bf16"], 0);
  }
  for (const char* p : {"fp32", "fp16", "bf16", "fp8e4m3"}) {
    ASSERT_EQ(run.phases.count(p), 1u) << p;
    size_t envelopes = 0;
    for (const auto& [level, text] : run.phases.at(p).lines)
      if (text.rfind("rel_err ", 0) == 0) {
        ++envelopes;
        EXPECT_NE(text.find(" <= tol "), std::string::npos) << text;
      }
    EXPECT_EQ(envelopes, std::string(p) == "fp8e4m3" ? 2u : 3u) << p;
  }
  EXPECT_EQ(run.phases.count("fp16 exact"), 1u);
}

TEST(GemmCommand, TheSelfTestFailsEveryAmdCardUnderItsBanner) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "amd", "gfx": "gfx1100"}, {"vendor": "amd", "gfx": "gfx1201"}]})",
                              64, "0");
  EXPECT_EQ(run.code, 2) << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 2u);
  for (const json& card : cards) {
    EXPECT_EQ(card["status"], "Fail");
    const std::string evidence = card.value("evidence", "");
    EXPECT_EQ(evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: output element 0 of the "
                             "product was corrupted on the GPU before the readback",
                             0),
              0u)
        << evidence;
    EXPECT_EQ(evidence.find("SELF-TEST", 1), std::string::npos);
    EXPECT_EQ(card["metrics"]["gemm_injected_flag"], 1);
    for (const char* p : {"fp32", "fp16", "bf16"})
      EXPECT_NEAR(card["metrics"].value(std::string("gemm_relative_error_ratio_peak_") + p, 0.0), 0.5, 0.01) << p;
  }
}

// The step as the command runs it for a user: products of order 1024 on two default cards (sm_89),
// with the exact FP16 check on the card class's plan set and the FP8 accuracy chain.
TEST(SlowGemmCommand, TwoDefaultCardsPassAtTheFullSize) {
  const GemmRun run = runGemm("nvidia:2", TestConfig{}.gemm_n);
  EXPECT_EQ(run.code, 0) << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 2u);
  for (const json& card : cards) {
    EXPECT_EQ(card["status"], "Pass") << card.dump();
    EXPECT_NE(card.value("evidence", "").find("; exact INT8 check: seed 0x"), std::string::npos);
    EXPECT_NE(card.value("evidence", "").find(", n=1024, families E1-E3 x 2 call(s)"), std::string::npos);
    EXPECT_NE(card.value("evidence", "").find("; exact FP16 check: class ampere_ada, seed 0x"), std::string::npos);
    EXPECT_EQ(card["metrics"]["gemm_exact_compared_words_count_int8"], 10 * 1024 * 1024);
    EXPECT_EQ(card["metrics"]["gemm_tolerance_ratio_fp32"], 0.0001);
    EXPECT_EQ(card["metrics"]["accuracy_chain_layers_count"], 6);
  }
  EXPECT_EQ(run.phases.at("fp16").lines.size(), 2u);
}

TEST(SlowGemmCommand, TwoAmdCardsPassAtTheFullSize) {
  const GemmRun run = runGemm(R"({"cards": [{"vendor": "amd", "gfx": "gfx1100"}, {"vendor": "amd", "gfx": "gfx1100"}]})",
                              TestConfig{}.gemm_n);
  EXPECT_EQ(run.code, 0) << run.out;
  const json& cards = cardsOf(run);
  ASSERT_EQ(cards.size(), 2u);
  for (const json& card : cards) {
    EXPECT_EQ(card["status"], "Pass") << card.dump();
    EXPECT_NE(card.value("evidence", "").find(", n=1024, families E1-E3 x 2 call(s)"), std::string::npos);
    EXPECT_EQ(card["metrics"]["gemm_exact_compared_words_count_int8"], 10 * 1024 * 1024);
  }
}

}  // namespace
}  // namespace xk::gemm_command_test
