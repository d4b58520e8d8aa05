#include "modules/soak/amd/amd_soak_leg.h"

#include <atomic>
#include <exception>
#include <thread>

#include "core/metric_ids.h"
#include "modules/soak/amd/amd_gfx_child.h"
#include "modules/common/evidence_text.h"

namespace xk {
namespace rocm {

namespace {

void soakWorker(const SoakRunContext& run, const TestConfig& leg_config, const AmdSoakLeg& leg, size_t position,
                GpuModuleResult& slot) {
  const GpuContext& gpu = (*run.cards)[position];
  try {
    slot = amdSoakHeater(*run.rt, gpu, leg_config, leg);
  } catch (const std::exception& e) {
    noteHostException(slot, gpu.index, e.what());
  } catch (...) {
    noteHostException(slot, gpu.index, "unknown exception in soak worker");
  }
}

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

AmdSoakLeg workerLegFor(const OwnHeatPlan& plan, bool edge_leg, bool hot_leg) {
  AmdSoakLeg leg;
  leg.hot_leg = hot_leg;
  leg.cap_source = edge_leg ? 1 : 2;
  leg.read_blocks = !plan.enabled ? -1 : edge_leg ? plan.read_blocks : 0;
  leg.gemm_n = edge_leg ? plan.edge_n : 4096;
  leg.read_alone = edge_leg && plan.enabled && plan.all_cdna;
  return leg;
}

TestConfig legConfig(const TestConfig& run, int32_t seconds, bool edge_leg, bool split) {
  TestConfig c = run;
  c.soak_seconds = seconds;
  c.cap_source = !split ? "any" : edge_leg ? "edge_power" : "hotspot";
  return c;
}

void runSoakLeg(const SoakRunContext& run, std::vector<GpuModuleResult>& results, bool edge_leg, int32_t seconds,
                bool hot_leg) {
  const char* window = edge_leg ? kEdgeLegWindow : kHotspotLegWindow;
  run.writer->writeMark("window_open", window, -1);
  const std::vector<GpuContext>& cards = *run.cards;
  results.assign(cards.size(), GpuModuleResult{});

  std::atomic<bool> stop{false};
  std::atomic<bool> child_ok{true};
  std::atomic<bool> burn_failed{false};
  uint64_t frames = 0;
  const GfxLoadState load{&stop, &child_ok, &burn_failed, &frames};

  const TestConfig leg_config = legConfig(*run.config, seconds, edge_leg, run.split);
  // The first card's leg keeps the soak's clock; the others run the same leg beside it.
  TestConfig beside = leg_config;
  beside.on_soak_clock = nullptr;
  AmdSoakLeg leg = workerLegFor(run.own_heat, edge_leg, hot_leg);
  leg.graphics_heats = run.graphics_leg;
  leg.burn_failed = &burn_failed;
  leg.writer = run.writer;

  std::thread graphics;
  std::vector<std::thread> workers;
  workers.reserve(cards.size());
  try {
    if (seconds > 0 && run.graphics_leg && !cards.empty()) {
      // A run from the desktop application hands its flag on to the load: the burn runs as a child,
      // so the Vulkan device and any fault of the renderer stay out of the application's process.
      const bool child = run.config->gfx_subprocess || run.config->desktop_run;
      graphics = std::thread(graphicsBurnChild, edge_leg, child, static_cast<double>(seconds),
                             run.vendor_id, run.pci_bus_id, run.gfx_program, run.config->work_scale, load);
    }
    for (size_t i = 0; i < cards.size(); ++i)
      workers.emplace_back(soakWorker, std::cref(run), std::cref(i == 0 ? leg_config : beside), std::cref(leg), i,
                           std::ref(results[i]));
  } catch (...) {
    joinAll(workers);
    stop.exchange(true);
    if (graphics.joinable()) graphics.join();
    throw;
  }
  joinAll(workers);
  stop.exchange(true);
  if (graphics.joinable()) graphics.join();

  if (results.size() == 1) {
    if (frames > 0) setMetric(results[0], metric::graphics_burn_frames_count, Measurement(static_cast<double>(frames)));
    if (seconds > 0 && run.graphics_leg && !child_ok.load()) raiseFlag(results[0], metric::graphics_burn_child_failed_flag);
  }
  run.writer->writeMark("window_close", window, -1);
}

}  // namespace rocm
}  // namespace xk
