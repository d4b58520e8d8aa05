#include "gui/model/run_results.h"

#include "hal/inventory/inventory.h"
#include "hal/inventory/inventory_probe.h"
#include "hal/telemetry/mock_telemetry.h"
#include "core/bounded_json.h"
#include "hal/inventory/accel_discovery.h"
#include "records/cbor_document.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui::run_results_test {
namespace {

using nlohmann::json;

StepRecord step(const std::string& name, Status status) {
  StepRecord r;
  r.name = name;
  r.status = status;
  return r;
}

// A card whose only fault is a memory fault, with a row void for gemm by a driver reset.
const json& memoryFaultCard() {
  static const json card = json::parse(R"({
    "gpu_index": 0,
    "findings": [{"effect": "fault", "code": "vram"}],
    "voids": [{"scope": "row", "code": "driver_reset", "module": "gemm"},
              {"scope": "row", "code": "timeout", "module": "sm-check"},
              {"code": "driver_reset", "module": "sparse"}]
  })");
  return card;
}

TEST(RunResults, CardAssessmentPicksByGpuIndex) {
  const json document = json::parse(R"({"assessment": {"cards": [
      {"name": "no index"}, 7, {"gpu_index": 1, "name": "one"}, {"gpu_index": -1, "name": "none"}]}})");
  EXPECT_EQ(cardAssessment(document, 1)["name"], "one");
  EXPECT_EQ(cardAssessment(document, -1)["name"], "none");
  EXPECT_TRUE(cardAssessment(document, -2)["name"] == "no index");  // an element without one reads -2
  EXPECT_TRUE(cardAssessment(document, 3).is_null());
  EXPECT_TRUE(cardAssessment(json::parse(R"({"assessment": {"cards": {}}})"), 0).is_null());
  EXPECT_TRUE(cardAssessment(json::array(), 0).is_null());
}

TEST(RunResults, FaultsAndVoidsMarkTheSteps) {
  std::vector<StepRecord> records = {step("vram", Status::Fail), step("gemm", Status::Fail),
                                     step("sm-check", Status::Pass), step("sparse", Status::Pass)};
  markStepRecords(records, memoryFaultCard());
  EXPECT_FALSE(records[0].fail_not_card);  // the card's own fault
  EXPECT_TRUE(records[1].fail_not_card);
  EXPECT_TRUE(records[1].voided_by_reset);
  EXPECT_FALSE(records[1].voided);
  EXPECT_TRUE(records[2].voided);
  EXPECT_FALSE(records[3].voided);  // no row scope: no void
  EXPECT_FALSE(records[3].voided_by_reset);

  std::vector<StepRecord> untouched = {step("gemm", Status::Fail)};
  markStepRecords(untouched, json("not a card"));
  EXPECT_FALSE(untouched[0].fail_not_card);
}

TEST(RunResults, ZoneCoverageSortsStepsIntoPassedFailedAndWarned) {
  std::vector<StepRecord> records = {step("vram", Status::Fail),      step("gemm", Status::Fail),
                                     step("sm-check", Status::Pass),  step("bandwidth", Status::Pass),
                                     step("pulse", Status::Warning),  step("burnin", Status::Pass),
                                     step("raytrace", Status::Inconclusive)};
  markStepRecords(records, memoryFaultCard());
  records.push_back(step("sparse", Status::Pass));
  records.back().voided_by_reset = true;  // a reset-voided pass never counts as passed
  const auto coverage = zoneCoverage(records);
  EXPECT_EQ(coverage.at(ChipZone::Memory).failed, std::vector<std::string>{"vram"});
  EXPECT_TRUE(coverage.at(ChipZone::Memory).passed.empty());  // bandwidth never counts as ran
  EXPECT_EQ(coverage.at(ChipZone::Compute).warned, std::vector<std::string>{"gemm"});
  EXPECT_TRUE(coverage.at(ChipZone::Compute).passed.empty());  // sm-check voided; burnin without hot verify
  EXPECT_EQ(coverage.at(ChipZone::Power).warned, std::vector<std::string>{"pulse"});
  EXPECT_TRUE(coverage.count(ChipZone::Link));  // bandwidth opened the entry

  records[5].metrics["compute_unit_total_count"] = Measurement{};
  records[5].metrics["compute_unit_total_count"].v = 128;
  EXPECT_EQ(zoneCoverage(records).at(ChipZone::Compute).passed, std::vector<std::string>{"burnin"});

  const FlaggedZones flagged = flaggedZones(records);
  EXPECT_EQ(flagged.failed, std::set<ChipZone>{ChipZone::Memory});
  EXPECT_EQ(flagged.warned, (std::set<ChipZone>{ChipZone::Compute, ChipZone::Power}));
  EXPECT_EQ(passedZones(records), std::set<ChipZone>{ChipZone::Compute});
}

TEST(RunResults, PulseAndBurninHaveFixedZones) {
  EXPECT_EQ(stepZones("pulse"), std::set<ChipZone>{ChipZone::Power});
  EXPECT_EQ(stepZones("burnin"), std::set<ChipZone>{ChipZone::Compute});
  EXPECT_EQ(stepZones("vram"), std::set<ChipZone>{ChipZone::Memory});
}

TEST(RunResults, TheSummaryOfACardReadsItsWordHeadAndLinesBelow) {
  const auto clause = [](int line, const char* key) { return json{{"line", line}, {"key", key}}; };
  const json card = {{"gpu_index", 0},
                     {"tldr",
                      {clause(0, "tldr.box.no_load"), clause(1, "tldr.word.fault"), clause(1, "tldr.head.fault.vram"),
                       clause(3, "tldr.act.repeat"), clause(2, "tldr.ev.vram.any")}}};
  const TldrSummary summary = readTldrSummary(card);
  EXPECT_EQ(summary.word_key, "tldr.word.fault");
  EXPECT_EQ(summary.headline, "FAULTY: video memory returns wrong data.");
  EXPECT_EQ(summary.headline_rest, "video memory returns wrong data.");
  ASSERT_EQ(summary.lines.size(), 2u);  // line 0 is dropped, lines in ascending order
  EXPECT_EQ(summary.lines[0].number, 2);
  EXPECT_EQ(summary.lines[0].text, "The video memory check found errors.");
  EXPECT_EQ(summary.lines[1].number, 3);
  EXPECT_EQ(summary.lines[1].text, "Next: repeat the check.");
  EXPECT_FALSE(summary.simulated);
  json simulated = card;
  simulated["simulated"] = true;
  EXPECT_TRUE(readTldrSummary(simulated).simulated);

  // A word alone: the head is the word's line and nothing is left of it.
  const TldrSummary word = readTldrSummary({{"tldr", {clause(1, "tldr.word.no_faults_found")}}});
  EXPECT_EQ(word.headline, "NO FAULTS FOUND");
  EXPECT_EQ(word.headline_rest, "");
  // No outcome word (a card written before summaries), no array, no object: all fields empty.
  for (const json& none : {json{{"tldr", {clause(1, "tldr.head.fault.vram")}}}, json{{"tldr", "x"}}, json::array(), json()}) {
    const TldrSummary empty = readTldrSummary(none);
    EXPECT_TRUE(empty.word_key.empty() && empty.headline.empty() && empty.headline_rest.empty() && empty.lines.empty())
        << none.dump();
  }
}

TEST(RunResults, EveryCardHasItsConformanceBeforeAnyCheck) {
  TelemetryDevices devices = createMockTelemetry(2, Vendor::NVIDIA);
  HostInfo host;
  host.vendor = Vendor::NVIDIA;
  host.mock_host = true;
  const auto map = cardConformanceMap(probeInventory(devices, host), ToolIdentity{"1.0", "abc", "2026-01-01T00:00Z"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.count(0));
  EXPECT_TRUE(map.count(1));
}

// A record that collect wrote on one simulated card (the quick custom recipe, with no soak), read
// back as the GUI reads it; the card's entry then carries fixture findings and voids.
TEST(RunResults, ARecordWrittenByCollectIsReadBackForItsCard) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", R"({"sparsity_iters": 1, "compute": false, "vram": false, "pulse_seconds": 0,
                                                      "graphics_verify_frames_count": 2, "graphics_verify_dimension_count": 80,
                                                      "soak_s_sum": 0})");
  const test::ProgramRun r = test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom"},
                                              {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", dir.path() + "/store"}},
                                              dir.path());
  const std::string run = test::runFileIn(dir.path());
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json document = parseJsonBounded(loadRunJson(run));
  json card = cardAssessment(document, 0);
  ASSERT_TRUE(card.is_object()) << document["assessment"].dump();
  EXPECT_EQ(card["gpu_index"], 0);
  EXPECT_TRUE(cardAssessment(document, 1).is_null());

  std::vector<StepRecord> records;
  for (const json& module : document["modules"]) records.push_back(step(module["module"].get<std::string>(), Status::Pass));
  ASSERT_GE(records.size(), 2u);
  records[0].status = Status::Fail;  // bandwidth, failed for a reason outside the card
  card["findings"] = json::parse(R"([{"effect": "fault", "code": "vram"}])");
  card["voids"] = json::parse(R"([{"scope": "row", "code": "driver_reset", "module": "sparse"}])");
  markStepRecords(records, card);
  EXPECT_TRUE(records[0].fail_not_card);
  for (const StepRecord& record : records) EXPECT_EQ(record.voided_by_reset, record.name == "sparse") << record.name;

  setenv("XK_SIM_GPUS", "nvidia:2", 1);
  Result<NvidiaDiscovery> discovery = enumerateCuda();
  ASSERT_TRUE(discovery.ok());
  EXPECT_EQ(cardConformanceMap(discovery->inventory, ToolIdentity{"0.9", "abc", "2026-01-01T00:00Z"}).size(), 2u);
}

}  // namespace
}  // namespace xk::gui::run_results_test
