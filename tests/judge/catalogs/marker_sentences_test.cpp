#include "judge/catalogs/marker_sentences.h"

#include <gtest/gtest.h>

#include "core/texts.h"

namespace xk::marker_sentences_test {
namespace {
using nlohmann::json;

json entry(int gpu, json metrics) { return {{"gpu_index", gpu}, {"status", "Pass"}, {"metrics", std::move(metrics)}}; }
json doc(std::vector<json> modules) { return {{"run", json::object()}, {"modules", std::move(modules)}}; }
json step(const std::string& name, std::vector<json> entries) {
  return {{"module", name}, {"stage", "stress"}, {"per_gpu", std::move(entries)}};
}

TEST(MarkerSentences, FirstRaisingEntryInDocumentOrder) {
  const json d = doc({step("vram", {entry(1, {{"vram_noexec_flag", 1}}), entry(0, {{"vram_noexec_flag", 0}})}),
                      step("vram-cold", {entry(0, {{"vram_noexec_flag", 2}}), "not an entry"})});
  EXPECT_EQ(markerGpuIndex(d, "vram_noexec_flag"), 1);
  EXPECT_EQ(markerGpuIndex(d, "gemm_injected_flag"), -1);
  EXPECT_EQ(markerGpuIndex(d, "no_such_flag"), -1);
  // The raising entry's own index, -1 when it has none.
  EXPECT_EQ(markerGpuIndex(doc({step("gemm", {{{"metrics", {{"gemm_injected_flag", 1}}}}})}), "gemm_injected_flag"), -1);
  EXPECT_EQ(raisedMarkerFlags(d), std::set<std::string>{"vram_noexec_flag"});
}

TEST(MarkerSentences, TextOfAFlag) {
  const json quiet = doc({step("vram", {entry(0, {{"vram_noexec_flag", 0}})})});
  EXPECT_EQ(markerText(quiet, "vram_noexec_flag"), tr("marker.vram_noexec"));
  EXPECT_EQ(markerText(quiet, "throttle_thermal_frac"), "");
  // A companion present in place of the flag, and the sane flag present at 0, both count as raised.
  const json raised = doc({step("burnin", {entry(3, {{"soak_exact_class_sm_code", 86}, {"telemetry_sane_flag", 0}})})});
  EXPECT_EQ(markerGpuIndex(raised, "soak_exact_incomplete_flag"), 3);
  EXPECT_EQ(markerGpuIndex(raised, "telemetry_sane_flag"), 3);
}

TEST(MarkerSentences, SentencesWithTheCardsOwnFigures) {
  const MarkerRule& cap = *findMarkerRule("power_cap_below_verdict_flag");
  const MarkerRule& target = *findMarkerRule("hotspot_window_power_target_miss_flag");
  const MarkerRule& under = *findMarkerRule("window_under_powered_flag");
  const std::string violation =
      "; the driver's violation-time counters put 30% of their span below the requested clocks for lack of work -- "
      "the span includes the ramp and tails -- so for that share the driver counted the card as waiting for work "
      "(the driver's span here is 600 s)";
  const json waiting = {{"violation_low_utilization_frac", 0.3}, {"violation_window_s", 600}};
  auto plus = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  struct Case {
    const char* what;
    const MarkerRule& row;
    json metrics;
    std::string sentence;
  };
  const Case cases[] = {
      {"watts form, enforced limit first", cap,
       {{"power_cap_below_verdict_flag", 1}, {"power_limit_w", 250}, {"power_limit_default_w", 350}},
       "the card was tested under a 250 W power limit against a factory 350 W, so it was never asked for its rated "
       "power"},
      {"no factory limit gives the plain text", cap,
       {{"power_cap_below_verdict_flag", 1}, {"power_limit_w", 250}, {"power_limit_default_w", 0}},
       tr("marker.power_cap_below_verdict")},
      {"hotspot window: power share and heat, then violation", target,
       plus({{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 0.7},
             {"hotspot_window_power_pct_of_limit", 62}},
            waiting),
       std::string("the heat window did not reach its target -- the board's power reading averaged 62% of the "
                   "enforced power limit there; a driver thermal throttle flag was set in 70% of our samples in that "
                   "window, so heat may be what held the card back (check cooling and airflow)") +
           violation},
      {"hotspot window keys not valid: violation only", target, plus({{"edge_window_s", 60}}, waiting),
       "the heat window did not reach its target" + violation},
      {"under-powered window: violation clause only", under,
       plus({{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 0.9}}, waiting),
       "the card's power reading averaged far below its power limit over a heat window" + violation},
      {"under-powered soak: the whole-soak throttle clause between", under,
       plus({{"throttle_thermal_frac", 0.2}, {"power_pct_of_limit_mean", 50}}, waiting),
       "the card's power reading averaged far below its power limit over a heat window -- a driver thermal throttle "
       "flag was set in 20% of our samples, so the driver did not report heat slowing the card in most of them" +
           violation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(markerSentence(c.row, readEntryView(entry(0, c.metrics))), c.sentence) << c.what;
    EXPECT_EQ(markerText(doc({step("burnin", {entry(0, plus(c.metrics, {{c.row.flag, 1}}))})}), c.row.flag),
              c.sentence)
        << c.what;
  }
}

}  // namespace
}  // namespace xk::marker_sentences_test
