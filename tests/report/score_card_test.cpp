#include "report/score_card.h"

#include <gtest/gtest.h>

namespace xk::score_card_test {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

json word(const char* key) { return json::array({{{"line", 1}, {"key", key}}}); }

// A diagnostic run of one card under a soak, its card judged as given (null: no assessment).
json soakRun(const json& cards, const std::string& profile = "diagnostic", const json& metrics = json::object()) {
  json m = {{"soak_s_sum", 600}, {"power_w_peak", 270}, {"power_limit_w", 300}, {"edge_c_peak", 71},
            {"slowdown_c", 90},  {"compute_unit_total_count", 128}, {"verify_compute_units_covered_count", 128}};
  m.update(metrics);
  json doc = {{"run", {{"profile", profile}}},
              {"gpus", json::array({{{"index", 0}, {"model", "RTX 4090"}}})},
              {"modules", json::array({{{"module", "burnin"}, {"per_gpu", json::array({{{"gpu_index", 0}, {"metrics", m}}})}}})}};
  if (!cards.is_null()) doc["assessment"] = {{"cards", cards}};
  return doc;
}

const json kCertified = json::array({{{"gpu_index", 0}, {"outcome", "certified"}, {"tldr", word("tldr.word.certified")}}});
const json kFaulty = json::array({{{"gpu_index", 0}, {"outcome", "fault"}, {"tldr", word("tldr.word.fault")}}});

constexpr const char* kRanked =
    "  Quenvale Score      ranked -- upload it; the leaderboard places it only if the server's own terms admit it too "
    "(among them a compute and a memory peak, no lowered power cap, no operator fault label, plausible numbers)";

TEST(ScoreCard, ACertifiedCardIsRanked) {
  const std::vector<ScoredRun> runs = {{"a.run.cbor", soakRun(kCertified, "diagnostic",
                                                               {{"gemm_tflops_best_of_fp16", 165.2},
                                                                {"gemm_tflops_best_of_bf16", 165.2},
                                                                {"gemm_tflops_best_of_fp64", 900},
                                                                {"gemm_tops_best_of_int8", 660.6},
                                                                {"vram_read_gbps_best_of", 912.3},
                                                                {"power_limit_default_w", 320}})}};
  const ScoreOutcome o = rankRuns(runs);
  EXPECT_TRUE(o.ranked);
  EXPECT_EQ(reportCardLines(runs, o),
            (Lines{"Quenvale Report Card -- RTX 4090", "  Compute (FP16)     165.2 TFLOP/s",
                   "  by precision      BF16 165  FP16 165  FP64 900 TFLOP/s   INT8 661 TOPS",
                   "  Memory bandwidth   912 GB/s", "  Peak power         90% of the 300 W limit it ran under (factory limit 320 W)",
                   "  Thermal            71 C peak, 19 C headroom", "  " + std::string(45, '-'), kRanked}));
}

TEST(ScoreCard, NotesAgainstRanking) {
  json two_models = soakRun(kCertified);
  two_models["gpus"].push_back({{"index", 1}, {"model", "RTX 4080"}});
  json one_model = soakRun(kCertified);
  one_model["gpus"].push_back({{"index", 1}, {"model", "RTX 4090"}});
  one_model["gpus"].push_back({{"index", 2}});
  const json anomaly = json::array({{{"outcome", "odd one"}, {"tldr", word("tldr.word.anomaly")}}});
  json simulated = soakRun(kCertified);
  simulated["gpus"][0]["simulated"] = true;
  json simulated_false = soakRun(kCertified);
  simulated_false["gpus"][0]["simulated"] = false;
  struct Case {
    const char* what;
    std::vector<ScoredRun> runs;
    std::string rank;
  } cases[] = {
      {"a faulty card", {{"a", soakRun(kFaulty)}}, "not ranked -- GPU 0: FAULTY"},
      {"a faulty card among two runs", {{"a", soakRun(kCertified)}, {"b", soakRun(kFaulty)}}, "not ranked -- b GPU 0: FAULTY"},
      {"a stress run, second of two", {{"a", soakRun(kCertified)}, {"b", soakRun(kCertified, "stress")}},
       "not ranked -- b: a stress run is not compared on the leaderboard"},
      {"a custom run", {{"a", soakRun(kCertified, "custom")}}, "not ranked -- a custom run is not compared on the leaderboard"},
      {"an outcome word outside the table", {{"a", soakRun(anomaly)}}, "not ranked -- GPU ?: odd one"},
      {"no cards", {{"a", soakRun(json::array())}}, "not ranked -- no card outcome recorded"},
      {"two models", {{"a", two_models}}, "not ranked -- the build holds more than one GPU model"},
      {"one model and one without", {{"a", one_model}}, "ranked"},
      {"a simulated card", {{"a", simulated}}, "not ranked -- a run on simulated cards is not compared on the leaderboard"},
      {"a simulated card, second of two", {{"a", soakRun(kCertified)}, {"b", simulated}},
       "not ranked -- b: a run on simulated cards is not compared on the leaderboard"},
      {"simulated written false", {{"a", simulated_false}}, "ranked"},
      {"older rules without a verify pass", {{"a", soakRun(nullptr, "diagnostic", {{"compute_unit_total_count", 0}})}},
       "not ranked -- no-verified-run (rules before 2026-10)"},
      {"older rules, clean", {{"a", soakRun(nullptr)}}, "ranked (rules before 2026-10) -- upload it"},
  };
  for (const Case& c : cases) {
    const ScoreOutcome o = rankRuns(c.runs);
    EXPECT_TRUE(o.scored) << c.what;
    EXPECT_EQ(rankText(o).rfind(c.rank, 0), 0u) << c.what << ": " << rankText(o);
  }
}

TEST(ScoreCard, LinesOfTheCard) {
  const auto lines = [](const json& metrics, const json& cards = kCertified) {
    const std::vector<ScoredRun> runs = {{"a", soakRun(cards, "diagnostic", metrics)}};
    return reportCardLines(runs, rankRuns(runs));
  };
  // Only INT8: no compute line, the precision line carries the INT8 piece alone.
  EXPECT_EQ(lines({{"gemm_tops_best_of_int8", 100}})[1], "  by precision       TFLOP/s   INT8 100 TOPS");
  // Within 0.5 W of the factory limit: no factory part.
  EXPECT_EQ(lines({{"power_limit_default_w", 300.4}})[1], "  Peak power         90% of the 300 W limit it ran under");
  EXPECT_EQ(lines({{"throttled_thermal_flag", 1}})[2], "  Thermal            71 C peak, 19 C headroom -- THERMAL THROTTLE");
  const Lines legacy = lines({{"verify_threads_failed_count", 3}}, nullptr);
  EXPECT_EQ(legacy[legacy.size() - 3], "  Correctness        3 miscompute, full SM coverage  (rules before 2026-10)");
}

}  // namespace
}  // namespace xk::score_card_test
