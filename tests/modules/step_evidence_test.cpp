#include "modules/step_evidence.h"

#include <gtest/gtest.h>

#include "core/program_path.h"
#include "hal/telemetry/mock_telemetry.h"

namespace xk::step_evidence_test {
namespace {

// A card whose sensors and process lists the test changes between the two reads of a step.
class ScriptedCard : public MockTelemetry {
 public:
  ScriptedCard() : MockTelemetry(MockCard{}) {}
  Reading temperature() override { return edge; }
  Reading hotspotTemperature() override { return hotspot; }
  Reading memoryTemperature() override { return memory; }
  RunningProcesses runningProcesses() override { return processes; }
  XidEvents xidEvents() override { return xids; }
  Reading edge, hotspot, memory;
  RunningProcesses processes;
  XidEvents xids;
};

Reading c(float v) { return {v, ReadingState::collected}; }

GpuContext contextOf(int index, IGpuTelemetry* t, const std::string& bus = "00000000:01:00.0") {
  GpuContext ctx;
  ctx.index = index;
  ctx.telemetry = t;
  ctx.props.pci_bus_id = bus;
  return ctx;
}

ModuleResult resultFor(std::vector<GpuModuleResult> entries) {
  ModuleResult r;
  r.module = "vram";
  r.status = Status::Pass;
  r.per_gpu = std::move(entries);
  return r;
}

GpuModuleResult entry(int index, Status s = Status::Pass) {
  GpuModuleResult e;
  e.gpu_index = index;
  e.status = s;
  return e;
}

TEST(StepTemperatures, StartAndEndMetricsFromWhatCouldBeRead) {
  ScriptedCard card;
  card.hotspot = c(60);
  std::vector<GpuContext> cards{contextOf(0, &card)};
  TemperatureSnapshot before = snapshotTemperatures(cards);
  card.edge = c(70);
  card.hotspot = c(81);
  card.memory = {90, ReadingState::estimated};

  GpuModuleResult hard = entry(1);
  hard.failure = Error{FailureKind::timeout, "hung"};
  ModuleResult r = resultFor({entry(0), hard});
  cards.push_back(contextOf(1, &card));
  recordStepTemperatures(r, before, cards);

  const GpuModuleResult& e = r.per_gpu[0];
  EXPECT_FALSE(hasMetric(e, "step_start_edge_c"));
  EXPECT_EQ(metricValueOrZero(e, "step_start_hotspot_c"), 60);
  EXPECT_FALSE(hasMetric(e, "step_start_memory_c"));
  EXPECT_EQ(metricValueOrZero(e, "step_end_edge_c"), 70);
  EXPECT_EQ(metricValueOrZero(e, "step_end_hotspot_c"), 81);
  EXPECT_EQ(metricValueOrZero(e, "step_end_memory_c"), 90);
  EXPECT_TRUE(r.per_gpu[1].metrics.empty());  // no snapshot entry for card 1, and it failed hard
}

TEST(StepHostLoad, ProcessorFiguresAndOtherProcesses) {
  Inventory inv;
  inv.host.cpu_arch = "x86_64";
  ScriptedCard card;
  uint32_t self = currentProcessId();
  card.processes.state = card.processes.compute_state = card.processes.graphics_state = ReadingState::collected;
  card.processes.compute = {{self, 100}, {42, 1000}};
  card.processes.graphics = {{42, 2000}};
  std::vector<GpuContext> cards{contextOf(0, &card)};
  std::vector<CoreTimes> t0{{0, 100, 1000}, {1, 0, 1000}}, t1{{0, 600, 2000}, {1, 250, 2000}};
  CpuTimesSnapshot before = takeCpuTimesSnapshot(cards, inv, [&] { return t0; });
  card.processes.compute.push_back({77, 5});
  CpuTimesSnapshot after = takeCpuTimesSnapshot(cards, inv, [&] { return t1; });

  GpuModuleResult unsupported = entry(0, Status::Inconclusive);
  unsupported.failure = Error{FailureKind::unsupported, "no such unit"};
  ModuleResult r = resultFor({unsupported});
  recordStepHostLoad(r, before, after);
  const GpuModuleResult& e = r.per_gpu[0];
  EXPECT_DOUBLE_EQ(metricValueOrZero(e, "step_host_busiest_core_frac"), 0.5);
  EXPECT_DOUBLE_EQ(metricValueOrZero(e, "step_host_cpu_busy_frac"), 0.375);
  EXPECT_EQ(metricValueOrZero(e, "step_host_cpu_cores_count"), 2);
  EXPECT_EQ(metricValueOrZero(e, "step_other_compute_processes_count_peak"), 2);
  EXPECT_EQ(metricValueOrZero(e, "step_other_graphics_processes_count_peak"), 1);
  EXPECT_EQ(metricValueOrZero(e, "step_other_process_memory_bytes_peak"), 2005);
}

TEST(StepHostLoad, UnreliableProcessorTimesGiveNoCpuFiguresButKeepProcessFigures) {
  std::vector<std::vector<CoreTimes>> afters = {
      {{0, 600, 2000}},                     // different length
      {{0, 50, 2000}, {1, 250, 2000}},      // busy time went down
      {{0, 600, 2000}, {2, 250, 2000}},     // processor numbers differ
      {{0, 100, 1000}, {1, 0, 1000}},       // no time passed
  };
  for (const auto& later : afters) {
    CpuTimesSnapshot before, after;
    before.cores = {{0, 100, 1000}, {1, 0, 1000}};
    after.cores = later;
    before.processes[0].compute_count = 1;
    after.processes[0].compute_count = 0;
    after.processes[0].graphics_count = 3;  // only after: no peak
    ModuleResult r = resultFor({entry(0)});
    recordStepHostLoad(r, before, after);
    EXPECT_FALSE(hasMetric(r.per_gpu[0], "step_host_cpu_busy_frac"));
    EXPECT_EQ(metricValueOrZero(r.per_gpu[0], "step_other_compute_processes_count_peak"), 1);
    EXPECT_FALSE(hasMetric(r.per_gpu[0], "step_other_graphics_processes_count_peak"));
  }
}

TEST(CpuTimesSnapshot, OnlyThisProcessCountsZeroAndAnUnknownFigureLeavesMemoryAbsent) {
  Inventory inv;  // processor facts not read: no cores
  ScriptedCard card;
  card.processes.state = card.processes.compute_state = card.processes.graphics_state = ReadingState::collected;
  card.processes.compute = {{currentProcessId(), 10}};
  std::vector<GpuContext> cards{contextOf(3, &card)};
  CpuTimesSnapshot s = takeCpuTimesSnapshot(cards, inv, [] { return std::vector<CoreTimes>{{0, 1, 2}}; });
  EXPECT_TRUE(s.cores.empty());
  EXPECT_EQ(s.processes[3].compute_count, 0);
  EXPECT_EQ(s.processes[3].memory_bytes, 0u);
  card.processes.graphics = {{9, std::nullopt}};
  s = takeCpuTimesSnapshot(cards, inv);
  EXPECT_EQ(s.processes[3].graphics_count, 1);
  EXPECT_FALSE(s.processes[3].memory_bytes.has_value());
}

TEST(StepKernelLog, LinesAreCountedOnceNewerThanTheWatchAndMergedWithTelemetry) {
  Inventory inv;
  inv.host.kernel_log.state = ReadingState::collected;
  std::vector<std::string> log = {"[  10.000000] NVRM: Xid (PCI:0000:01:00): 79, pid=1, GPU has fallen off the bus."};
  KernelLogWatcher watcher(inv, [&] { return KernelLog{log, ReadingState::collected, "", "", "", false}; });
  ASSERT_TRUE(watcher.active());

  ScriptedCard card;
  card.xids = {{{79, 0}}, ReadingState::collected};
  std::vector<GpuContext> cards{contextOf(0, &card)};
  log.push_back("[  20.000000] NVRM: Xid (PCI:0000:01:00): 79, pid=1, again");
  log.push_back("[  21.000000] NVRM: Xid (PCI:0000:02:00): 48, pid=1, other card");
  log.push_back("[  22.000000] NVRM: Xid (PCI:0000:01:00): 300, pid=1, new code");
  ModuleResult first = resultFor({entry(0)});
  recordStepKernelLog(first, cards, watcher);
  EXPECT_EQ(first.per_gpu[0].evidence,
            "the driver raised Xid 300, which this version does not classify, while this ran  "
            "the driver raised hardware-class Xid 79 while this ran");
  EXPECT_EQ(first.status, Status::Warning);

  card.xids = {};
  ModuleResult second = resultFor({entry(0)});
  recordStepKernelLog(second, cards, watcher);
  EXPECT_EQ(second.per_gpu[0].evidence, "");
  EXPECT_EQ(second.status, Status::Pass);
}

TEST(StepKernelLog, WithoutAnyXidTheModuleStatusStands) {
  Inventory inv;  // kernel log not collected: watcher inactive
  KernelLogWatcher watcher(inv, [] { return KernelLog{{}, ReadingState::collected, "", "", "", false}; });
  EXPECT_FALSE(watcher.active());
  ScriptedCard card;
  std::vector<GpuContext> cards{contextOf(0, &card)};
  ModuleResult r = resultFor({entry(0, Status::Fail)});
  r.status = Status::Warning;  // the module's own roll-up
  recordStepKernelLog(r, cards, watcher);
  EXPECT_EQ(r.status, Status::Warning);
}

}  // namespace
}  // namespace xk::step_evidence_test
