#include "cli/consistency_command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cli/module_command.h"
#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "hal/inventory/accel_discovery.h"
#include "modules/transfer/bandwidth_module.h"
#include "modules/transfer/copy_check.h"
#include "tests/support/report_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::consistency_command_test {
namespace {

using test::cardResult;

// Four equal cards whose host link and memory are slow enough that every copy's modelled time is
// longer than the host's own copy of the same bytes, at this clock scale; `card2_faults` go to the
// third card.
std::string slowMachine(double host_gbps, double clock_scale, const std::string& card2_faults = "") {
  std::string cards;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) cards += ", ";
    cards += R"({"vendor": "nvidia", "host_gbps": )" + std::to_string(host_gbps) +
             R"(, "memory_gbps": )" + std::to_string(2 * host_gbps) +
             R"(, "telemetry": {"pcie_gen": 4, "pcie_width": 16})" +
             (i == 2 && !card2_faults.empty() ? R"(, "faults": )" + card2_faults : std::string()) + "}";
  }
  return R"({"clock_scale": )" + std::to_string(clock_scale) + R"(, "cards": [)" + cards + "]}";
}

TEST(Consistency, EqualCardsGiveEqualMediansToTheLastBitRunAfterRun) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", dir.write("machine.json", slowMachine(0.5, 4)).c_str(), 1);
  Result<NvidiaDiscovery> discovery = enumerateCuda();
  ASSERT_TRUE(discovery.ok());
  TestConfig config;
  config.buffer_bytes = 4 << 20;
  // A window's copy count is planned from a copy the host times, and a count cut by a host stall
  // changes a median's last bits: six copies a window fit the 1.2 s plan unless that copy reads
  // 200 ms of the card's time, over twenty times what it models.
  config.warmup_iters = 2;
  config.inner_iters = 4;
  std::vector<double> seen[3];
  for (int run = 0; run < 2; ++run) {
    cuda::BandwidthModule module;
    const ModuleResult r = runModuleOnGpus(module, config, discovery->inventory);
    ASSERT_EQ(r.per_gpu.size(), 4u);
    for (const OutlierGroup& g : consistencyGroups(r)) {
      EXPECT_EQ(g.robust_sigma, 0) << g.metric;
      EXPECT_EQ(g.outliers, 0) << g.metric;
    }
    for (const GpuModuleResult& g : r.per_gpu)
      for (int m = 0; m < 3; ++m) seen[m].push_back(metricValueOrZero(g, kConsistencyMetrics[m]));
  }
  unsetenv("XK_SIM_GPUS");
  for (int m = 0; m < 3; ++m) {
    ASSERT_EQ(seen[m].size(), 8u);
    EXPECT_GT(seen[m][0], 0);
    for (double v : seen[m]) EXPECT_EQ(v, seen[m][0]) << kConsistencyMetrics[m];
  }
}

TEST(ConsistencyProgram, FourEqualCardsAgree) {
  test::TempDir dir;
  const test::ProgramRun r = test::runProgram(
      {"consistency"}, {{"XK_SIM_GPUS", dir.write("machine.json", slowMachine(0.2, 13))}, {"XK_DATA_DIR", dir.path()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n== consistency (cross-GPU bandwidth outliers)\n   flags a GPU that deviates from the rest of "
                       "the fleet\n4 accelerator(s)\n\nmetric host_to_device_gbps_median:\n  median 0.2  robust_sigma "
                       "0.00  outliers 0\n  GPU 0  0.2  (+0.0% vs median, 0.0 sigma)\n"),
            std::string::npos)
      << r.out;
  size_t groups = 0;
  for (size_t at = r.out.find("  outliers 0\n"); at != std::string::npos; at = r.out.find("  outliers 0\n", at + 1))
    ++groups;
  EXPECT_EQ(groups, 3u);
  EXPECT_NE(r.out.find("\nSummary: no disagreement between the cards found on bandwidth -- this is not a card verdict\n"),
            std::string::npos);
}

// Whether the program comes to catch SIGINT (its handler installed) while it runs.
bool catchesSigint(const test::StartedProgram& program) {
  return program.waitUntil([&] {
    std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1) return true;
    }
    return false;
  });
}

// The first interrupt, once the bandwidth step is under way, lets the step finish: its report, then
// the run as stopped by the operator (exit 3), with the step's four cards in the partial record.
TEST(ConsistencyProgram, TheFirstInterruptFinishesTheStepAndRecordsAnOperatorStop) {
  test::TempDir dir;
  const std::string record = dir.path() + "/c.run.cbor";
  test::StartedProgram scan({"--no-upload", "--json", record, "consistency"},
                            {{"XK_SIM_GPUS", dir.write("machine.json", slowMachine(0.2, 13))},
                             {"XK_DATA_DIR", dir.path()}, {"XK_VENDOR", std::nullopt}});
  ASSERT_TRUE(catchesSigint(scan)) << scan.out();
  ::kill(scan.pid(), SIGINT);
  const test::ProgramRun r = scan.finish();
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("stopping -- finishing the step in flight"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nSummary: no disagreement between the cards found on bandwidth"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped by hand"), std::string::npos) << r.out;
  const nlohmann::json doc = parseJsonBounded(loadRunJson(record));
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  ASSERT_EQ(doc["modules"].size(), 1u);
  EXPECT_EQ(doc["modules"][0]["module"], "bandwidth");
  EXPECT_EQ(doc["modules"][0]["per_gpu"].size(), 4u);
}

TEST(ConsistencyProgram, ACardWhoseCopiesComeBackWrongFailsTheScan) {
  test::TempDir dir;
  // A bit of the third card's first allocation (the copy source) that reads against the pattern.
  const int bit = 5;
  const int value = ((copyPatternWord(0) >> bit) & 1) ? 0 : 1;
  const std::string fault = R"([{"kind": "stuck_bit", "address": 0, "bit": )" + std::to_string(bit) +
                            R"(, "value": )" + std::to_string(value) + "}]";
  const test::ProgramRun r = test::runProgram(
      {"consistency"},
      {{"XK_SIM_GPUS", dir.write("machine.json", slowMachine(0.2, 13, fault))}, {"XK_DATA_DIR", dir.path()}});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\nSummary: a bandwidth step failed, verdict Fail\n  GPU 2: "), std::string::npos) << r.out;
}

// Fewer than three cards the runtime can open cannot be compared: the command refuses before it
// loads any card (no report, no record), one card hidden from the runtime included.
TEST(ConsistencyProgram, FewerThanThreeUsableCardsAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* machine;
    std::optional<std::string> visible;
    const char* line;
  } cases[] = {
      {"nvidia:2", std::nullopt, "consistency: 2 of 2 GPU(s) can be used here, and a cross-GPU comparison needs at least 3 -- nothing was run\n"},
      {"nvidia:1", std::nullopt, "consistency: 1 of 1 GPU(s) can be used here, and a cross-GPU comparison needs at least 3 -- nothing was run\n"},
      {"nvidia:3", std::string("0,2"), "consistency: 2 of 3 GPU(s) can be used here, and a cross-GPU comparison needs at least 3 -- nothing was run\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string record = dir.path() + "/c.run.cbor";
    const test::ProgramRun r = test::runProgram(
        {"--no-upload", "--json", record, "consistency"},
        {{"XK_SIM_GPUS", c.machine}, {"XK_DATA_DIR", dir.path()}, {"CUDA_VISIBLE_DEVICES", c.visible}});
    EXPECT_EQ(r.exit_code, 3) << c.machine << r.out << r.err;
    EXPECT_EQ(r.err, c.line) << c.machine;
    EXPECT_EQ(r.out.find("== consistency"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(record)) << c.machine;
  }
}

TEST(ConsistencyProgram, TheVendorFilterCanLeaveNoCard) {
  const test::ProgramRun r = test::runProgram({"consistency"}, {{"XK_SIM_GPUS", "nvidia:4"}, {"XK_VENDOR", "amd"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Summary: no accelerators found, verdict Inconclusive\n");
}

const test::MetricValues kRates = {{"host_to_device_gbps_median", 25},
                                   {"device_to_host_gbps_median", 25},
                                   {"device_to_device_gbps_median", 500}};

ModuleResult bandwidthOf(std::vector<GpuModuleResult> cards) { return test::stepResult("bandwidth", std::move(cards)); }

TEST(ConsistencyVerdict, SummariesOfTheScan) {
  test::MetricValues half = kRates;
  half["host_to_device_gbps_median"] = 12.5;
  GpuModuleResult miscompare = cardResult(3, kRates, "copy round trip: 1 of 64 words wrong", std::nullopt, Status::Fail);
  GpuModuleResult crashed = cardResult(3, {}, "", "the worker crashed", Status::Fail);
  crashed.failure->kind = FailureKind::crashed;
  GpuModuleResult dropped = cardResult(3, {}, "", "cudaMemcpyAsync: the copy never ran", Status::Inconclusive);
  GpuModuleResult no_d2d = cardResult(3, kRates);
  no_d2d.metrics.erase("device_to_device_gbps_median");
  struct Case {
    const char* what;
    ModuleResult result;
    Status status;
    std::string summary;
  } cases[] = {
      {"two cards", bandwidthOf({cardResult(0, kRates), cardResult(1, kRates)}), Status::Inconclusive,
       "Summary: only 2 GPU(s) - cross-GPU comparison needs >= 3, Inconclusive\n"},
      {"four equal", bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), cardResult(3, kRates)}),
       Status::Pass, "Summary: no disagreement between the cards found on bandwidth -- this is not a card verdict\n"},
      {"one at half the rate",
       bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), cardResult(3, half)}),
       Status::Warning,
       "Summary: 1 outlier metric(s) flagged -- the cards disagree on bandwidth; this is not a card verdict\n"},
      {"a miscompare beats the outliers",
       bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, half), miscompare}), Status::Fail,
       "Summary: a bandwidth step failed, verdict Fail\n  GPU 3: copy round trip: 1 of 64 words wrong\n"},
      {"a crashed card",
       bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), crashed}), Status::Inconclusive,
       "Summary: 1 of 4 GPU(s) could not be compared, verdict Inconclusive\n  GPU 3: the worker crashed\n"},
      {"dropped copies among an outlier",
       bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), cardResult(4, half), dropped}),
       Status::Inconclusive,
       "Summary: 1 of 5 GPU(s) could not be compared (1 outlier metric(s) flagged among the rest), verdict "
       "Inconclusive\n  GPU 3: cudaMemcpyAsync: the copy never ran\n"},
      {"a missing reading",
       bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), no_d2d}), Status::Inconclusive,
       "Summary: 1 of 4 GPU(s) could not be compared, verdict Inconclusive\n  GPU 3: no device_to_device_gbps_median "
       "reading\n"},
  };
  for (const Case& c : cases) {
    const std::vector<OutlierGroup> groups = consistencyGroups(c.result);
    const ConsistencyVerdict v = consistencyVerdict(c.result, groups);
    EXPECT_EQ(v.status, c.status) << c.what;
    const std::string text = formatConsistencyReport(c.result, groups, v);
    EXPECT_EQ(text.substr(text.find("Summary: ")), c.summary) << c.what;
  }
}

TEST(ConsistencyVerdict, TheGroupLines) {
  test::MetricValues half = kRates;
  half["host_to_device_gbps_median"] = 12.5;
  const ModuleResult r =
      bandwidthOf({cardResult(0, kRates), cardResult(1, kRates), cardResult(2, kRates), cardResult(3, half)});
  const auto groups = consistencyGroups(r);
  const std::string text = formatConsistencyReport(r, groups, consistencyVerdict(r, groups));
  EXPECT_EQ(text.substr(0, text.find("metric device_to_host")),
            "metric host_to_device_gbps_median:\n"
            "  median 25.0  robust_sigma 0.00  outliers 1\n"
            "  GPU 0  25.0  (+0.0% vs median, 0.0 sigma)\n"
            "  GPU 1  25.0  (+0.0% vs median, 0.0 sigma)\n"
            "  GPU 2  25.0  (+0.0% vs median, 0.0 sigma)\n"
            "  GPU 3  12.5  (-50.0% vs median, 0.5 sigma)  <-- OUTLIER\n\n");
  const ModuleResult two = bandwidthOf({cardResult(0, kRates), cardResult(1, kRates)});
  const auto two_groups = consistencyGroups(two);
  EXPECT_EQ(formatConsistencyReport(two, two_groups, consistencyVerdict(two, two_groups))
                .rfind("metric host_to_device_gbps_median:\n  not comparable (need >= 3 GPUs to detect outliers)\n\n"
                       "metric device_to_host_gbps_median:\n",
                       0),
            0u);
}

}  // namespace
}  // namespace xk::consistency_command_test
