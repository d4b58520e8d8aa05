// A thread that reads one card's telemetry every 100 ms while a heat window of the AMD soak or a
// window of the AMD perf step runs, and keeps what the window's verdict is built from: peaks,
// means after a warm-up, the edge and hotspot plateaus, and the stall watch over the caller's
// iteration counter. The owner reads the fields after `stop` has returned (`die_now_c` also while
// the thread runs). Time comes from the process clock (core/clock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "hal/telemetry/live_sample.h"
#include "hal/telemetry/telemetry.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/common/plateau_detector.h"

namespace xk {

// The process clock in seconds.
double monotonicSeconds();

class TelemetrySampler {
 public:
  // Starts the sampling thread when `telemetry` is not null. Power samples and temperature sums
  // count from `warmup_s` on; busy time and stalls of `iterations` (null: no stall watch) are
  // watched from `stall_watch_from_s` on; `on_sample` gets each tick's readings and `writer` (when
  // open) one sample record per tick for `gpu_index`.
  TelemetrySampler(IGpuTelemetry* telemetry, double warmup_s, const std::atomic<uint64_t>* iterations,
                   double stall_watch_from_s, std::function<void(const LiveTelemetry&)> on_sample,
                   TelemetryWriter* writer, int32_t gpu_index);
  ~TelemetrySampler();
  TelemetrySampler(const TelemetrySampler&) = delete;
  TelemetrySampler& operator=(const TelemetrySampler&) = delete;

  // Stops and joins the thread, then closes an open stall of 3 s or more. Harmless twice.
  void stop();

  // Peaks; limits are the highest read, `power_cap_frac` the last cap-to-default ratio.
  double power_peak_w = 0;
  double power_limit_w = 0;
  double power_limit_default_w = 0;
  double power_limit_max_w = 0;
  double power_cap_frac = 0;
  double die_peak_c = 0;  // the hotspot peak when above 0, else the edge peak
  double edge_peak_c = 0;
  double hotspot_peak_c = 0;
  uint32_t sm_clock_peak_mhz = 0;
  std::atomic<double> die_now_c{0};  // the latest hotspot, else edge, reading
  double edge_at_hotspot_peak_c = 0;
  bool edge_at_hotspot_peak_known = false;
  double memory_peak_c = 0;
  std::optional<uint32_t> fan_rpm_peak;
  std::optional<uint32_t> fan_pct_peak;
  uint32_t fan_rpm_read_count = 0;   // the most fans one reading counted
  uint32_t fan_rpm_slowest_peak = 0;  // the slowest fan's highest rpm at that count
  uint32_t core_mv_peak = 0;
  uint32_t core_mv_floor = 0;  // 0 = none yet

  // Sums after the warm-up.
  double power_sum_w = 0;
  int32_t power_count = 0;
  std::vector<double> power_samples;
  double edge_sum_c = 0, hotspot_sum_c = 0, memory_sum_c = 0;
  int32_t edge_count = 0, hotspot_count = 0, memory_count = 0;

  // The plateaus: elapsed seconds at which each first held.
  double edge_plateau_s = 0;
  bool edge_plateau_seen = false;
  double hotspot_plateau_s = 0;
  bool hotspot_plateau_seen = false;

  // The stall watch.
  double last_sample_s = 0;
  double busy_s = 0;
  double watched_s = 0;
  double iterations_advanced_s = 0;
  double longest_stall_s = 0;
  double stall_start_s = -1;  // -1 = none open
  int64_t iterations_peak = -1;
  int32_t stall_count = 0;  // closed stalls of 3 s or more

 private:
  void sampleLoop();
  void tick(double start_s, double& last_power);
  void watchStall(double t, double last_power);

  IGpuTelemetry* m_telemetry;
  double m_warmup_s;
  const std::atomic<uint64_t>* m_iterations;
  double m_stall_watch_from_s;
  std::function<void(const LiveTelemetry&)> m_on_sample;
  TelemetryWriter* m_writer;
  int32_t m_gpu_index;
  PlateauDetector m_edge_plateau{45, 120, 0.75};
  PlateauDetector m_hotspot_plateau{45, 120, 0.5};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace xk
