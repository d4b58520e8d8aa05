#include "cli/gfx_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

#include "cli/accelerator_discovery.h"
#include "cli/gfx_load_stats.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "core/work_scale.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/graphics/gfx_tuning.h"
#include "modules/graphics/renderdoc_hooks.h"
#include "modules/graphics/video_encode_load.h"
#include "modules/soak/soak_window_runner.h"
#include "report/test_banner.h"

namespace xk {
namespace {


constexpr double kGfxWarmupSeconds = 2.0;
// How often the stop watcher looks at the stop request, in host milliseconds.
constexpr int kStopLookMs = 20;

// The live thread: a tick every 200 ms on the process clock while `running`. The live line is
// redrawn in place only on a console: into a file or a pipe its frames would pile up.
void liveLoadLine(GfxLoadStats& st, IGpuTelemetry& t, TelemetryWriter& writer, const std::atomic<bool>& running,
                  bool draw) {
  const int64_t t0 = clock().nowMs();
  while (running.load()) {
    const bool warm = (clock().nowMs() - t0) < kGfxWarmupSeconds * 1000;
    const SampleValues sample = st.tick(t, warm);
    if (writer.isOpen()) writer.writeSample(0, static_cast<double>(clock().nowMs() - t0) / 1000.0, sample);
    if (draw) {
      std::printf("%s", st.liveLine().c_str());
      std::fflush(stdout);
    }
    const int64_t printed = clock().nowMs();
    while (running.load() && clock().nowMs() < printed + 200) {
      clock().sleepMs(std::min<int64_t>(20, printed + 200 - clock().nowMs()));
    }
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

// XK_GFX_VENC_SESSIONS when it is a number from 1 to 4, else 1.
int32_t encodeSessions() {
  const char* v = std::getenv("XK_GFX_VENC_SESSIONS");
  if (!v) return 1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != v && n >= 1 && n <= 4 ? static_cast<int32_t>(n) : 1;
}

// Raises `stop` at the operator's first stop, until `done`.
void watchStop(std::atomic<bool>& stop, const std::atomic<bool>& done) {
  while (!done.load()) {
    if (stopRequested()) {
      stop.exchange(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopLookMs));
  }
}

// Waits `seconds` of the process clock, or until `stop`.
void waitOrStop(double seconds, const std::atomic<bool>& stop) {
  const int64_t until = clock().nowMs() + static_cast<int64_t>(seconds * 1000);
  while (!stop.load() && clock().nowMs() < until) clock().sleepMs(std::min<int64_t>(50, until - clock().nowMs()));
}

}  // namespace

int runGfx(const GfxBurnOptions& options, bool video_encode, bool no_telemetry, double work_scale) {
  raiseProcessPriority();
  installStopHandler(true);
  printTestHeading("check.banner.gfx");
  std::printf("Mode: %s   budget: %.0f s%s\n", options.windowed ? "windowed" : "headless", options.budget_s,
              options.windowed ? "  (close the window to stop early)" : "");
  std::fflush(stdout);
  attachRenderDoc("gfx");

  GfxBurnOptions o = options;
  std::unique_ptr<AcceleratorDiscovery> discovery;
  GfxLoadStats st;
  IGpuTelemetry* telemetry = nullptr;
  if (!no_telemetry) {
    Result<AcceleratorDiscovery> found = discoverAccelerators(true);
    if (found) discovery = std::make_unique<AcceleratorDiscovery>(std::move(found.value()));
  }
  // A simulated machine's cards render the machine's share of the burn's frames, as a soak's child
  // does (a parent that scaled its child already said so with --gfx-work-scale).
  double scale = work_scale;
  if (discovery) {
    for (const GpuInfo& gpu : discoveredInventory(*discovery).gpus) {
      if (!gpu.ctx.identity_error.empty()) continue;
      telemetry = gpu.ctx.telemetry;
      applyGfxRecipeOverride(o, gpu.ctx.props.die, gpu.ctx.props.compute_capability);
      if (!(scale < 1)) scale = gpuRuntime(gpu.ctx.props.vendor).workScale();
      break;
    }
  }
  if (o.windowed && (o.scene == kGfxStream || o.scene == kGfxEmber || (o.scene == kGfxRaymarch && !o.furgrid))) {
    std::fprintf(stderr, "gfx: this scene is headless-only; running electrons in the window\n");
    o.scene = kGfxElectrons;
  }
  scaleGraphicsBurn(o, scale);
  if (scale > 0 && scale < 1 && work_scale >= 1) {
    std::printf("simulated machine: repeated work scaled to %s (frames of %d px, at most %llu)\n",
                workScaleText(scale).c_str(), o.res, static_cast<unsigned long long>(o.max_frames));
    std::fflush(stdout);
  }
  const bool draw_live = ::isatty(STDOUT_FILENO) == 1;
  std::atomic<bool> running{telemetry != nullptr};
  const char* trace_env = std::getenv("XK_GFX_TRACE");
  const std::string trace_path = trace_env ? trace_env : "";
  TelemetryWriter writer(trace_path, "");
  writer.writeHeader(gfxTraceHeader());

  std::thread live;
  std::function<std::string()> title;
  std::function<GfxPower()> power;
  if (telemetry) {
    live = std::thread(liveLoadLine, std::ref(st), std::ref(*telemetry), std::ref(writer), std::cref(running), draw_live);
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

  // The operator's first stop ends the burn after its frame in flight; what was measured until then
  // is summarised, and the run counts as cut short.
  std::atomic<bool> stop{false};
  std::atomic<bool> burn_done{false};
  std::thread stop_watch(watchStop, std::ref(stop), std::cref(burn_done));
  const int64_t t_start = clock().nowNs();
  uint64_t frames = 0;
  bool hung = false;
  if (venc_only) {
    // Nothing renders: the encoder alone is the load.
    if (venc_running) {
      waitOrStop(o.budget_s > 0 ? o.budget_s : 30, stop);
      frames = 1;
    }
  } else {
    frames = runGfxBurn(o, &stop, title, power, &hung);
  }
  burn_done.exchange(true);
  stop_watch.join();
  venc_stop.exchange(true);
  if (venc.joinable()) venc.join();
  const double elapsed = static_cast<double>(clock().nowNs() - t_start) / 1e9;
  if (live.joinable()) {
    running.exchange(false);
    live.join();
    if (draw_live) std::printf("\n");
  }
  const bool stopped = stopRequested();
  // A frame the card never finished ended the burn: the load did not run its time, whatever the
  // frames before it showed.
  if (hung) {
    if (frames > 0) std::printf("%s", st.summary(frames, elapsed, writer.isOpen(), trace_path).c_str());
    std::printf(tr("check.gfx.hung"), elapsed, o.budget_s);
    std::printf("\n");
    return 3;
  }
  if (frames == 0 && !stopped) {
    std::printf("No usable Vulkan graphics device -- gfx burn did not run.\n");
    return 3;
  }
  std::printf("%s", st.summary(frames, elapsed, writer.isOpen(), trace_path).c_str());
  if (!stopped) return 0;
  std::printf(tr("check.gfx.stopped"), elapsed, o.budget_s);
  std::printf("\n");
  return 3;
}

}  // namespace xk
