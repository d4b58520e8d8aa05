// The result view's picture of a finished run, from fixture run displays.
#include "gui/model/result_summary.h"

#include "core/texts.h"
#include "tests/gui/model_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace xk::gui::result_summary_test {
namespace {

using Metrics = std::map<std::string, double>;

RunDisplay faultyRun() {
  RunDisplay d;
  d.phase = 2;
  d.tldr.word_key = "tldr.word.fault";
  d.tldr.headline_rest = "memory errors under load.";
  d.tldr.lines = {{2, "The video memory returned wrong values."}};
  d.steps = {fixtureStep("sm-check", StageKind::detect, Status::Pass, StepMark::Passed),
             fixtureStep("vram", StageKind::health, Status::Fail, StepMark::Failed,
                  {{"vram_tested_bytes_sum", 22.5 * (1ull << 30)}, {"vram_size_bytes_total", 24.0 * (1ull << 30)}}),
             fixtureStep("burnin", StageKind::stress, Status::Pass, StepMark::Passed,
                  {{"edge_c_mean", 71.4}, {"edge_c_peak", 80}, {"hotspot_c_peak", 81.9}, {"power_w_mean", 402},
                   {"power_w_peak", 451}, {"power_pct_of_limit_mean", 89}, {"power_limit_w", 450},
                   {"throttled_thermal_flag", 1}, {"hotspot_over_throttle_proxy_flag", 1}, {"fan_rpm_peak", 2100},
                   {"fan_pct_peak", 74}})};
  d.run_file = "/store/runs/a.run.cbor";
  d.report_url = "https://r.example/run/abc";
  d.upload_state = 4;
  d.conformance_gpu = 0;
  d.conformance = static_cast<int32_t>(Conformance::contradicts);
  return d;
}

std::vector<std::string> tileLabels(const ResultSummary& s) {
  std::vector<std::string> out;
  for (const MetricTile& t : s.tiles) out.push_back(t.label);
  return out;
}

TEST(ResultSummary, AFaultyRunsHeaderTilesNotesStagesAndCoverage) {
  setenv("TZ", "UTC", 1);
  tzset();
  RunFacts facts;
  facts.profile = Profile::Custom;
  facts.stage_kinds = {0, 1, 2, 3, 4};
  facts.end_time = 1'765'000'000;
  facts.seconds = 125.9;
  facts.has_server = true;
  facts.pdf_path = "/store/runs/a.pdf";
  CardSpec spec;
  spec.board_memory = true;
  const ResultSummary s = buildResultSummary(faultyRun(), facts, spec);
  EXPECT_EQ(s.title, "\xE2\x80\x9C" "Custom\xE2\x80\x9D check");
  EXPECT_EQ(s.date, "2025-12-06 05:46");
  EXPECT_EQ(s.duration.rfind("took ", 0), 0u) << s.duration;
  EXPECT_EQ(s.outcome, "FAULTY");
  EXPECT_EQ(s.colour, OutcomeColour::Red);
  EXPECT_EQ(s.glyph, OutcomeGlyph::Cross);
  EXPECT_EQ(s.headline, "memory errors under load.");
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].number, 2);

  // Hotspot 81.9 below the edge peak 80 + 2: no hotspot tile.
  EXPECT_EQ(tileLabels(s), (std::vector<std::string>{"Chip temperature", "Memory temperature", "Power"}));
  EXPECT_EQ(s.tiles[0].value, "80");
  EXPECT_EQ(s.tiles[0].unit, "\xC2\xB0""C peak");
  EXPECT_EQ(s.tiles[0].sub, "mean 71 \xC2\xB0""C");
  EXPECT_FALSE(s.tiles[1].has_value);
  EXPECT_EQ(s.tiles[2].value, "402");
  EXPECT_EQ(s.tiles[2].unit, "W mean");
  EXPECT_EQ(s.tiles[2].sub, "peak 451 W \xC2\xB7 89 % of the limit (450\xC2\xA0W)");
  ASSERT_EQ(s.notes.size(), 3u);
  EXPECT_EQ(s.notes[0].text, "Thermal throttle: hit \xE2\x80\x94 reached the thermal limit") << "the hit beats the proxy";
  EXPECT_EQ(s.notes[1].text, "Fan peak: 2100 RPM \xC2\xB7 74% of maximum");
  EXPECT_EQ(s.notes[2].text, "SKU conformance: contradicts");
  EXPECT_EQ(s.notes[2].kind, 1);

  ASSERT_EQ(s.stages.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"Detect", ""}, {"Performance", "\xE2\x80\x94"}, {"Stress", ""}, {"Health", "FAIL"}, {"Report", ""}};
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(s.stages[i].label, stages[i].first);
    EXPECT_EQ(s.stages[i].mark, stages[i].second) << s.stages[i].label;
    EXPECT_EQ(s.stages[i].bad, i == 3);
  }
  EXPECT_EQ(s.handoff, HandoffState::Sent);
  EXPECT_EQ(s.report_url, "https://r.example/run/abc");
  EXPECT_EQ(s.pdf_path, "/store/runs/a.pdf");
  EXPECT_EQ(s.memory_coverage, "22.5 / 24.0 GiB tested");

  // Every drawn zone in exactly one set: six with board memory, no codec.
  size_t drawn = 0;
  for (const auto* set : {&s.passed_zones, &s.failed_zones, &s.warned_zones, &s.skipped_zones}) drawn += set->size();
  EXPECT_EQ(drawn, 6u);
  EXPECT_TRUE(s.failed_zones.count(ChipZone::Memory));
  EXPECT_FALSE(s.passed_zones.count(ChipZone::Memory));
  EXPECT_FALSE(s.skipped_zones.count(ChipZone::Codec));
}

TEST(ResultSummary, ASimulatedCardSaysSoInItsHeadline) {
  RunDisplay d = faultyRun();
  EXPECT_EQ(buildResultSummary(d, RunFacts{}, CardSpec{}).headline, "memory errors under load.");
  d.tldr.simulated = true;
  const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
  EXPECT_TRUE(s.simulated);
  EXPECT_EQ(s.headline, "memory errors under load. -- a simulated card: no evidence about any real card");
}

// The cards the record left out are said before any other note, in the caution colour: the verdict
// covers the tested card only.
TEST(ResultSummary, TheCardsTheRunLeftOutComeFirstAmongTheNotes) {
  RunDisplay d = faultyRun();
  const std::string line = "Not tested by this run: 1 AMD card(s) (AMD Radeon RX 7900 XTX). Test them with "
                           "`quenvale --amd collect`.";
  d.cards_not_tested = {line};
  const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
  ASSERT_EQ(s.notes.size(), 4u);
  EXPECT_EQ(s.notes[0].text, line);
  EXPECT_EQ(s.notes[0].kind, 1);
  EXPECT_EQ(buildResultSummary(faultyRun(), RunFacts{}, CardSpec{}).notes.size(), 3u);
}

// The memory sweep's localiser counts the partitions that held bad cells (numbered in the order it
// met them); the summary keeps the count for the chip diagram, and nothing when the sweep did not
// locate its errors.
TEST(ResultSummary, TheMemorySweepsLocatedPartitions) {
  struct Case {
    Metrics metrics;
    int32_t partitions;
    int32_t bad;
  } cases[] = {
      {{{"vram_partitions_n_count", 12}, {"vram_bad_partition_count_0", 3}}, 12, 1},
      {{{"vram_partitions_n_count", 12}, {"vram_bad_partition_count_0", 1}, {"vram_bad_partition_count_1", 4}}, 12, 2},
      {{{"vram_partitions_n_count", 12}, {"vram_bad_partition_count_12", 1}, {"vram_bad_partition_count_x", 1}}, 0, 0},
      {{{"vram_bad_partition_count_5", 3}}, 0, 0},
      {{{"vram_partitions_n_count", 12}}, 0, 0},
  };
  for (const Case& c : cases) {
    RunDisplay d = faultyRun();
    for (const auto& [name, value] : c.metrics) d.steps[1].metrics[name].v = value;
    const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
    EXPECT_EQ(s.memory_partitions, c.partitions);
    EXPECT_EQ(s.memory_bad_partitions, c.bad);
  }
}

// A run without a load shows what its copy step measured, one tile per direction.
TEST(ResultSummary, AMeasurementRunShowsItsCopyRates) {
  RunDisplay d;
  d.phase = 2;
  d.tldr.word_key = "tldr.word.measurement";
  d.steps = {fixtureStep("bandwidth", StageKind::performance, Status::Pass, StepMark::Passed,
                         {{"host_to_device_gbps_median", 25.04}, {"device_to_device_gbps_median", 812.5}})};
  const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
  ASSERT_EQ(s.tiles.size(), 2u);
  EXPECT_EQ(s.tiles[0].label, tr("pdf.speed.pcie"));
  EXPECT_EQ(s.tiles[0].value + " " + s.tiles[0].unit, "25.0 GB/s");
  EXPECT_EQ(s.tiles[1].label, tr("pdf.speed.d2d"));
  EXPECT_EQ(s.tiles[1].value + " " + s.tiles[1].unit, "812.5 GB/s");
  RunDisplay loaded = faultyRun();  // a load's tiles, not the copy rates
  loaded.steps.push_back(d.steps[0]);
  EXPECT_EQ(tileLabels(buildResultSummary(loaded, RunFacts{}, CardSpec{})),
            (std::vector<std::string>{"Chip temperature", "Memory temperature", "Power"}));
}

TEST(ResultSummary, TileAndNoteRules) {
  struct Case {
    std::map<std::string, double> metrics;
    std::vector<std::string> labels;
    std::string power_value, power_unit, power_sub;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {{{"edge_c_peak", 80}, {"hotspot_c_peak", 82}}, {"Chip temperature", "Hotspot", "Memory temperature", "Power"},
       "", "", "", {}},
      {{{"hotspot_c_peak", 60}}, {"Chip temperature", "Hotspot", "Memory temperature", "Power"}, "", "", "", {}},
      {{{"power_w_peak", 451}}, {"Chip temperature", "Hotspot", "Memory temperature", "Power"}, "451", "W peak", "",
       {}},
      {{{"power_w_mean", 300}, {"power_pct_of_limit_mean", 80}, {"power_limit_w", 0}},
       {"Chip temperature", "Hotspot", "Memory temperature", "Power"}, "300", "W mean", "80 % of the limit", {}},
      {{{"hotspot_over_throttle_proxy_flag", 1}, {"fan_pct_peak", 55}},
       {"Chip temperature", "Hotspot", "Memory temperature", "Power"}, "", "", "",
       {"Thermal throttle: \xE2\x89\xA5 108 \xC2\xB0""C (proxy)", "Fan peak: 55% of maximum"}},
  };
  for (const Case& c : cases) {
    RunDisplay d;
    d.steps = {fixtureStep("burnin", StageKind::stress, Status::Pass, StepMark::Passed, c.metrics)};
    const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
    EXPECT_EQ(tileLabels(s), c.labels);
    ASSERT_FALSE(s.tiles.empty());
    EXPECT_EQ(s.tiles.back().value, c.power_value);
    EXPECT_EQ(s.tiles.back().unit, c.power_unit);
    EXPECT_EQ(s.tiles.back().sub, c.power_sub);
    std::vector<std::string> notes;
    for (const ResultNote& n : s.notes) notes.push_back(n.text);
    EXPECT_EQ(notes, c.notes);
  }
  RunDisplay bare;
  bare.steps = {fixtureStep("burnin", StageKind::stress, Status::Pass, StepMark::Passed)};
  const ResultSummary none = buildResultSummary(bare, RunFacts{}, CardSpec{});
  EXPECT_TRUE(none.tiles.empty()) << "a burnin record without metrics gives no tiles";
  EXPECT_EQ(none.outcome, "No conclusion recorded.");
  EXPECT_EQ(none.glyph, OutcomeGlyph::None);
  EXPECT_EQ(none.handoff, HandoffState::NotWritten);
}

TEST(ResultSummary, HandOffConformanceAndStages) {
  struct Case {
    int32_t keep_local;
    bool stopped, has_server;
    int32_t upload_state;
    HandoffState expected;
  };
  const Case cases[] = {
      {2, true, true, 4, HandoffState::KeptByFlag},    {1, false, true, 4, HandoffState::KeptBySetting},
      {0, true, true, 0, HandoffState::Stopped},       {0, true, false, 0, HandoffState::NoServer},
      {0, false, true, 1, HandoffState::NotQueued},    {0, false, true, 2, HandoffState::Queued},
      {0, false, true, 3, HandoffState::Refused},      {0, false, true, 9, HandoffState::NoServer},
  };
  for (const Case& c : cases) {
    RunDisplay d;
    d.run_file = "/r.run.cbor";
    d.upload_state = c.upload_state;
    RunFacts f;
    f.keep_local = c.keep_local;
    f.stopped = c.stopped;
    f.has_server = c.has_server;
    EXPECT_EQ(buildResultSummary(d, f, CardSpec{}).handoff, c.expected) << c.keep_local << c.stopped << c.upload_state;
  }
  struct Note {
    Conformance conformance;
    bool capped;
    std::string text;
    int32_t kind;
  };
  const Note notes[] = {
      {Conformance::not_checked, false,
       "SKU conformance: not checked -- this card has no exact match in the reference table", 0},
      {Conformance::nothing_compared, false, "SKU conformance: not checked: nothing to compare", 0},
      {Conformance::contradicts, true, "SKU conformance: differs", 0},
  };
  for (const Note& n : notes) {
    RunDisplay d;
    d.conformance_gpu = 0;
    d.conformance = static_cast<int32_t>(n.conformance);
    d.verdict_capped = n.capped;
    const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0].text, n.text);
    EXPECT_EQ(s.notes[0].kind, n.kind);
  }
  // Only Detect and Report without a plan; a stage of a record shows; five zones drawn.
  RunDisplay d;
  d.tldr.word_key = "tldr.word.incomplete";
  d.steps = {fixtureStep("vram", StageKind::health, Status::Warning, StepMark::Warning),
             fixtureStep("vram", StageKind::health, Status::Pass, StepMark::Passed,
                  {{"vram_tested_bytes_sum", 1.0 * (1ull << 30)}, {"vram_size_bytes_total", 2.0 * (1ull << 30)}})};
  d.steps[0].voided = true;
  const ResultSummary s = buildResultSummary(d, RunFacts{}, CardSpec{});
  ASSERT_EQ(s.stages.size(), 3u);
  EXPECT_EQ(s.stages[1].label, "Health");
  EXPECT_EQ(s.stages[1].mark, "WARN");
  EXPECT_FALSE(s.stages[1].bad);
  EXPECT_EQ(s.glyph, OutcomeGlyph::HalfDisc);
  EXPECT_EQ(s.colour, OutcomeColour::BlueGrey);
  EXPECT_EQ(s.memory_coverage, "1.0 / 2.0 GiB tested") << "the first record that is not voided";
  size_t drawn = 0;
  for (const auto* set : {&s.passed_zones, &s.failed_zones, &s.warned_zones, &s.skipped_zones}) drawn += set->size();
  EXPECT_EQ(drawn, 5u);
  EXPECT_FALSE(s.skipped_zones.count(ChipZone::Graphics));
}

}  // namespace
}  // namespace xk::gui::result_summary_test
