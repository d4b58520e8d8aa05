/*
 * Turns the bad words of a sweep into repeated short kernel launches on one chunk of the claim,
 * and decides after each launch whether another may follow. locateThermally is the entry: it
 * settles limits and target, uploads the offsets, and wraps launch, error check and wait in a
 * closure. hammerUntilStopped calls that closure without knowing the runtime, reading temperatures
 * between calls. Both write to the same metric map and evidence string, so a refused, stopped or
 * aborted run can be told apart afterwards.
 */
#include "modules/memory/vram_thermal.h"

#include <algorithm>
#include <cstdio>

#include "core/clock.h"
#include "core/metric_catalog.h"
#include "modules/memory/vram_kernels.h"

namespace xk {
namespace {

// Multiplied by the level in the launch shape: level 3 gives 3 x 128 = 384 threads per pulse.
constexpr int32_t kHammerThreads = 128;
constexpr int32_t kHammerRounds = 4000;
// Compared between two successive die readings, not with the starting temperature; a rise of
// exactly 8 still goes on.
constexpr double kFastRiseC = 8;

// An unset callback counts as no request, and testing it first keeps it from being called.
bool stopAsked(const TestConfig& config) { return config.should_stop && config.should_stop(); }

void setFlag(MetricMap& metrics, uint16_t id, double v) { metrics[metricName(id)] = Measurement(v); }

}  // namespace

ThermalParams thermalParams(const TestConfig& config, bool memory_usable) {
  ThermalParams p;
  p.memory_usable = memory_usable;
  p.level = std::clamp(config.vram_thermal_level, 1, 5);
  // Must come before the pause is computed, which depends on the final level: a requested 5
  // without memory readings becomes 3, so the pause is 130 ms instead of 50.
  if (!memory_usable) p.level = std::min(p.level, 3);
  p.die_cap_c = config.vram_thermal_max_c > 0 ? config.vram_thermal_max_c : 70;
  // Zero or a negative setting selects the default, which is shorter when the memory chips cannot
  // be watched.
  p.limit_s = config.vram_thermal_secs > 0 ? config.vram_thermal_secs : memory_usable ? 60 : 45;
  // Higher levels rest less: level 1 waits 210 ms, level 5 waits 50 ms.
  p.pause_ms = std::max(40, 250 - 40 * p.level);
  return p;
}

std::optional<HammerTarget> hammerTarget(const VramClaim& claim, const std::vector<uint64_t>& bad_words) {
  // Repeated indices count each time here, since duplicates are removed only from the final
  // offsets.
  std::vector<uint64_t> per_chunk(claim.sizes.size(), 0);
  for (uint64_t w : bad_words) {
    const int64_t c = claim.chunkOf(w);
    if (c >= 0) per_chunk[static_cast<size_t>(c)] += 1;
  }
  // max_element returns the first of equal maxima, which is what makes the lowest chunk win a tie.
  const auto top = std::max_element(per_chunk.begin(), per_chunk.end());
  // A claim without chunks yields end(), so that test has to precede the dereference.
  if (top == per_chunk.end() || *top == 0) return std::nullopt;
  HammerTarget target;
  target.chunk = static_cast<size_t>(top - per_chunk.begin());
  for (uint64_t w : bad_words) {
    // Offsets are relative to the chunk's first word: with a base of 1000, word 1007 becomes 7.
    if (claim.chunkOf(w) == static_cast<int64_t>(target.chunk)) target.offsets.push_back(w - claim.base[target.chunk]);
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(target.offsets.begin(), target.offsets.end());
  target.offsets.erase(std::unique(target.offsets.begin(), target.offsets.end()), target.offsets.end());
  return target;
}

Result<Unit> hammerUntilStopped(IGpuTelemetry& card, const ThermalParams& params, size_t cells, const PulseFn& pulse,
                                const TestConfig& config, MetricMap& metrics, std::string& evidence) {
  // Baseline for the displayed rise and, through previous, for the first fast-rise test.
  const double start = card.temperature().value;
  std::printf("\n  thermal-locate: HEATSINK OFF -- gently hammering %zu faulty cell(s) at level %d.\n"
              "                  Watch your IR camera/probe: the hot GDDR chip is the candidate.\n",
              cells, params.level);
  if (params.memory_usable) {
    std::printf("                  SAFETY: memory-temp cap %dC, die cap %dC, %ds max, pulsed.\n",
                static_cast<int>(kThermalMemoryCapC), static_cast<int>(params.die_cap_c), params.limit_s);
  } else {
    std::printf("                  WARNING: this card does NOT expose memory-chip temperature --\n"
                "                  GPU/die temp does NOT protect the bare chips. Load is gentle &\n"
                "                  pulsed; WATCH the camera and Ctrl-C once you spot the hot chip\n"
                "                  or if it climbs. (%ds max, level capped at 3.)\n",
                params.limit_s);
  }
  std::fflush(stdout);
  const int64_t t0 = clock().nowMs();
  double previous = start, peak_die = start, peak_memory = 0;
  bool lost = false;
  const char* reason = nullptr;
  while (reason == nullptr) {
    // The pulse comes before the readings, so one is launched even if a stop condition already
    // holds. On failure the function leaves before the metrics and closing line are written; the
    // caller records the error instead.
    if (Result<Unit> r = pulse(); !r) {
      std::printf("\n");
      return r.error();
    }
    const Reading die_reading = card.temperature();
    const Reading memory_reading = card.memoryTemperature();
    if (die_reading.state != ReadingState::collected) {
      reason = "die temperature reading lost";
      lost = true;
      break;
    }
    // Applies only if the memory reading was usable at the start; a card that never had one
    // continues on the die temperature alone.
    if (params.memory_usable && !readingUsable(memory_reading.state)) {
      reason = "memory temperature reading lost";
      lost = true;
      break;
    }
    const double die = die_reading.value;
    // Zero stands for no reading: it selects the shorter console line and keeps the memory cap and
    // the memory peak out of play.
    const double memory = readingUsable(memory_reading.state) ? memory_reading.value : 0;
    if (memory > 0) {
      std::printf("                  mem %.0fC  die %.0fC (+%.0f)        \r", memory, die, die - start);
    } else {
      std::printf("                  die %.0fC (started %.0f, +%.0f)        \r", die, start, die - start);
    }
    std::fflush(stdout);
    peak_die = std::max(peak_die, die);
    peak_memory = std::max(peak_memory, memory);
    const ThrottleReasons throttle = card.throttleReasons();
    // The first condition that holds names the reason, so the temperature caps take precedence
    // over an operator stop or the time limit when several are true at once.
    if (memory > 0 && memory >= kThermalMemoryCapC) {
      reason = "memory temp cap";
    } else if (die >= params.die_cap_c) {
      reason = "die temp cap";
    } else if (die - previous > kFastRiseC) {
      // With a previous reading of 50, 58 goes on and 59 stops.
      reason = "fast rise (safety)";
    } else if (throttle.state == ReadingState::collected && (throttle.sw_thermal || throttle.hw_thermal)) {
      reason = "thermal throttle";
    } else if (stopAsked(config)) {
      // Whole seconds, rounded down: a limit of 60 is reached at 60000 ms, not at 59999. It is
      // tested only between pulses, so a running pulse is never cut short.
      reason = "stopped by operator";
    } else if ((clock().nowMs() - t0) / 1000 >= params.limit_s) {
      reason = "time limit";
    } else {
      clock().sleepMs(params.pause_ms);
      previous = die;
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  setFlag(metrics, metric::vram_thermal_locate_flag, 1);
  setFlag(metrics, metric::vram_thermal_level_code, params.level);
  // Losing a reading is reported as a diagnostic error, and the peaks gathered so far are left out
  // of the metrics.
  if (lost) {
    setFlag(metrics, metric::vram_thermal_diagnostic_error_flag, 1);
  } else {
    setFlag(metrics, metric::vram_thermal_edge_c_peak, peak_die);
    if (peak_memory > 0) setFlag(metrics, metric::vram_thermal_memory_c_peak, peak_memory);
  }
  char line[320];
  std::snprintf(line, sizeof line,
                "thermal-locate: hammered %zu faulty cell(s) at level %d (stopped: %s) -- the hottest GDDR chip under "
                "your camera is the replacement candidate ",
                cells, params.level, reason);
  // Appended whatever the evidence's length: the read-back lines of a failing sweep alone pass the
  // limit, and this line is what the technician at the camera needs on record.
  evidence += line;
  return Unit{};
}

void locateThermally(VramSweepDevice& dev, const GpuContext& gpu, const TestConfig& config, SweepTally& tally,
                     MetricMap& metrics) {
  // A flag of 0 marks a refusal, while hammerUntilStopped sets 1 once its loop has ended.
  if (!gpu.telemetry || gpu.telemetry->temperature().state != ReadingState::collected) {
    setFlag(metrics, metric::vram_thermal_locate_flag, 0);
    tally.evidence += "thermal-locate REFUSED: no temperature telemetry -- unsafe with the heatsink off ";
    return;
  }
  IGpuTelemetry& card = *gpu.telemetry;
  // Memory readability is sampled once and fixed for the run, so a later loss becomes a stop
  // reason rather than a switch to the other limits.
  const ThermalParams params = thermalParams(config, readingUsable(card.memoryTemperature().state));
  std::optional<HammerTarget> target = hammerTarget(dev.claim, tally.bad_words);
  if (!target) return;
  GpuRuntime& rt = dev.rt;
  DeviceBuffer<uint64_t> daddr(rt);
  if (daddr.allocate(target->offsets.size()) != 0) return;
  const std::vector<uint64_t>& haddr = target->offsets;
  // The lambda gathers upload, launch and wait failures into one result, handled once below.
  Result<Unit> ran = [&]() -> Result<Unit> {
    if (int st = rt.memcpy(daddr.get(), haddr.data(), haddr.size() * sizeof(uint64_t), CopyKind::HostToDevice)) {
      return gpuCallError(rt,
                          "cudaMemcpy(daddr.get(), haddr.data(), haddr.size() * sizeof(unsigned long long), "
                          "cudaMemcpyHostToDevice)",
                          st);
    }
    const LaunchShape shape{Dim3{static_cast<uint32_t>(params.level), 1, 1}, Dim3{kHammerThreads, 1, 1}, 0, nullptr};
    const VramHammerArgs args{dev.claim.chunk(target->chunk), daddr.get(), static_cast<int32_t>(haddr.size()),
                              kHammerRounds};
    const PulseFn pulse = [&]() -> Result<Unit> {
      // The launch's outcome is fetched through getLastError. The synchronize then waits for the
      // kernel, so the temperatures are read after the pulse has finished and the pause is real
      // idle time.
      rt.launch(kVramHammerKernel, shape, args);
      if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
      if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);
      return Unit{};
    };
    return hammerUntilStopped(card, params, haddr.size(), pulse, config, metrics, tally.evidence);
  }();
  if (!ran) {
    setFlag(metrics, metric::vram_thermal_diagnostic_error_flag, 1);
    tally.evidence += "thermal-locate aborted (" + ran.error().context + ") ";  // as the closing line
  }
}

}  // namespace xk
