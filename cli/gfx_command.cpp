#include "cli/gfx_command.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cli/accelerator_discovery.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "hal/telemetry/telemetry.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/graphics/gfx_tuning.h"
#include "modules/graphics/renderdoc_hooks.h"
#include "modules/graphics/video_encode_load.h"
#include "report/test_banner.h"

namespace xk {
namespace {

constexpr double kGfxWarmupSeconds = 2.0;

// A mean and peak of one reading.
struct Tally {
  double peak = 0;
  double sum = 0;
  int32_t count = 0;
  void add(double v, bool warm) {
    peak = std::max(peak, v);
    if (!warm) {
      sum += v;
      ++count;
    }
  }
  double mean() const { return count > 0 ? sum / count : 0; }
};

// What the live thread gathers; its doubles, counts and peaks are read only after it is joined.
struct GfxRunStats {
  std::atomic<bool> running{false};
  IGpuTelemetry* telemetry = nullptr;
  double cap_w = 0;
  double power_peak_w = 0;
  double power_sum_w = 0;
  int32_t power_count = 0;
  std::atomic<int32_t> now_w{0}, peak_w{0}, mean_w{0}, cap_int_w{0}, sm_mhz{0};
  uint32_t sm_min_mhz = 0xFFFFFFFFu;
  uint32_t mem_mhz = 0;
  Tally edge, hot, conc, vram;
  uint32_t fan_pct_peak = 0;
  bool fan_rpm_seen = false;
  uint32_t fan_rpm_peak = 0;
  uint32_t vddc_peak_mv = 0;
  double vddc_sum_mv = 0;
  int32_t vddc_count = 0;
  double gpu_pct_sum = 0;
  int32_t gpu_pct_count = 0;
  TelemetryWriter* writer = nullptr;
};

bool collected(ReadingState s) { return s == ReadingState::collected; }
bool usableTemp(ReadingState s) { return s == ReadingState::collected || s == ReadingState::estimated; }

void liveLoadLine(GfxRunStats& st) {
  IGpuTelemetry& t = *st.telemetry;
  const int64_t t0 = clock().nowMs();
  while (st.running.load()) {
    const bool warm = (clock().nowMs() - t0) < kGfxWarmupSeconds * 1000;
    SampleValues sample;
    const PowerReading p = t.power();
    if (collected(p.state)) {
      if (collected(p.enforced_limit_state)) st.cap_w = p.enforced_limit_w;
      const double w = p.power_w;
      if (st.cap_w <= 0 || w <= 1.5 * st.cap_w) {
        st.power_peak_w = std::max(st.power_peak_w, w);
        if (!warm) {
          st.power_sum_w += w;
          ++st.power_count;
        }
        st.now_w = static_cast<int32_t>(w + 0.5);
        st.peak_w = static_cast<int32_t>(st.power_peak_w + 0.5);
        st.mean_w = static_cast<int32_t>((st.power_count > 0 ? st.power_sum_w / st.power_count : w) + 0.5);
        st.cap_int_w = static_cast<int32_t>(st.cap_w + 0.5);
        sample["power_w"] = w;
      }
    }
    const ClockReading c = t.clocks();
    if (collected(c.state)) {
      if (collected(c.sm_state)) {
        st.sm_mhz = static_cast<int32_t>(c.sm_mhz);
        st.sm_min_mhz = std::min(st.sm_min_mhz, c.sm_mhz);
        sample["sm_mhz"] = c.sm_mhz;
      }
      if (collected(c.memory_state)) st.mem_mhz = c.memory_mhz;
    }
    if (st.mem_mhz != 0) sample["mem_mhz"] = st.mem_mhz;
    const Reading edge = t.temperature();
    const Reading hot = t.hotspotTemperature();
    if (usableTemp(edge.state)) {
      st.edge.add(edge.value, warm);
      sample["temp_c"] = edge.value;
    }
    if (usableTemp(hot.state)) {
      st.hot.add(hot.value, warm);
      sample["hotspot_c"] = hot.value;
    }
    if (usableTemp(edge.state) && usableTemp(hot.state)) {
      st.conc.add(hot.value - edge.value, warm);
      sample["concentration_c"] = hot.value - edge.value;
    }
    const Reading vram = t.memoryTemperature();
    if (usableTemp(vram.state)) {
      st.vram.add(vram.value, warm);
      sample["mem_temp_c"] = vram.value;
    }
    const FanReading fan = t.fanSpeed();
    if (collected(fan.state)) {
      if (collected(fan.percent_state)) {
        st.fan_pct_peak = std::max(st.fan_pct_peak, fan.percent);
        sample["fan_pct"] = fan.percent;
      }
      if (collected(fan.rpm_state)) {
        st.fan_rpm_seen = true;
        st.fan_rpm_peak = std::max(st.fan_rpm_peak, fan.rpm);
        sample["fan_rpm"] = fan.rpm;
      }
    }
    const UintReading vddc = t.coreVoltage();
    if (usableTemp(vddc.state)) {
      st.vddc_peak_mv = std::max(st.vddc_peak_mv, vddc.value);
      if (!warm) {
        st.vddc_sum_mv += vddc.value;
        ++st.vddc_count;
      }
      sample["vddc_mv"] = vddc.value;
    }
    const UtilizationReading u = t.utilization();
    if (collected(u.state)) {
      if (!warm) {
        st.gpu_pct_sum += u.gpu_pct;
        ++st.gpu_pct_count;
      }
      sample["gpu_pct"] = u.gpu_pct;
    }
    if (st.writer && st.writer->isOpen()) {
      st.writer->writeSample(0, static_cast<double>(clock().nowMs() - t0) / 1000.0, sample);
    }
    const int32_t cap = st.cap_int_w;
    if (cap >= 1) {
      std::printf("\r  load: %3d W / %d W cap (%d%%)  mean %d  peak %d  SM %d MHz    ", st.now_w.load(), cap,
                  st.now_w.load() * 100 / cap, st.mean_w.load(), st.peak_w.load(), st.sm_mhz.load());
    } else {
      std::printf("\r  load: %3d W  mean %d  peak %d  SM %d MHz    ", st.now_w.load(), st.mean_w.load(), st.peak_w.load(),
                  st.sm_mhz.load());
    }
    std::fflush(stdout);
    const int64_t printed = clock().nowMs();
    while (st.running.load() && clock().nowMs() < printed + 200) clock().sleepMs(std::min<int64_t>(20, printed + 200 - clock().nowMs()));
  }
}

TelemetryHeader gfxTraceHeader() {
  TelemetryHeader h;
  h.stage = "performance";
  h.module = "gfx";
  h.cadence_ms = 200;
  const std::pair<const char*, const char*> fields[] = {
      {"power_w", "W"},     {"temp_c", "C"}, {"hotspot_c", "C"}, {"mem_temp_c", "C"},   {"concentration_c", "C"},
      {"sm_mhz", "MHz"},    {"mem_mhz", "MHz"}, {"fan_pct", "pct"}, {"fan_rpm", "rpm"}, {"vddc_mv", "mV"},
      {"gpu_pct", "pct"}};
  for (const auto& [name, unit] : fields) h.fields.push_back(TelemetryField{name, unit, FieldAvailability::not_stated, ""});
  return h;
}

void printSummary(const GfxRunStats& st, uint64_t frames, double elapsed, bool trace_open, const char* trace_path) {
  std::printf("Rendered %llu frames in %.1f s (%.1f fps).\n", static_cast<unsigned long long>(frames), elapsed,
              elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0);
  if (st.power_count > 0) {
    const double mean = st.power_sum_w / st.power_count;
    std::printf("Board power: sustained mean %.0f W, peak %.0f W", mean, st.power_peak_w);
    if (st.cap_w > 0) {
      std::printf("  /  cap %.0f W  (mean %.0f%%, peak %.0f%% of cap)", st.cap_w, mean * 100 / st.cap_w,
                  st.power_peak_w * 100 / st.cap_w);
    }
    std::printf("\n");
    if (st.sm_min_mhz != 0xFFFFFFFFu) std::printf("Min SM clock under load: %u MHz\n", st.sm_min_mhz);
  }
  if (st.edge.peak > 0 || st.hot.peak > 0 || st.vram.peak > 0) {
    std::printf("Temps: edge peak %.0f C", st.edge.peak);
    if (st.hot.peak > 0) std::printf(", hotspot/junction peak %.0f C", st.hot.peak);
    if (st.vram.peak > 0) std::printf(", VRAM peak %.0f C", st.vram.peak);
    std::printf("\n");
    if (st.edge.count > 0 || st.hot.count > 0 || st.vram.count > 0) {
      std::printf("Temps (mean, warm-excluded):");
      if (st.edge.count > 0) std::printf(" edge %.1f C", st.edge.mean());
      if (st.hot.count > 0) std::printf(", junction %.1f C", st.hot.mean());
      if (st.vram.count > 0) std::printf(", VRAM %.1f C", st.vram.mean());
      if (st.conc.count > 0) std::printf(", concentration (junction-edge) %.1f C (peak %.0f)", st.conc.mean(), st.conc.peak);
      std::printf("\n");
    }
    if (trace_open) std::printf("Thermal trace written to %s\n", trace_path);
  }
  if (st.fan_pct_peak != 0 || st.fan_rpm_seen || st.vddc_count > 0 || st.gpu_pct_count > 0 || st.mem_mhz != 0) {
    std::printf("Load:");
    if (st.fan_pct_peak != 0) std::printf(" fan peak %u%%", st.fan_pct_peak);
    if (st.fan_rpm_seen) {
      if (st.fan_pct_peak != 0) {
        std::printf(" (%u rpm)", st.fan_rpm_peak);
      } else {
        std::printf(" fan peak %u rpm", st.fan_rpm_peak);
      }
    }
    if (st.vddc_count > 0) std::printf(", VDDC mean %.0f / peak %u mV", st.vddc_sum_mv / st.vddc_count, st.vddc_peak_mv);
    if (st.mem_mhz != 0) std::printf(", mem-clk %u MHz", st.mem_mhz);
    if (st.gpu_pct_count > 0) std::printf(", gfx-activity mean %.0f%%", st.gpu_pct_sum / st.gpu_pct_count);
    std::printf("\n");
  }
}

// XK_GFX_VENC_SESSIONS when it is a number from 1 to 4, else 1.
int32_t encodeSessions() {
  const char* v = std::getenv("XK_GFX_VENC_SESSIONS");
  if (!v) return 1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != v && n >= 1 && n <= 4 ? static_cast<int32_t>(n) : 1;
}

}  // namespace

int runGfx(const GfxBurnOptions& options, bool video_encode, bool no_telemetry) {
  raiseProcessPriority();
  printTestHeading("gfx (Vulkan graphics power-burn: rasterizer + ROP + shader cores)",
                   "drives the fixed-function graphics blocks a compute virus cannot reach");
  std::printf("Mode: %s   budget: %.0f s%s\n", options.windowed ? "windowed" : "headless", options.budget_s,
              options.windowed ? "  (close the window to stop early)" : "");
  std::fflush(stdout);
  attachRenderDoc("gfx");

  GfxBurnOptions o = options;
  std::unique_ptr<AcceleratorDiscovery> discovery;
  GfxRunStats st;
  if (!no_telemetry) {
    Result<AcceleratorDiscovery> found = discoverAccelerators(true);
    if (found) discovery = std::make_unique<AcceleratorDiscovery>(std::move(found.value()));
  }
  if (discovery) {
    for (const GpuInfo& gpu : discoveredInventory(*discovery).gpus) {
      if (!gpu.ctx.identity_error.empty()) continue;
      st.telemetry = gpu.ctx.telemetry;
      applyGfxRecipeOverride(o, gpu.ctx.props.die, gpu.ctx.props.compute_capability);
      break;
    }
  }
  if (o.windowed && (o.scene == kGfxStream || o.scene == kGfxEmber || (o.scene == kGfxRaymarch && !o.furgrid))) {
    std::fprintf(stderr, "gfx: this scene is headless-only; running electrons in the window\n");
    o.scene = kGfxElectrons;
  }
  st.running = st.telemetry != nullptr;
  const char* trace_env = std::getenv("XK_GFX_TRACE");
  const std::string trace_path = trace_env ? trace_env : "";
  TelemetryWriter writer(trace_path, "");
  writer.writeHeader(gfxTraceHeader());
  st.writer = &writer;

  std::thread live;
  std::function<std::string()> title;
  std::function<GfxPower()> power;
  if (st.telemetry) {
    live = std::thread(liveLoadLine, std::ref(st));
    power = [&st] { return GfxPower{st.now_w.load(), st.cap_int_w.load()}; };
    title = [&st] {
      char buf[160];
      const int32_t cap = st.cap_int_w, now = st.now_w;
      if (cap >= 1) {
        std::snprintf(buf, sizeof(buf), "quenvale gfx  --  %d W / %d W cap (%d%%)   SM %d MHz", now, cap, now * 100 / cap,
                      st.sm_mhz.load());
      } else {
        std::snprintf(buf, sizeof(buf), "quenvale gfx  --  %d W   SM %d MHz", now, st.sm_mhz.load());
      }
      return std::string(buf);
    };
  }

  const bool venc_only = std::getenv("XK_GFX_VENC_ONLY") != nullptr;
  const bool venc_wanted = venc_only || video_encode || std::getenv("XK_GFX_VENC") != nullptr;
  std::atomic<bool> venc_stop{false};
  std::thread venc;
  bool venc_running = false;
  if (venc_wanted) {
    if (videoEncodeAvailable()) {
      VideoEncodeLoadConfig config;
      config.seconds = 0;
      config.width = 3840;
      config.height = 2160;
      config.constant_qp = 10;
      config.sessions = encodeSessions();
      venc = std::thread([config, &venc_stop] { runVideoEncodeLoad(config, &venc_stop); });
      venc_running = true;
    } else {
      std::fprintf(stderr, "gfx: XK_GFX_VENC set but no working video-encode path -- skipping co-heater\n");
    }
  }

  const int64_t t_start = clock().nowNs();
  uint64_t frames = 0;
  if (venc_only) {
    // Nothing renders: the encoder alone is the load.
    if (venc_running) {
      const double seconds = o.budget_s > 0 ? o.budget_s : 30;
      clock().sleepMs(static_cast<int64_t>(seconds * 1000));
      frames = 1;
    }
  } else {
    std::atomic<bool> stop{false};
    frames = runGfxBurn(o, &stop, title, power);
  }
  venc_stop.exchange(true);
  if (venc.joinable()) venc.join();
  const double elapsed = static_cast<double>(clock().nowNs() - t_start) / 1e9;
  if (live.joinable()) {
    st.running.exchange(false);
    live.join();
    std::printf("\n");
  }
  if (frames == 0) {
    std::printf("No usable Vulkan graphics device -- gfx burn did not run.\n");
    return 3;
  }
  printSummary(st, frames, elapsed, writer.isOpen(), trace_path.c_str());
  return 0;
}

}  // namespace xk
