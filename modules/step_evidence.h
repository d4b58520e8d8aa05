// Host-side evidence gathered around one module run: driver Xid events raised while it ran (from
// the card's telemetry and new kernel-log lines naming the card), card temperatures at its start
// and end, how busy the host's processors were and which other processes used the card.
//
// Calling order around a run: a KernelLogWatcher (once per suite or command), snapshotTemperatures,
// takeCpuTimesSnapshot; run; recordStepKernelLog, recordStepTemperatures, a second
// takeCpuTimesSnapshot and recordStepHostLoad. Nothing here fails: what cannot be read stays unset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/gpu_context.h"
#include "core/platform_utils.h"
#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// Watches the kernel log across the steps of one run so each line is attributed to one step at most
// and lines older than the watch to none.
class KernelLogWatcher {
 public:
  using Reader = std::function<KernelLog()>;
  // Active only when the inventory's kernel log was collected and a first read through the reader
  // (the platform's, 400 lines, when empty) is collected too.
  explicit KernelLogWatcher(const Inventory& inventory, Reader reader = {});

  bool active() const { return static_cast<bool>(m_reader); }
  // The lines read now when the read is collected; none otherwise.
  std::optional<std::vector<std::string>> read() const;
  double lastUptime() const { return m_last_uptime_s; }
  std::map<int32_t, double>& seen() { return m_seen_uptime_s; }

 private:
  Reader m_reader;
  double m_last_uptime_s = -1.0;
  std::map<int32_t, double> m_seen_uptime_s;
};

struct StepTemperatures {
  std::optional<double> edge_c;
  std::optional<double> hotspot_c;
  std::optional<double> memory_c;
};
using TemperatureSnapshot = std::map<int32_t, StepTemperatures>;

struct OtherProcesses {
  std::optional<int32_t> compute_count;
  std::optional<int32_t> graphics_count;
  std::optional<uint64_t> memory_bytes;
};

struct CpuTimesSnapshot {
  std::vector<CoreTimes> cores;
  std::map<int32_t, OtherProcesses> processes;
};

using CpuTimesReader = std::function<std::vector<CoreTimes>()>;

TemperatureSnapshot snapshotTemperatures(const std::vector<GpuContext>& cards);
// Processor times only when the host's processor facts were read (cpu_arch not empty).
CpuTimesSnapshot takeCpuTimesSnapshot(const std::vector<GpuContext>& cards, const Inventory& inventory,
                                      const CpuTimesReader& reader = readCpuTimes);

void recordStepKernelLog(ModuleResult& result, const std::vector<GpuContext>& cards, KernelLogWatcher& watcher);
void recordStepTemperatures(ModuleResult& result, const TemperatureSnapshot& before,
                            const std::vector<GpuContext>& cards);
void recordStepHostLoad(ModuleResult& result, const CpuTimesSnapshot& before, const CpuTimesSnapshot& after);

// A failure of kind driver_error, cuda_error, timeout or crashed and no metrics: such an entry gets
// no temperature or host-load metric.
bool failedHardWithoutEvidence(const GpuModuleResult& entry);

}  // namespace xk
