#include "modules/soak/soak_window_runner.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/metric_ids.h"
#include "core/work_scale.h"
#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/card_workers.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/graphics/gfx_tuning.h"
#include "modules/graphics/raytrace_module.h"
#include "modules/soak/graphics_child.h"
#include "modules/soak/heater_plan.h"
#include "modules/soak/soak_loop.h"
#include "modules/soak/soak_notes.h"
#include "modules/common/evidence_text.h"
#include "modules/xid_judgement.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr uint32_t kNvidiaPciVendor = 0x10DE;
constexpr uint32_t kAmdPciVendor = 0x1002;
constexpr int32_t kLeastBurnSide = 16;       // the headless burn's smallest target
constexpr uint64_t kLeastBurnFrames = 3;     // one frame in each of the burn's frame slots
// A scaled burn's frames stand at least a frame of the card's burn apart in the machine's time (the
// burn holds a card's frame near its 16 ms budget: the graphics_frames_per_s row), so a window draws
// the card's cadence of frames, not as many as the host's renderer can: the card reads busy between
// them all the same, as a frame counts as load until the burn sees it complete, and it sees a slot's
// frame only when it reuses the slot. The clock also stands still while the host emulates the cards'
// work (the hot tail's exact check), and the renderer had drawn frames there in no time of the
// card's: a third of a one-card window's frames in its 18 ms tail.
double scaledFrameGapMs() { return 1000.0 / soakRepetition("graphics_frames_per_s").value; }

// A shared load's thread; one the system refuses to start is a load that did not run.
template <typename Body>
std::thread startLoad(Body body, bool& started) {
  try {
    std::thread t(std::move(body));
    started = true;
    return t;
  } catch (const std::system_error&) {
    started = false;
    return {};
  }
}

void stopAndJoin(std::atomic<bool>& stop, std::thread& t) {
  stop.exchange(true);
  if (t.joinable()) t.join();
}

}  // namespace

uint32_t pciVendorOf(const GpuContext& card) {
  switch (card.props.vendor) {
    case Vendor::NVIDIA: return kNvidiaPciVendor;
    case Vendor::AMD: return kAmdPciVendor;
    default: return 0;
  }
}

ScaledGraphics scaledGraphicsLoad(double budget_s, double work_scale) {
  ScaledGraphics g;
  if (!(work_scale > 0 && work_scale < 1)) return g;
  g.side = static_cast<int32_t>(std::lround(
      scaleRepetition(soakRepetition("graphics_frame_side").value, work_scale, kLeastBurnSide)));
  const double real_frames = std::max(budget_s, 0.0) * soakRepetition("graphics_frames_per_s").value;
  g.instance_share = scaleRepetition(1.0, work_scale);
  g.max_frames = static_cast<uint64_t>(std::llround(
      std::max(scaleRepetition(real_frames, work_scale, static_cast<double>(kLeastBurnFrames)),
               static_cast<double>(kLeastBurnFrames))));
  return g;
}

void scaleGraphicsBurn(GfxBurnOptions& options, double work_scale) {
  if (!(work_scale > 0 && work_scale < 1)) return;
  const ScaledGraphics scaled = scaledGraphicsLoad(options.budget_s, work_scale);
  if (scaled.side > 0) options.res = scaled.side;
  if (scaled.max_frames > 0) options.max_frames = scaled.max_frames;
  options.instance_share = scaled.instance_share;
  options.min_frame_gap_ms = scaledFrameGapMs();
}

double pacedFrameGapMs(double budget_s, double work_scale) {
  if (!(work_scale > 0 && work_scale < 1)) return 0;
  const ScaledGraphics scaled = scaledGraphicsLoad(budget_s, work_scale);
  const double spread_ms = std::max(budget_s, 0.0) * 1000.0 / static_cast<double>(scaled.max_frames);
  return std::max(scaledFrameGapMs(), spread_ms);
}

void paceGraphicsBurn(GfxBurnOptions& options, double work_scale) {
  if (!(work_scale > 0 && work_scale < 1)) return;
  options.min_frame_gap_ms = scaledFrameGapMs();
  options.later_frame_gap_ms = pacedFrameGapMs(options.budget_s, work_scale);
}

TestConfig cardWindowConfig(const TestConfig& window, size_t card_count) {
  TestConfig w = window;
  if (card_count > 1) w.load_gfx = false;
  return w;
}

WindowGraphicsLoad windowGraphicsLoadOf(const TestConfig& window, const std::vector<GpuContext>& cards,
                                        const std::string& program) {
  WindowGraphicsLoad load;
  load.budget_s = window.soak_seconds + window.hot_check_long_s;
  load.subprocess = window.gfx_subprocess;
  load.temp_n_power = window.gfx_temp_n_power;
  load.program = program;
  load.work_scale = window.work_scale;
  if (!cards.empty()) {
    load.die = cards.front().props.die;
    load.compute_capability = cards.front().props.compute_capability;
    load.vendor_id = pciVendorOf(cards.front());
    load.pci_bus_id = cards.front().props.pci_bus_id;
    load.heats_alone =
        heaterRoles(cardWindowConfig(window, cards.size()), hasHbmMemory(cards.front())).graphics_alone;
  }
  return load;
}

GfxBurnOptions windowBurnOptions(const WindowGraphicsLoad& load) {
  GfxBurnOptions options;
  options.budget_s = load.budget_s;
  options.temp_n_power = load.temp_n_power;
  options.vendor_id = load.vendor_id;
  options.pci_bus_id = load.pci_bus_id;
  applyGfxRecipeOverride(options, load.die, load.compute_capability);
  scaleGraphicsBurn(options, load.work_scale);
  // The window's heat renders until the window ends: the card reads busy only while a frame is in
  // flight, so its scaled frames are spread over the window instead of drawn at its start.
  if (load.heats_alone) {
    options.max_frames = 0;
    paceGraphicsBurn(options, load.work_scale);
  }
  return options;
}

bool runWindowGraphicsLoad(const WindowGraphicsLoad& load, const std::atomic<bool>* stop, uint64_t* frames) {
  if (load.subprocess)
    return runGraphicsChild(load.program, load.budget_s, stop, static_cast<int>(load.vendor_id), load.temp_n_power,
                            load.work_scale, load.pci_bus_id);
  bool hung = false;
  *frames = runGfxBurn(windowBurnOptions(load), stop, {}, {}, &hung);
  return (*frames > 0 && !hung) || !(load.budget_s > 0);
}

void soakGpuWorker(const GpuContext& card, const TestConfig& window, TelemetryWriter* writer, GpuModuleResult& slot) {
  std::set<int32_t> xids;
  Result<GpuModuleResult> loop = runSoakLoop(card, window, writer, &xids);
  if (loop) {
    slot = std::move(loop.value());
    return;
  }
  slot.gpu_index = card.index;
  slot.status = Status::Inconclusive;
  slot.failure = loop.error();
  runtimeOf(card, Vendor::NVIDIA).getLastError();
  collectXidCodes(card.telemetry, xids, nullptr);
  judgeXids(slot, xids);
}

std::vector<GpuModuleResult> runSoakWindow(SoakWindowContext& ctx, const TestConfig& window, bool graphics,
                                           const char* label) {
  const std::string name = label == nullptr ? "" : label;
  const std::vector<GpuContext>& cards = *ctx.gpus;
  if (label != nullptr && ctx.config->on_stress_label) ctx.config->on_stress_label(name);
  ctx.writer->writeMark("window_open", name, -1);
  ctx.window_start_ns = clock().nowNs();

  const double budget_s = window.soak_seconds + window.hot_check_long_s;
  // A window that opens after the operator's stop ends at once: it starts no shared load.
  const bool stopped = window.should_stop && window.should_stop();
  std::atomic<bool> rt_stop{false}, gfx_stop{false};
  uint64_t dispatches = 0, frames = 0;
  bool gfx_ok = true, rt_started = false, gfx_started = false;
  std::thread raytrace, gfx;
  if (window.load_raytrace && window.soak_seconds > 0 && !cards.empty() && !stopped)
    raytrace = startLoad([&] { dispatches = runRayTraceLoad(budget_s, &rt_stop); }, rt_started);
  if (graphics && window.soak_seconds > 0 && !stopped) {
    const WindowGraphicsLoad load = windowGraphicsLoadOf(window, cards, ctx.gfx_program);
    gfx = startLoad([&gfx_ok, &gfx_stop, &frames, load] { gfx_ok = runWindowGraphicsLoad(load, &gfx_stop, &frames); },
                    gfx_started);
    if (!gfx_started) gfx_ok = false;
  }

  // The first card's loop keeps the soak's clock; the others run the same window beside it.
  const TestConfig first = cardWindowConfig(window, cards.size());
  TestConfig beside = first;
  beside.on_soak_clock = nullptr;
  std::vector<GpuModuleResult> results;
  try {
    results = runOnEveryCard(burninStep().name, cards, "soak worker", [&](size_t position, GpuModuleResult& slot) {
                soakGpuWorker(cards[position], position == 0 ? first : beside, ctx.writer, slot);
              }).per_gpu;
  } catch (...) {
    stopAndJoin(rt_stop, raytrace);
    stopAndJoin(gfx_stop, gfx);
    throw;
  }
  stopAndJoin(rt_stop, raytrace);
  stopAndJoin(gfx_stop, gfx);

  if (results.size() == 1) {
    if (dispatches > 0)
      setMetric(results[0], metric::raytrace_burn_dispatches_count, Measurement(static_cast<double>(dispatches)));
    if (frames > 0) setMetric(results[0], metric::graphics_burn_frames_count, Measurement(static_cast<double>(frames)));
    if (graphics && window.soak_seconds > 0 && !gfx_ok) raiseFlag(results[0], metric::graphics_burn_child_failed_flag);
  }
  ctx.writer->writeMark("window_close", name, -1);
  ctx.heater_seconds += static_cast<double>(clock().nowNs() - ctx.window_start_ns) / 1e9;
  return results;
}

}  // namespace xk
