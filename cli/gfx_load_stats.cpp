#include "cli/gfx_load_stats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace xk {
namespace {

bool collected(ReadingState s) { return s == ReadingState::collected; }
bool usable(ReadingState s) { return s == ReadingState::collected || s == ReadingState::estimated; }

void appendf(std::string& out, const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  out += buf;
}

}  // namespace

void GfxTally::add(double v, bool warm) {
  peak = std::max(peak, v);
  if (!warm) {
    sum += v;
    ++count;
  }
}

SampleValues GfxLoadStats::tick(IGpuTelemetry& t, bool warm) {
  SampleValues sample;
  const PowerReading p = t.power();
  if (collected(p.state)) {
    if (collected(p.enforced_limit_state)) cap_w = p.enforced_limit_w;
    const double w = p.power_w;
    if (cap_w <= 0 || w <= 1.5 * cap_w) {
      power_peak_w = std::max(power_peak_w, w);
      if (!warm) {
        power_sum_w += w;
        ++power_count;
      } else {
        warm_sum_w += w;
        ++warm_count;
      }
      now_w = static_cast<int32_t>(w + 0.5);
      peak_w = static_cast<int32_t>(power_peak_w + 0.5);
      mean_w = static_cast<int32_t>((power_count > 0 ? power_sum_w / power_count : warm_sum_w / warm_count) + 0.5);
      cap_int_w = static_cast<int32_t>(cap_w + 0.5);
      sample["power_w"] = w;
    }
  }
  const ClockReading c = t.clocks();
  if (collected(c.state)) {
    if (collected(c.sm_state)) {
      sm_mhz = static_cast<int32_t>(c.sm_mhz);
      sm_min_mhz = std::min(sm_min_mhz, c.sm_mhz);
      sample["sm_mhz"] = c.sm_mhz;
    }
    if (collected(c.memory_state)) mem_mhz = c.memory_mhz;
  }
  if (mem_mhz != 0) sample["mem_mhz"] = mem_mhz;
  const Reading edge_r = t.temperature();
  const Reading hot_r = t.hotspotTemperature();
  if (usable(edge_r.state)) {
    edge.add(edge_r.value, warm);
    sample["temp_c"] = edge_r.value;
  }
  if (usable(hot_r.state)) {
    hot.add(hot_r.value, warm);
    sample["hotspot_c"] = hot_r.value;
  }
  if (usable(edge_r.state) && usable(hot_r.state)) {
    conc.add(hot_r.value - edge_r.value, warm);
    sample["concentration_c"] = hot_r.value - edge_r.value;
  }
  const Reading vram_r = t.memoryTemperature();
  if (usable(vram_r.state)) {
    vram.add(vram_r.value, warm);
    sample["mem_temp_c"] = vram_r.value;
  }
  const FanReading fan = t.fanSpeed();
  if (collected(fan.state)) {
    if (collected(fan.percent_state)) {
      fan_pct_peak = std::max(fan_pct_peak, fan.percent);
      sample["fan_pct"] = fan.percent;
    }
    if (collected(fan.rpm_state)) {
      fan_rpm_seen = true;
      fan_rpm_peak = std::max(fan_rpm_peak, fan.rpm);
      sample["fan_rpm"] = fan.rpm;
    }
  }
  const UintReading vddc = t.coreVoltage();
  if (usable(vddc.state)) {
    vddc_peak_mv = std::max(vddc_peak_mv, vddc.value);
    if (!warm) {
      vddc_sum_mv += vddc.value;
      ++vddc_count;
    }
    sample["vddc_mv"] = vddc.value;
  }
  const UtilizationReading u = t.utilization();
  if (collected(u.state)) {
    if (!warm) {
      gpu_pct_sum += u.gpu_pct;
      ++gpu_pct_count;
    }
    sample["gpu_pct"] = u.gpu_pct;
  }
  return sample;
}

std::string GfxLoadStats::liveLine() const {
  std::string out;
    const int32_t cap = cap_int_w;
    if (cap >= 1) {
      appendf(out, "\r  load: %3d W / %d W cap (%d%%)  mean %d  peak %d  SM %d MHz    ", now_w.load(), cap,
                  now_w.load() * 100 / cap, mean_w.load(), peak_w.load(), sm_mhz.load());
    } else {
      appendf(out, "\r  load: %3d W  mean %d  peak %d  SM %d MHz    ", now_w.load(), mean_w.load(), peak_w.load(),
                  sm_mhz.load());
    }
  return out;
}

std::string GfxLoadStats::summary(uint64_t frames, double elapsed, bool trace_open, const std::string& trace_path) const {
  std::string out;
  appendf(out, "Rendered %llu frames in %.1f s (%.1f fps).\n", static_cast<unsigned long long>(frames), elapsed,
              elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0);
  if (power_count > 0) {
    const double mean = power_sum_w / power_count;
    appendf(out, "Board power: sustained mean %.0f W, peak %.0f W", mean, power_peak_w);
    if (cap_w > 0) {
      appendf(out, "  /  cap %.0f W  (mean %.0f%%, peak %.0f%% of cap)", cap_w, mean * 100 / cap_w,
                  power_peak_w * 100 / cap_w);
    }
    appendf(out, "\n");
    if (sm_min_mhz != 0xFFFFFFFFu) appendf(out, "Min SM clock under load: %u MHz\n", sm_min_mhz);
  }
  if (edge.peak > 0 || hot.peak > 0 || vram.peak > 0) {
    appendf(out, "Temps: edge peak %.0f C", edge.peak);
    if (hot.peak > 0) appendf(out, ", hotspot/junction peak %.0f C", hot.peak);
    if (vram.peak > 0) appendf(out, ", VRAM peak %.0f C", vram.peak);
    appendf(out, "\n");
    if (edge.count > 0 || hot.count > 0 || vram.count > 0) {
      appendf(out, "Temps (mean, warm-excluded):");
      if (edge.count > 0) appendf(out, " edge %.1f C", edge.mean());
      if (hot.count > 0) appendf(out, ", junction %.1f C", hot.mean());
      if (vram.count > 0) appendf(out, ", VRAM %.1f C", vram.mean());
      if (conc.count > 0) appendf(out, ", concentration (junction-edge) %.1f C (peak %.0f)", conc.mean(), conc.peak);
      appendf(out, "\n");
    }
    if (trace_open) appendf(out, "Thermal trace written to %s\n", trace_path.c_str());
  }
  // The load line's parts, each after ", " but the first, which follows "Load: ".
  std::string load;
  const auto part = [&load](const std::string& text) { load += (load.empty() ? " " : ", ") + text; };
  char buf[96];
  if (fan_pct_peak != 0 || fan_rpm_seen) {
    if (fan_pct_peak != 0 && fan_rpm_seen) {
      std::snprintf(buf, sizeof buf, "fan peak %u%% (%u rpm)", fan_pct_peak, fan_rpm_peak);
    } else if (fan_pct_peak != 0) {
      std::snprintf(buf, sizeof buf, "fan peak %u%%", fan_pct_peak);
    } else {
      std::snprintf(buf, sizeof buf, "fan peak %u rpm", fan_rpm_peak);
    }
    part(buf);
  }
  if (vddc_count > 0) {
    std::snprintf(buf, sizeof buf, "VDDC mean %.0f / peak %u mV", vddc_sum_mv / vddc_count, vddc_peak_mv);
    part(buf);
  }
  if (mem_mhz != 0) {
    std::snprintf(buf, sizeof buf, "mem-clk %u MHz", mem_mhz);
    part(buf);
  }
  if (gpu_pct_count > 0) {
    std::snprintf(buf, sizeof buf, "gfx-activity mean %.0f%%", gpu_pct_sum / gpu_pct_count);
    part(buf);
  }
  if (!load.empty()) out += "Load:" + load + "\n";
  return out;
}

}  // namespace xk
