/*
 * Turns short maximum-power soaks into figures for two choices: between two die recipes, and
 * whether to run the graphics load. Both probes take their soak figures from measureMaxPowerMean,
 * in sequence and with a pause after the first. They look for a stop request between stages,
 * because a shortened stage gives no usable mean. Both also catch standard exceptions and answer
 * with a fallback record.
 */
#include "modules/soak/probe_soaks.h"

#include <atomic>
#include <exception>
#include <thread>

#include "core/clock.h"
#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/card_ordinal.h"
#include "modules/soak/graphics_child.h"
#include "modules/soak/soak_loop.h"
#include "modules/soak/soak_window_merge.h"
#include "modules/soak/soak_window_runner.h"
#include "modules/soak/tensor_heater.h"

namespace xk {

namespace {

constexpr int32_t kProbeSoakS = 8;
constexpr int64_t kProbePauseMs = 1500;
constexpr int64_t kGraphicsStartMs = 3000;
constexpr int64_t kGraphicsSampleMs = 3000;
// The step of both the start wait and the sampling loop: at most about 15 samples in 3 s, and a
// stop is noticed within about one step.
constexpr int64_t kSampleEveryMs = 200;
constexpr double kGraphicsChildS = 8;  // start, sampling and 2 s to spare

bool stopAsked(const TestConfig& config) { return config.should_stop && config.should_stop(); }

// A probe the operator's stop cut short weighs no graphics burn, and the windows after it run none.
GraphicsProbe stoppedGraphicsProbe(GraphicsProbe probe) {
  // Only the graphics fields are reset; shed_w keeps the baseline already measured.
  probe.graphics = false;
  probe.graphics_w = 0;
  return probe;
}

}  // namespace

// The configuration is a copy, so the overrides below never reach the caller's.
double measureMaxPowerMean(const GpuContext& card, TestConfig config, std::set<int32_t>* xids) {
  config.soak_seconds = kProbeSoakS;
  config.max_power = true;
  config.load_probe = -1;
  config.telemetry_path.clear();
  config.on_soak_clock = nullptr;  // a probe is not one of the soak's windows
  TelemetryWriter writer("", "");
  const Result<GpuModuleResult> soak = runSoakLoop(card, config, &writer, xids);
  const double mean = soak ? metricOr(*soak, metric::power_w_mean, 0) : 0;
  GpuRuntime& rt = runtimeOf(card, Vendor::NVIDIA);
  // Waits for outstanding device work and then takes the pending error, so neither carries over
  // into what runs next.
  rt.deviceSynchronize();
  rt.getLastError();
  // A NaN mean also becomes 0, since NaN > 0 is false.
  return mean > 0 ? mean : 0;
}

DieProbe runDieProbe(const GpuContext& card, const TestConfig& config, const DieProbeCandidates& candidates,
                     std::set<int32_t>* xids) {
  DieProbe probe;
  GpuRuntime& rt = runtimeOf(card, Vendor::NVIDIA);
  try {
    const int ordinal = cudaOrdinal(card);
    DeviceProperties props;
    if (rt.setDevice(ordinal) != gpu_status::kSuccess || rt.getDeviceProperties(&props, ordinal) != gpu_status::kSuccess) {
      rt.getLastError();
      return probe;
    }
    {
      // This heater only finds out which recipe the card gets with no code requested (0). It is
      // released before the early return and before either soak starts.
      TensorHeater heater(rt);
      const Result<bool> chosen = chooseMmaRecipe(heater, props, MmaRole::Die, 0);
      const bool ours = chosen && *chosen && heater.recipe.id == candidates.first;
      heater.release();
      if (!ours) {
        rt.getLastError();
        return probe;
      }
    }
    TestConfig soak = config;
    soak.mma_recipe = candidates.first;
    probe.first_w = measureMaxPowerMean(card, soak, xids);
    clock().sleepMs(kProbePauseMs);
    if (stopAsked(config)) return probe;  // the first recipe's figure alone decides nothing
    soak.mma_recipe = candidates.second;
    probe.second_w = measureMaxPowerMean(card, soak, xids);
    // A stop during the second soak may have shortened it, so the pair counts only if none has
    // been asked for by now.
    probe.measured = !stopAsked(config);
  } catch (const std::exception&) {
    rt.getLastError();
    // Discards a first figure already taken, so a failure never leaves a half-filled record.
    probe = DieProbe{};
  }
  return probe;
}

GraphicsProbe runGraphicsProbe(const GpuContext& card, const TestConfig& config, std::set<int32_t>* xids,
                               const std::string& gfx_program) {
  GraphicsProbe probe;
  try {
    TestConfig baseline = config;
    baseline.load_gfx = false;
    probe.shed_w = measureMaxPowerMean(card, baseline, xids);
    clock().sleepMs(kProbePauseMs);
    if (stopAsked(config)) return stoppedGraphicsProbe(probe);

    std::atomic<bool> stop{false};
    bool child_ok = false;
    const int vendor = static_cast<int>(pciVendorOf(card));
    // The probe weighs the graphics burn's power, so its child renders the whole burn on any machine.
    std::thread child([&] { child_ok = runGraphicsChild(gfx_program, kGraphicsChildS, &stop, vendor, false, 1.0,
                                                                card.props.pci_bus_id); });
    // The child is stopped and joined however the sampling ends.
    struct StopAndJoin {
      std::atomic<bool>& stop;
      std::thread& child;
      void now() {
        // The destructor calls this again after the explicit call has joined; joinable() is then
        // false and nothing happens.
        if (!child.joinable()) return;
        stop.exchange(true);
        child.join();
      }
      // Being declared last, ender is destroyed first, while stop, child and child_ok still exist.
      // Destroying a std::thread that is still joinable would terminate the process.
      ~StopAndJoin() { now(); }
    } ender{stop, child};
    for (int64_t waited = 0; waited < kGraphicsStartMs && !stopAsked(config); waited += kSampleEveryMs)
      clock().sleepMs(kSampleEveryMs);
    double sum = 0;
    int count = 0;
    const int64_t until = clock().nowMs() + kGraphicsSampleMs;
    while (clock().nowMs() < until && !stopAsked(config)) {
      clock().sleepMs(kSampleEveryMs);
      const LiveSample s = readLiveSample(card.telemetry);
      // A reading without power is left out of the count too: 300 W, 320 W and one missing reading
      // average 310 W, not 207 W.
      if (!s.has_power) continue;
      sum += s.power_w;
      ++count;
    }
    // The join must come before child_ok is read: it is a plain bool written by the child thread,
    // and the join orders that write before the read.
    ender.now();
    if (stopAsked(config)) return stoppedGraphicsProbe(probe);
    probe.graphics_w = child_ok && count > 0 ? sum / count : 0;
    probe.graphics = graphicsProbeAnswer(probe.shed_w, probe.graphics_w);
  } catch (const std::exception&) {
    runtimeOf(card, Vendor::NVIDIA).getLastError();
    probe.graphics = true;
  }
  return probe;
}

}  // namespace xk
