// What the gfx command gathers from the card's telemetry while it burns: one tick every 200 ms
// (power with its limit, clocks, temperatures, fan, core voltage, activity), the live line, the
// thermal trace's samples and the closing summary. Readings of the first 2 s count in the peaks,
// not in the means (the live line's mean is theirs until a later reading comes); a power reading
// above 1.5 times the known limit is a spike and moves nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "hal/telemetry/telemetry.h"
#include "hal/telemetry/telemetry_writer.h"

namespace xk {

// A mean and peak of one reading.
struct GfxTally {
  double peak = 0;
  double sum = 0;
  int32_t count = 0;
  void add(double v, bool warm);
  double mean() const { return count > 0 ? sum / count : 0; }
};

// The live thread is the only writer of the doubles, counts and peaks (read after it is joined);
// the integers the render thread reads for its power ramp and window caption are atomic.
struct GfxLoadStats {
  double cap_w = 0;
  double power_peak_w = 0;
  double power_sum_w = 0;
  int32_t power_count = 0;
  double warm_sum_w = 0;  // accepted power readings of the warm-up
  int32_t warm_count = 0;
  std::atomic<int32_t> now_w{0}, peak_w{0}, mean_w{0}, cap_int_w{0}, sm_mhz{0};
  uint32_t sm_min_mhz = 0xFFFFFFFFu;
  uint32_t mem_mhz = 0;
  GfxTally edge, hot, conc, vram;
  uint32_t fan_pct_peak = 0;
  bool fan_rpm_seen = false;
  uint32_t fan_rpm_peak = 0;
  uint32_t vddc_peak_mv = 0;
  double vddc_sum_mv = 0;
  int32_t vddc_count = 0;
  double gpu_pct_sum = 0;
  int32_t gpu_pct_count = 0;

  // Reads the card once; `warm` during the first 2 s. Returns this tick's trace sample.
  SampleValues tick(IGpuTelemetry& t, bool warm);
  // "\r  load: ..." with the last accepted values.
  std::string liveLine() const;
  // The closing lines after `frames` frames in `elapsed` seconds.
  std::string summary(uint64_t frames, double elapsed, bool trace_open, const std::string& trace_path) const;
};

}  // namespace xk
