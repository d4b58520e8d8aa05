#include "modules/step_evidence.h"

#include <algorithm>
#include <set>

#include "core/metric_ids.h"
#include "core/program_path.h"
#include "hal/inventory/kernel_log.h"
#include "hal/telemetry/telemetry.h"
#include "hal/inventory/xid_log.h"
#include "modules/hotspot_read.h"
#include "modules/xid_judgement.h"

namespace xk {

namespace {

constexpr int kKernelLogLines = 400;

std::optional<double> usable(const Reading& r) {
  if (!readingUsable(r)) return std::nullopt;
  return static_cast<double>(r.value);
}

void setPlain(GpuModuleResult& entry, metric::Id id, double value) { setMetric(entry, id, Measurement(value)); }

// Distinct process ids other than ours on one list, with their memory figures.
std::map<uint32_t, std::optional<uint64_t>> othersOf(const std::vector<ProcessEntry>& list, uint32_t self) {
  std::map<uint32_t, std::optional<uint64_t>> out;
  for (const ProcessEntry& e : list)
    if (e.pid != self) out[e.pid] = e.used_memory_bytes;
  return out;
}

}  // namespace

KernelLogWatcher::KernelLogWatcher(const Inventory& inventory, Reader reader) {
  if (inventory.host.kernel_log.state != ReadingState::collected) return;
  if (!reader) reader = [] { return readKernelLog(kKernelLogLines); };
  KernelLog first = reader();
  if (first.state != ReadingState::collected) return;
  m_reader = std::move(reader);
  m_last_uptime_s = newestUptime(first.lines);
}

std::optional<std::vector<std::string>> KernelLogWatcher::read() const {
  if (!m_reader) return std::nullopt;
  KernelLog log = m_reader();
  if (log.state != ReadingState::collected) return std::nullopt;
  return std::move(log.lines);
}

bool failedHardWithoutEvidence(const GpuModuleResult& entry) {
  if (!entry.failure || !entry.metrics.empty()) return false;
  FailureKind k = entry.failure->kind;
  return k == FailureKind::driver_error || k == FailureKind::cuda_error || k == FailureKind::timeout ||
         k == FailureKind::crashed;
}

TemperatureSnapshot snapshotTemperatures(const std::vector<GpuContext>& cards) {
  TemperatureSnapshot snapshot;
  for (const GpuContext& card : cards) {
    if (card.telemetry == nullptr) continue;
    StepTemperatures t;
    t.edge_c = usable(card.telemetry->temperature());
    t.hotspot_c = usable(readHotspotWithRetry(*card.telemetry));
    t.memory_c = usable(card.telemetry->memoryTemperature());
    snapshot[card.index] = t;
  }
  return snapshot;
}

CpuTimesSnapshot takeCpuTimesSnapshot(const std::vector<GpuContext>& cards, const Inventory& inventory,
                                      const CpuTimesReader& reader) {
  CpuTimesSnapshot snapshot;
  if (!inventory.host.cpu_arch.empty() && reader) snapshot.cores = reader();
  uint32_t self = currentProcessId();
  for (const GpuContext& card : cards) {
    if (card.telemetry == nullptr) continue;
    RunningProcesses p = card.telemetry->runningProcesses();
    if (p.state != ReadingState::collected) continue;
    OtherProcesses other;
    auto compute = othersOf(p.compute, self);
    auto graphics = othersOf(p.graphics, self);
    if (p.compute_state == ReadingState::collected) other.compute_count = static_cast<int32_t>(compute.size());
    if (p.graphics_state == ReadingState::collected) other.graphics_count = static_cast<int32_t>(graphics.size());
    if (p.compute_state == ReadingState::collected && p.graphics_state == ReadingState::collected) {
      // A process on both lists counts once, with the graphics list's figure.
      std::map<uint32_t, std::optional<uint64_t>> all = compute;
      for (const auto& [pid, bytes] : graphics) all[pid] = bytes;
      uint64_t sum = 0;
      bool known = true;
      for (const auto& [pid, bytes] : all) {
        if (!bytes) {
          known = false;
          break;
        }
        sum += *bytes;
      }
      if (known) other.memory_bytes = sum;
    }
    snapshot.processes[card.index] = other;
  }
  return snapshot;
}

void recordStepKernelLog(ModuleResult& result, const std::vector<GpuContext>& cards, KernelLogWatcher& watcher) {
  std::optional<std::vector<std::string>> lines = watcher.read();
  double newest = lines ? newestUptime(*lines) : -1.0;
  bool changed = false;
  for (GpuModuleResult& entry : result.per_gpu) {
    for (const GpuContext& card : cards) {
      if (card.index != entry.gpu_index) continue;
      std::set<int32_t> codes;
      if (card.telemetry != nullptr) {
        XidEvents events = card.telemetry->xidEvents();
        if (events.state == ReadingState::collected)
          for (const XidEvent& e : events.events) codes.insert(e.xid);
      }
      if (lines) {
        auto [it, fresh] = watcher.seen().try_emplace(card.index, watcher.lastUptime());
        double& seen = it->second;
        std::string bus = normaliseXidBusId(card.props.pci_bus_id);
        if (!bus.empty()) {
          for (const std::string& line : *lines) {
            std::optional<XidLogEvent> event = parseXidLine(line);
            if (event && event->pci_bus_id == bus && event->uptime_s > seen) codes.insert(event->code);
          }
        }
        seen = std::max(newest, seen);
      }
      Status before = entry.status;
      judgeXids(entry, codes);
      if (entry.status != before) changed = true;
    }
  }
  if (changed) result.status = worstStatus(result.per_gpu);
}

void recordStepTemperatures(ModuleResult& result, const TemperatureSnapshot& before,
                            const std::vector<GpuContext>& cards) {
  for (GpuModuleResult& entry : result.per_gpu) {
    if (failedHardWithoutEvidence(entry)) continue;
    auto snap = before.find(entry.gpu_index);
    if (snap == before.end()) continue;
    for (const GpuContext& card : cards) {
      if (card.index != entry.gpu_index || card.telemetry == nullptr) continue;
      std::optional<double> edge = usable(card.telemetry->temperature());
      std::optional<double> hotspot = usable(readHotspotWithRetry(*card.telemetry));
      std::optional<double> memory = usable(card.telemetry->memoryTemperature());
      const StepTemperatures& s = snap->second;
      if (s.edge_c) setPlain(entry, metric::step_start_edge_c, *s.edge_c);
      if (s.hotspot_c) setPlain(entry, metric::step_start_hotspot_c, *s.hotspot_c);
      if (s.memory_c) setPlain(entry, metric::step_start_memory_c, *s.memory_c);
      if (edge) setPlain(entry, metric::step_end_edge_c, *edge);
      if (hotspot) setPlain(entry, metric::step_end_hotspot_c, *hotspot);
      if (memory) setPlain(entry, metric::step_end_memory_c, *memory);
    }
  }
}

void recordStepHostLoad(ModuleResult& result, const CpuTimesSnapshot& before, const CpuTimesSnapshot& after) {
  bool cpu = !before.cores.empty() && before.cores.size() == after.cores.size();
  double busiest = 0, sum_busy = 0, sum_total = 0;
  int32_t cores = 0;
  if (cpu) {
    for (size_t i = 0; i < before.cores.size(); ++i) {
      const CoreTimes& a = before.cores[i];
      const CoreTimes& b = after.cores[i];
      if (a.index != b.index || b.busy < a.busy || b.total < a.total) {
        cpu = false;
        break;
      }
      double dt = static_cast<double>(b.total - a.total);
      double db = std::min(static_cast<double>(b.busy - a.busy), dt);
      if (dt == 0) continue;
      busiest = std::max(busiest, db / dt);
      sum_busy += db;
      sum_total += dt;
      ++cores;
    }
    if (sum_total == 0) cpu = false;
  }
  for (GpuModuleResult& entry : result.per_gpu) {
    if (failedHardWithoutEvidence(entry)) continue;
    if (cpu) {
      setPlain(entry, metric::step_host_busiest_core_frac, busiest);
      setPlain(entry, metric::step_host_cpu_busy_frac, sum_busy / sum_total);
      setPlain(entry, metric::step_host_cpu_cores_count, cores);
    }
    auto b = before.processes.find(entry.gpu_index);
    auto a = after.processes.find(entry.gpu_index);
    if (b == before.processes.end() || a == after.processes.end()) continue;
    if (b->second.compute_count && a->second.compute_count)
      setPlain(entry, metric::step_other_compute_processes_count_peak,
               std::max(*b->second.compute_count, *a->second.compute_count));
    if (b->second.graphics_count && a->second.graphics_count)
      setPlain(entry, metric::step_other_graphics_processes_count_peak,
               std::max(*b->second.graphics_count, *a->second.graphics_count));
    if (b->second.memory_bytes && a->second.memory_bytes)
      setPlain(entry, metric::step_other_process_memory_bytes_peak,
               static_cast<double>(std::max(*b->second.memory_bytes, *a->second.memory_bytes)));
  }
}

}  // namespace xk
