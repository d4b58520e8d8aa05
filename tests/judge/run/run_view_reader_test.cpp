#include "judge/run/run_view.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "hal/telemetry/reading_state.h"
#include "hal/inventory/accel_discovery.h"
#include "records/merge_parts.h"
#include "records/run_document.h"
#include "tests/support/two_card_store.h"

namespace xk::run_view_reader_test {
namespace {

using nlohmann::json;

// Documents written by the run writers keep their local store in a scratch folder.
class RunViewReader : public test::TwoCardStoreTest {
 protected:
  void SetUp() override {
    TwoCardStoreTest::SetUp();
    if (HasFatalFailure()) return;
    m_inventory.host.container.state = ReadingState::collected;
    m_inventory.host.container.kind = "docker";
  }
};

RunInfo runInfo() {
  RunInfo info;
  info.command = "collect";
  info.profile = "stress";
  info.verdict = Status::Fail;
  info.soak_profile_s = 600;
  info.soak_override_s = 30;
  info.driver_reset_detected = true;
  return info;
}

// gemm on two cards (card 1 failed on a launch), then a burn-in on card 0.
std::vector<ModuleResult> results() {
  GpuModuleResult a;
  a.gpu_index = 0;
  a.status = Status::Pass;
  a.metrics["gemm_exact_mismatches_count"] = Measurement(3);
  a.metrics["power_w_mean"] = Measurement(312.5);
  a.metrics["gemm_fp32_abs_err_peak"] = Measurement(std::numeric_limits<double>::quiet_NaN());
  a.fault_units = {FaultUnit{3, 2}};
  GpuModuleResult b;
  b.gpu_index = 1;
  b.status = Status::Fail;
  b.failure = Error{FailureKind::cuda_error, "cudaLaunchKernel failed"};
  GpuModuleResult c;
  c.gpu_index = 0;
  c.status = Status::Warning;
  c.metrics["heater_aborted_flag"] = Measurement(1);
  return {ModuleResult{"gemm", "stress", Status::Fail, 4.0, {a, b}},
          ModuleResult{"burnin", "health", Status::Warning, 9.0, {c}}};
}

// Every field the reader fills, checked against what the writers were given, so that a key the
// writers stop writing (or write under another name) fails here.
TEST_F(RunViewReader, ReadsBackEveryKeyTheWritersWrite) {
  m_inventory.gpus[0].power_limit_w = 450.0;  // an idle record with the power limit
  m_inventory.gpus[1].power_limit_w.reset();
  m_inventory.gpus[1].temp_c = 41.0;          // and one without it
  const json document = buildRunDocumentJson(runInfo(), m_inventory, results());
  const RunView view = readRunView(document);
  ASSERT_TRUE(view.is_object);
  EXPECT_EQ(view.source, &document);

  EXPECT_EQ(view.run.verdict, "Fail");
  EXPECT_EQ(view.run.profile, "stress");
  EXPECT_EQ(view.run.command, "collect");
  EXPECT_TRUE(view.run.driver_reset_detected);
  EXPECT_TRUE(view.run.has_soak_override);
  EXPECT_EQ(view.run.soak_override_s, 30.0);
  EXPECT_EQ(view.run.soak_profile_s, 600.0);
  EXPECT_FALSE(view.run.partial.present);

  EXPECT_EQ(view.host.vendor, "NVIDIA");
  EXPECT_EQ(view.host.os, "linux");
  EXPECT_EQ(view.host.container_kind, "docker");
  EXPECT_FALSE(view.host.dirty_reboots_during_run);  // the event log is read on Windows only

  ASSERT_EQ(view.cards.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(view.cards[j].is_object);
    EXPECT_EQ(view.cards[j].index, m_inventory.gpus[j].ctx.index);
    EXPECT_EQ(view.cards[j].vendor, "NVIDIA");
    EXPECT_EQ(view.cards[j].model, m_inventory.gpus[j].ctx.props.model);
    EXPECT_FALSE(m_inventory.gpus[j].ctx.props.arch.empty());
    EXPECT_EQ(view.cards[j].arch, m_inventory.gpus[j].ctx.props.arch);
    EXPECT_FALSE(m_inventory.gpus[j].ctx.props.pci_bus_id.empty());
    EXPECT_EQ(view.cards[j].pci_bus_id, m_inventory.gpus[j].ctx.props.pci_bus_id);
    EXPECT_EQ(view.cards[j].vram_bytes, static_cast<double>(m_inventory.gpus[j].ctx.memory.total_bytes));
    EXPECT_EQ(view.cards[j].source, &document["gpus"][j]);
  }

  EXPECT_TRUE(view.cards[0].has_idle);
  EXPECT_TRUE(view.cards[0].idle_power_limit);
  EXPECT_TRUE(view.cards[1].has_idle);
  EXPECT_FALSE(view.cards[1].idle_power_limit);

  ASSERT_EQ(view.steps.size(), 2u);
  const StepView& gemm = view.steps[0];
  EXPECT_TRUE(gemm.is_object);
  EXPECT_TRUE(gemm.has_module);
  EXPECT_TRUE(gemm.has_stage);
  EXPECT_EQ(gemm.module, "gemm");
  EXPECT_EQ(gemm.id, StepId::gemm);
  EXPECT_EQ(gemm.stage, "stress");
  EXPECT_TRUE(gemm.has_entries);
  ASSERT_EQ(gemm.entries.size(), 2u);
  const EntryView& pass = gemm.entries[0];
  EXPECT_TRUE(pass.is_object);
  EXPECT_EQ(pass.gpu_index, 0);
  EXPECT_EQ(pass.status, Status::Pass);
  EXPECT_FALSE(pass.failure);
  EXPECT_TRUE(pass.has_fault_units);
  EXPECT_EQ(pass.metrics.number(metric::gemm_exact_mismatches_count), 3.0);
  ASSERT_NE(pass.metrics.find(metric::power_w_mean), nullptr);
  EXPECT_TRUE(pass.metrics.find(metric::power_w_mean)->numeric);
  EXPECT_EQ(pass.metrics.find(metric::power_w_mean)->raw, 312.5);
  // A metric that is not finite is left out of "metrics" and named in the evidence.
  EXPECT_FALSE(pass.metrics.has("gemm_fp32_abs_err_peak"));
  EXPECT_EQ(pass.unmeasured, std::vector<std::string>{"gemm_fp32_abs_err_peak"});
  const EntryView& failed = gemm.entries[1];
  EXPECT_EQ(failed.gpu_index, 1);
  EXPECT_EQ(failed.status, Status::Fail);
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(failed.failure->kind_word, "cuda_error");
  EXPECT_EQ(failed.failure->context, "cudaLaunchKernel failed");
  EXPECT_EQ(failed.source, &document["modules"][0]["per_gpu"][1]);
  EXPECT_FALSE(failed.has_fault_units);
  EXPECT_TRUE(failed.unmeasured.empty());

  const StepView& burnin = view.steps[1];
  EXPECT_EQ(burnin.id, StepId::burnin);
  EXPECT_EQ(burnin.stage, "health");
  ASSERT_EQ(burnin.entries.size(), 1u);
  EXPECT_EQ(burnin.entries[0].status, Status::Warning);
  EXPECT_EQ(burnin.entries[0].metrics.number(metric::heater_aborted_flag), 1.0);
}

// The health blocks of the cards, as the inventory filled them.
TEST_F(RunViewReader, ReadsBackTheHealthBlocksOfEveryCard) {
  GpuInfo& list = m_inventory.gpus[0];
  list.health.retired_pages = RetiredPagesReading{};
  list.health.retired_pages->retirement_counts = true;
  list.health.retired_pages->single_bit = 6;
  list.health.retired_pages->double_bit = 1;
  list.health.retired_pages->double_bit_state = ReadingState::collected;
  list.health.retired_pages->state = ReadingState::collected;
  list.health.ecc_mode = EccMode{true, true, false, ReadingState::collected};
  EccCounters before;
  before.volatile_uncorrected = 2;
  before.volatile_uncorrected_state = ReadingState::collected;
  before.aggregate_uncorrected = 9;
  before.aggregate_corrected = 4;
  before.aggregate_state = ReadingState::collected;
  before.state = ReadingState::collected;
  EccCounters after = before;
  after.volatile_uncorrected = 5;
  after.volatile_corrected = 3;
  list.health.ecc = before;
  list.health.ecc_after = after;
  list.health.pcie = PcieLinkReading{};
  list.health.pcie->counters[9] = 2;  // non_fatal
  list.health.pcie->counters[10] = 1;  // fatal
  list.health.pcie->counter_mask = (1u << 9) | (1u << 10);
  list.health.pcie->max_width = 16;
  list.health.pcie->max_gen = 4;
  list.health.nvlink = NvLinkReading{};
  list.health.nvlink->link_count = 4;
  list.health.nvlink->recovery_total = 5;
  list.health.nvlink->recovery_links = 3;
  list.health.nvlink->recovery_state = ReadingState::collected;
  NvLinkEntry link;
  link.link = 2;
  link.recovery = 5;
  link.recovery_state = ReadingState::collected;
  list.health.nvlink->links = {link};

  GpuInfo& table = m_inventory.gpus[1];
  table.health.retired_pages = RetiredPagesReading{};
  table.health.retired_pages->reserved = 4;
  table.health.retired_pages->pending_pages = 1;
  table.health.retired_pages->unreservable = 2;
  table.health.retired_pages->state = ReadingState::collected;
  table.health.remap = RowRemapReading{};
  table.health.remap->uncorrectable_rows = 3;
  table.health.remap->histogram = {0, 0, 0, 1, 7};
  table.health.remap->histogram_state = ReadingState::collected;
  table.health.sram_ecc = SramEccReading{0, 11, true, ReadingState::collected};
  table.health.recovery_action = 2;
  table.health.repair_pending = RepairStatus{true, false, ReadingState::collected};
  table.rma_status = RmaStatus::rma_eligible;
  table.rma_findings = {{"row_remap_failure", "a row could not be remapped", RmaStatus::rma_eligible}};
  table.capabilities.push_back({"xid_log", ReadingState::permission_denied});
  m_inventory.host.kernel_log.state = ReadingState::permission_denied;
  RunInfo info = runInfo();
  info.labels.fault_labels = {"vram_channel", "gpu_core"};

  const json document = buildRunDocumentJson(info, m_inventory, results());
  const RunView view = readRunView(document);
  EXPECT_EQ(view.schema_version, kRunDocumentSchema);
  EXPECT_EQ(view.host.kernel_log_status, "permission_denied");
  EXPECT_EQ(view.run.fault_labels, (std::vector<std::string>{"vram_channel", "gpu_core"}));
  EXPECT_EQ(readFaultLabels(document), view.run.fault_labels);
  ASSERT_EQ(view.cards.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    const GpuInfo& gpu = m_inventory.gpus[j];
    const CardView& card = view.cards[j];
    EXPECT_EQ(card.stored_index, gpu.ctx.index);
    EXPECT_TRUE(card.has_vendor);
    EXPECT_TRUE(card.simulated);
    EXPECT_EQ(card.compute_capability, gpu.ctx.props.compute_capability);
    if (gpu.ctx.props.max_sm_mhz != 0) {
      EXPECT_EQ(card.max_sm_mhz, double(gpu.ctx.props.max_sm_mhz));
    }
    std::map<std::string, std::string> capabilities;
    for (const Capability& c : gpu.capabilities) capabilities[c.name] = readingStateName(c.state);
    EXPECT_EQ(card.capabilities, capabilities);
  }
  EXPECT_EQ(view.cards[1].capabilities.at("xid_log"), "permission_denied");

  const CardView& a = view.cards[0];
  EXPECT_EQ(a.rma_status, "healthy");
  EXPECT_TRUE(a.rma_findings.empty());
  EXPECT_EQ(a.retired_pages.single_bit, 6.0);
  EXPECT_EQ(a.retired_pages.double_bit, 1.0);
  EXPECT_FALSE(a.retired_pages.table);
  EXPECT_EQ(a.ecc_volatile_uncorrected, 2.0);
  EXPECT_EQ(a.ecc_aggregate_uncorrected, 9.0);
  EXPECT_EQ(a.ecc_run_uncorrected, 3.0);
  EXPECT_EQ(a.ecc_run_corrected, 3.0);
  EXPECT_EQ(a.pcie_non_fatal, 2.0);
  EXPECT_EQ(a.pcie_fatal, 1.0);
  EXPECT_EQ(a.pcie_link_width_max, 16.0);
  EXPECT_EQ(a.pcie_link_gen_max, 4.0);
  EXPECT_TRUE(a.nvlink.present);
  EXPECT_TRUE(a.nvlink.has_recovery_errors);
  EXPECT_TRUE(a.nvlink.recovery_errors_is_number);
  EXPECT_EQ(a.nvlink.recovery_errors, 5.0);
  EXPECT_EQ(a.nvlink.links_total, 4.0);
  EXPECT_EQ(a.nvlink.counted_recovery, 3.0);
  ASSERT_EQ(a.nvlink.links.size(), 1u);
  EXPECT_TRUE(a.nvlink.links[0].is_object);
  EXPECT_EQ(a.nvlink.links[0].index, 2);
  EXPECT_TRUE(a.nvlink.links[0].has_recovery_errors);
  EXPECT_EQ(a.nvlink.links[0].recovery_errors, 5.0);

  const CardView& b = view.cards[1];
  EXPECT_EQ(b.rma_status, "rma_eligible");
  ASSERT_EQ(b.rma_findings.size(), 1u);
  EXPECT_EQ(b.rma_findings[0].code, "row_remap_failure");
  EXPECT_EQ(b.rma_findings[0].detail, "a row could not be remapped");
  EXPECT_EQ(b.rma_findings[0].level, "rma_eligible");
  EXPECT_TRUE(b.retired_pages.table);
  EXPECT_EQ(b.retired_pages.reserved, 4.0);
  EXPECT_EQ(b.retired_pages.pending_pages, 1.0);
  EXPECT_EQ(b.retired_pages.unreservable, 2.0);
  EXPECT_EQ(b.remap_uncorrected, 3.0);
  EXPECT_EQ(b.remap_banks_none, 7.0);
  EXPECT_EQ(b.sram_aggregate_uncorrected, 11.0);
  EXPECT_EQ(b.recovery_action, "node_reboot");
  EXPECT_EQ(b.repair_channel, true);
  EXPECT_EQ(b.repair_tpc, false);
  EXPECT_FALSE(b.nvlink.present);
}

TEST_F(RunViewReader, ReadsBackTheWorkersOfAnIsolatedRun) {
  RunInfo info = runInfo();
  const std::string part = buildRunDocument(info, m_inventory, results());
  const std::vector<WorkerOutcome> outcomes = {{0, WorkerEnd::ok, "", {}}, {1, WorkerEnd::timeout, "step gemm outlived its allowance", {"vram", "perf"}, "restarted"}};
  const json document = mergeWorkerPartsJson(info, m_inventory, {part}, outcomes);
  const RunView view = readRunView(document);

  const PartialView& partial = view.run.partial;
  EXPECT_TRUE(partial.present);
  EXPECT_TRUE(partial.incomplete);
  EXPECT_FALSE(partial.in_progress);
  EXPECT_EQ(partial.workers_total, 2);
  ASSERT_NE(partial.stored_workers_total, nullptr);
  EXPECT_EQ(*partial.stored_workers_total, 2);
  EXPECT_EQ(partial.stored_in_progress, nullptr);
  ASSERT_EQ(partial.workers.size(), 1u);  // only the outcomes that are not "ok" are listed
  EXPECT_TRUE(partial.workers[0].is_object);
  EXPECT_EQ(partial.workers[0].gpu_index, 1);
  EXPECT_EQ(partial.workers[0].disposition, "timeout");
  EXPECT_FALSE(partial.workers[0].ok());
  EXPECT_EQ(partial.workers[0].detail, "step gemm outlived its allowance");
  EXPECT_EQ(partial.workers[0].host_boot, "restarted");
  EXPECT_EQ(partial.workers[0].steps_left, (std::vector<std::string>{"vram", "perf"}));
  const PartialView alone = readRunPartial(document);
  ASSERT_EQ(alone.workers.size(), 1u);
  EXPECT_EQ(alone.workers[0].host_boot, "restarted");
  EXPECT_EQ(alone.workers_total, 2);
  EXPECT_EQ(view.steps.size(), 2u);
}

TEST_F(RunViewReader, ReadsTheProgressOfARunInProgress) {
  RunInfo info = runInfo();
  info.in_progress = true;
  const json document = buildRunDocumentJson(info, m_inventory, results());
  const RunView view = readRunView(document);
  EXPECT_TRUE(view.run.partial.present);
  EXPECT_TRUE(view.run.partial.in_progress);
  ASSERT_NE(view.run.partial.stored_in_progress, nullptr);
  EXPECT_EQ(*view.run.partial.stored_in_progress, true);
  EXPECT_TRUE(view.run.partial.incomplete);
}

// Members of the wrong type read as absent; nothing throws.
TEST(RunView, MembersOfTheWrongTypeReadAsAbsent) {
  const json document = json::parse(R"({
    "run": {"verdict": 2, "driver_reset_detected": 1, "soak_override_s": "30", "partial": {"workers": "none",
            "in_progress": "true", "workers_total": "2"}},
    "host": {"container": "docker", "vendor": ["NVIDIA"]},
    "gpus": [{"index": "1", "vendor": 0}, 7],
    "modules": [3, {"module": 4, "per_gpu": [5, {"gpu_index": "1", "status": "fail", "failure": "x",
                                                 "metrics": {"power_w_mean": "12.5 W", "gemm_exact_mismatches_count": -2,
                                                             "power_w_peak": {"v": 7}, "not_a_catalog_metric": 1}}]}]
  })");
  const RunView view = readRunView(document);
  EXPECT_EQ(view.run.verdict, "");
  EXPECT_FALSE(view.run.driver_reset_detected);
  EXPECT_TRUE(view.run.has_soak_override);
  EXPECT_FALSE(view.run.soak_override_s);
  EXPECT_TRUE(view.run.partial.present);
  EXPECT_FALSE(view.run.partial.in_progress);
  EXPECT_EQ(view.run.partial.workers_total, 0);
  EXPECT_TRUE(view.run.partial.workers.empty());
  EXPECT_EQ(view.host.container_kind, "");
  EXPECT_EQ(view.host.vendor, "");
  ASSERT_EQ(view.cards.size(), 2u);
  EXPECT_EQ(view.cards[0].index, 0);  // an index that is not a number: the element's position
  EXPECT_EQ(view.cards[1].index, 1);
  EXPECT_FALSE(view.cards[1].is_object);
  ASSERT_EQ(view.steps.size(), 2u);
  EXPECT_TRUE(view.steps[0].entries.empty());
  EXPECT_EQ(view.steps[1].module, "");
  EXPECT_FALSE(view.steps[1].id);
  ASSERT_EQ(view.steps[1].entries.size(), 2u);
  EXPECT_FALSE(view.steps[1].entries[0].is_object);
  const EntryView& entry = view.steps[1].entries[1];
  EXPECT_FALSE(entry.gpu_index);
  EXPECT_FALSE(entry.status);
  EXPECT_FALSE(entry.failure);
  // A number written as text is weighed but is not a stored number; a negative one weighs 0.
  ASSERT_NE(entry.metrics.find(metric::power_w_mean), nullptr);
  EXPECT_FALSE(entry.metrics.find(metric::power_w_mean)->numeric);
  EXPECT_EQ(entry.metrics.number(metric::power_w_mean), 12.5);
  EXPECT_TRUE(entry.metrics.has(metric::gemm_exact_mismatches_count));
  EXPECT_EQ(entry.metrics.number(metric::gemm_exact_mismatches_count), 0.0);
  EXPECT_EQ(entry.metrics.find(metric::gemm_exact_mismatches_count)->raw, -2.0);
  EXPECT_EQ(entry.metrics.number(metric::power_w_peak), 7.0);
  // A name the catalog does not hold is kept by name, apart from the catalog's ids.
  ASSERT_EQ(entry.metrics.unknown().size(), 1u);
  EXPECT_EQ(entry.metrics.unknown()[0].first, "not_a_catalog_metric");
  EXPECT_EQ(entry.metrics.number("not_a_catalog_metric"), 1.0);
  EXPECT_EQ(entry.metrics.known().size(), 3u);
}

TEST(RunView, ADocumentThatIsNotAnObjectIsAnEmptyView) {
  for (const json& document : {json::array({1, 2}), json("run"), json(nullptr), json(3)}) {
    const RunView view = readRunView(document);
    EXPECT_FALSE(view.is_object);
    EXPECT_TRUE(view.cards.empty());
    EXPECT_TRUE(view.steps.empty());
    EXPECT_EQ(view.run.verdict, "");
  }
}

// What the authenticity checks weigh, read from the steps' entries by card index.
TEST(RunView, CardMeasurementsByCardIndex) {
  const json document = json::parse(R"({"modules": [
    {"module": "perf", "per_gpu": [{"gpu_index": 0, "metrics": {"gemm_tflops_best_of_fp64": 1.2}}]},
    {"module": "burnin", "per_gpu": [{"gpu_index": 0, "metrics": {"gemm_tflops_best_of_fp64": {"v": 1.25}}},
                                     {"gpu_index": 1, "metrics": {"gemm_tflops_best_of_fp64": 0.5}}]},
    {"module": "memory", "per_gpu": [{"gpu_index": 1, "metrics": {"gemm_tflops_best_of_fp64": 9}}]},
    {"module": "silicon", "per_gpu": [{"gpu_index": 0, "metrics": {"silicon_compute_units_count": 128.7,
        "silicon_fp64_flops_per_unit_clock_ratio_median": 2, "silicon_power_headroom_flag": 1}}]},
    {"module": "raytrace", "per_gpu": [
        {"gpu_index": 0, "status": "Fail", "metrics": {"raytrace_rays_count": 9e9}},
        {"gpu_index": 0.0, "status": "Pass", "metrics": {"raytrace_rays_count": 1e6}},
        {"gpu_index": "0", "status": "Pass", "metrics": {"raytrace_rays_count": 5e9}}]},
    {"module": 3, "per_gpu": "x"}, "junk"]})");
  const CardMeasurementsByIndex measured = readCardMeasurements(document);
  ASSERT_TRUE(measured.contains(0));
  const CardMeasurements& first = measured.at(0);
  EXPECT_EQ(first.fp64_tflops, 1.25);  // the best of the burn-in's and the perf step's
  EXPECT_EQ(first.compute_units, 128);
  EXPECT_EQ(first.fp64_per_unit_clock, 2);
  EXPECT_TRUE(first.power_headroom);
  EXPECT_EQ(first.rays, 1e6);  // neither a failed entry's rays nor those of an index written as text
  ASSERT_TRUE(measured.contains(1));
  EXPECT_EQ(measured.at(1).fp64_tflops, 0.5);  // another step's metric of the same name is not read
  EXPECT_EQ(measured.at(1).compute_units, 0);
  for (const json& none : {json::object(), json::array(), json{{"modules", "none"}}})
    EXPECT_TRUE(readCardMeasurements(none).empty());
}

// Every catalog name finds its own id; a name between two catalog names finds none.
TEST(RunView, MetricIdsOfNames) {
  for (uint16_t id = 0; id < kMetricCount; ++id) {
    ASSERT_EQ(metricIdOf(metricName(id)), static_cast<metric::Id>(id)) << metricName(id);
  }
  EXPECT_FALSE(metricIdOf(""));
  EXPECT_FALSE(metricIdOf("power_w_mean_"));
  EXPECT_FALSE(metricIdOf("zzz"));
}

}  // namespace
}  // namespace xk::run_view_reader_test
