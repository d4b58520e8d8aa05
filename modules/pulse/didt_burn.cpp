/*
 * Drives a GPU with a square-wave load at a series of modulation periods and records how its
 * telemetry responds. runDidtBurn checks the card, allocates and fills one buffer, warms up,
 * optionally picks the burst that draws the most power, and then walks the rungs made by
 * planDidtRungs. DidtBurn issues the launches, while DidtRungReadings gathers the samples taken
 * during a rung and turns them into its figures. Pending runtime errors are cleared between
 * phases, because the sweep judges a launch by the last error. BurnResources owns the buffer and
 * the trace file, so the early returns release them too.
 */
#include "modules/pulse/didt_burn.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <locale>
#include <sstream>

#include "core/clock.h"
#include "core/work_scale.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_ordinal.h"

namespace xk {

namespace {

constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kMinBufferFloats = 1048576;  // 4 MiB
constexpr int64_t kReadEveryMs = 100;
// Ascending order matters: the choice needs a strictly higher mean, so on a tie the smaller burst
// is kept.
constexpr int32_t kCandidates[] = {4, 8, 16, 24};

double secondsSince(int64_t start_ns) { return static_cast<double>(clock().nowNs() - start_ns) / 1e9; }

// Converting a negative double to an unsigned integer is undefined, so such lengths become 0
// first.
uint64_t nanos(double seconds) { return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds * 1e9); }

// The card's streaming buffer, its load kernel and grid, and the launches of the burn.
class DidtBurn {
 public:
  DidtBurn(GpuRuntime& rt, DidtLoad load, float* buf, uint64_t floats, uint32_t grid, int32_t chunk)
      : m_rt(rt), m_load(load), m_buf(buf), m_floats(floats), m_grid(grid), m_chunk(std::max(1, chunk)) {}

  // One modulated launch of the load on the default stream; the launch status.
  int launch(int32_t burst, uint64_t period_ns, uint32_t duty_pct, uint64_t run_ns) {
    LaunchShape shape;
    shape.grid = Dim3{m_grid, 1, 1};
    shape.block = Dim3{256, 1, 1};
    // The kernel and the argument body below are both selected by m_load and must agree, since the
    // kernel reads its arguments as DidtArgs of that one body type.
    const KernelInfo& k = didtModulatedKernel(m_load);
    switch (m_load) {
      case DidtLoad::Alu: return m_rt.launch(k, shape, args(AluBody{m_buf, burst}, period_ns, duty_pct, run_ns));
      case DidtLoad::Mem: {
        // The same buffer is passed for both pointers, and its length is counted in groups of four
        // floats: 67108864 floats make 16777216 elements.
        auto* words = reinterpret_cast<DidtFloat4*>(m_buf);
        return m_rt.launch(k, shape, args(MemBody{words, words, m_floats / 4}, period_ns, duty_pct, run_ns));
      }
      case DidtLoad::Fp64:
        // A double takes the room of two floats, hence half the count.
        return m_rt.launch(k, shape,
                           args(Fp64Body{reinterpret_cast<double*>(m_buf), m_floats / 2, burst}, period_ns, duty_pct, run_ns));
      case DidtLoad::Tensor: return m_rt.launch(k, shape, args(TensorBody{m_buf, burst}, period_ns, duty_pct, run_ns));
      // The mixed load leaves the switch for the return below, which also serves a value outside
      // the enum. didtModulatedKernel falls back to the mixed kernel in the same case, so body and
      // kernel still match.
      case DidtLoad::AluMem: break;
    }
    return m_rt.launch(k, shape, args(AluMemBody{m_buf, m_floats, burst}, period_ns, duty_pct, run_ns));
  }

  // One unmodulated launch (chunk 1, period 1 ms, duty 100) of `seconds`; true when the launch,
  // the error check after it and the synchronisation all succeed.
  bool runFlatBurst(int32_t burst, double seconds) {
    // args() reads the chunk from the member, so it is swapped for this one launch and put back
    // before any check can return. The sweep's launches therefore still see the configured chunk.
    const int32_t chunk = m_chunk;
    m_chunk = 1;
    const int st = launch(burst, 1000000, 100, nanos(seconds));
    m_chunk = chunk;
    if (st != 0) return false;
    if (m_rt.getLastError() != 0) return false;
    return m_rt.deviceSynchronize() == 0;
  }

 private:
  template <class Body>
  DidtArgs<Body> args(const Body& body, uint64_t period_ns, uint32_t duty_pct, uint64_t run_ns) const {
    return DidtArgs<Body>{body, m_chunk, period_ns, duty_pct, run_ns};
  }

  GpuRuntime& m_rt;
  DidtLoad m_load;
  float* m_buf;
  uint64_t m_floats;
  uint32_t m_grid;
  int32_t m_chunk;
};

// Frees the buffer and closes the trace however the burn ends.
struct BurnResources {
  // Holds the runtime by reference, so the runtime must outlive the burn. Members left null are
  // skipped on destruction.
  GpuRuntime& rt;
  void* buf = nullptr;
  std::FILE* trace = nullptr;
  ~BurnResources() {
    if (trace) std::fclose(trace);
    if (buf) {
      rt.free(buf);
      rt.getLastError();
    }
  }
};

template <class T>
void putNumber(std::ostringstream& out, const char* key, T value) {
  // Writes the comma first, so a field must already stand in the object; didtTraceLine opens with
  // "step" for that reason.
  out << ",\"" << key << "\":" << value;
}

}  // namespace

const char* didtLoadName(DidtLoad load) {
  switch (load) {
    case DidtLoad::Alu: return "alu";
    case DidtLoad::Mem: return "mem";
    case DidtLoad::Fp64: return "fp64";
    case DidtLoad::Tensor: return "tensor";
    case DidtLoad::AluMem: break;
  }
  return "alu-mem";
}

bool parseDidtLoad(const std::string& name, DidtLoad* load) {
  // Matches against didtLoadName, so the two directions cannot drift apart. On no match the
  // caller's load keeps its old value.
  for (int i = 0; i < kDidtLoadCount; ++i) {
    if (name == didtLoadName(static_cast<DidtLoad>(i))) {
      *load = static_cast<DidtLoad>(i);
      return true;
    }
  }
  return false;
}

const char* didtRungStateName(DidtRungState state) {
  switch (state) {
    case DidtRungState::Ok: return "ok";
    case DidtRungState::StoppedAnswering: return "STOPPED ANSWERING";
    case DidtRungState::NotRun: break;
  }
  return "not run";
}

bool supportsNanosleep(GpuRuntime& rt, const GpuContext& gpu) {
  int major = 0;
  if (rt.deviceGetAttribute(&major, DeviceAttr::ComputeCapabilityMajor, cudaOrdinal(gpu)) != 0) {
    // The failed query's error is taken off the runtime here so that a later getLastError does not
    // report it.
    rt.getLastError();
    return false;
  }
  return major > 6;
}

bool supportsNanosleep(const GpuContext& gpu) { return supportsNanosleep(runtimeOf(gpu, Vendor::NVIDIA), gpu); }

std::vector<DidtRung> planDidtRungs(const DidtOptions& o) {
  std::vector<DidtRung> plan;
  if (o.flat) {
    DidtRung flat;
    flat.load = o.load;
    // The frequency stays at its default of 0, which is how the progress callback tells this rung
    // from a swept one.
    flat.period_ns = o.period_end_ns;
    flat.duty_pct = 100;
    flat.flat = true;
    plan.push_back(flat);
  }
  const int32_t steps = std::max(1, o.steps);
  // Interpolating the logarithms gives equal ratios between neighbouring rungs. From 20000 to
  // 5000000 ns in 12 steps each period is about 1.65 times the last, so the second is near 33000
  // ns. The lower bound of 1 keeps log away from zero.
  const double p0 = std::log(static_cast<double>(std::max<uint64_t>(1, o.period_start_ns)));
  const double p1 = std::log(static_cast<double>(std::max<uint64_t>(1, o.period_end_ns)));
  for (int32_t i = 0; i < steps; ++i) {
    // A single step would divide by zero; it takes the start period instead.
    const double t = steps < 2 ? 0.0 : static_cast<double>(i) / (steps - 1);
    DidtRung r;
    r.load = o.load;
    r.period_ns = std::max<uint64_t>(1000, static_cast<uint64_t>(std::exp(p0 + (p1 - p0) * t)));
    r.freq_hz = 1e9 / static_cast<double>(r.period_ns);
    // Kept below 100 so that a swept rung has an idle part, and above 0 so that it has a loaded
    // one.
    r.duty_pct = std::clamp(o.duty_pct, 1, 99);
    plan.push_back(r);
  }
  return plan;
}

double plannedDidtSeconds(const DidtOptions& o) {
  // A window of w seconds repeats whole launches until w has passed: ceil(w / launch), at least one.
  const auto launches = [](double window_s) {
    // A 1.0 s window needs 2.86 launches of 0.35 s, so it counts as 3, or 1.05 s. The tiny
    // subtraction stops rounding noise in an exact multiple from adding a launch.
    return std::max(1.0, std::ceil(window_s / kDidtLaunchSeconds - 1e-9)) * kDidtLaunchSeconds;
  };
  double seconds = launches(scaleRepetition(pulseRepetition("didt_warm_up_s").value, o.work_scale));
  if (o.calibrate && o.load != DidtLoad::Mem) {
    const double candidate_s = launches(scaleRepetition(pulseRepetition("didt_candidate_s").value, o.work_scale));
    seconds += candidate_s * static_cast<double>(std::size(kCandidates));
  }
  // With the default options this is 13 rungs of 4 s, or 52 s. The budget caps this part alone,
  // since runDidtBurn starts counting it after calibration.
  double rungs = static_cast<double>(planDidtRungs(o).size()) * std::max(0.0, o.step_seconds);
  if (o.budget_s > 0) rungs = std::min(rungs, o.budget_s);
  return seconds + rungs;
}

DidtCalibration pickDidtBurst(const std::vector<DidtCandidate>& measured, int32_t fma_burst) {
  DidtCalibration best{std::max(1, fma_burst), 0};
  for (const DidtCandidate& c : measured) {
    // Means of 200, 250, 250 and 240 W for bursts 4, 8, 16 and 24 choose 8, the first to reach
    // 250.
    if (c.mean_w > best.flat_w) best = DidtCalibration{c.burst, c.mean_w};
  }
  return best;
}

void DidtRungReadings::fold(const LiveSample& s) {
  ++m_samples;
  // A sample that carried none of these groups still counts in m_samples but does not mark
  // telemetry as seen.
  if (s.has_power || s.has_sm || s.has_core_mv || s.has_edge || s.has_throttle) m_seen = true;
  if (s.has_power) {
    ++m_power_n;
    m_power_sum += s.power_w;
    m_peak = std::max<double>(m_peak, s.power_w);
    m_low = std::min<double>(m_low, s.power_w);
    if (s.enforced_limit_w > 0) m_limit = s.enforced_limit_w;
  }
  // A clock of 0 is skipped as no reading; 0 also marks the minimum as not yet set.
  if (s.has_sm && s.sm_mhz != 0) {
    ++m_sm_n;
    m_sm_sum += s.sm_mhz;
    m_sm_min = m_sm_min == 0 ? s.sm_mhz : std::min(m_sm_min, s.sm_mhz);
  }
  if (s.has_core_mv) m_mv_min = m_mv_min == 0 ? s.core_mv : std::min(m_mv_min, s.core_mv);
  if (s.has_edge) {
    // Temperature needs its own flag because 0 or a negative value can be a real reading, so no
    // number could stand for "none yet".
    m_temp_max = m_temp_read ? std::max<double>(m_temp_max, s.edge_c) : s.edge_c;
    m_temp_read = true;
  }
  if (s.has_throttle) {
    // Counted apart from m_samples, so samples without throttle data do not dilute the fractions.
    ++m_throttle_n;
    if (s.hw_power_brake) ++m_brake_n;
    if (s.sw_power_cap) ++m_cap_n;
    if (s.thermal) ++m_thermal_n;
  }
}

void DidtRungReadings::finish(DidtRung& r) const {
  r.samples = m_samples;
  r.telemetry_seen = m_seen;
  // Clears the fields first, so a rung without power readings reports 0 and not leftovers.
  r.mean_w = r.peak_w = r.min_w = r.limit_w = r.cap_pct = 0;
  if (m_power_n > 0 && m_power_sum > 0) {
    r.mean_w = m_power_sum / m_power_n;
    r.peak_w = m_peak;
    r.min_w = m_low >= 1e30 ? 0 : m_low;
    r.limit_w = m_limit;
    // A mean of 300 W under a 400 W limit gives 75.
    if (r.limit_w > 0) r.cap_pct = r.mean_w * 100 / r.limit_w;
  }
  // Integer division drops the fraction: readings of 1000 and 1001 MHz give 1000.
  r.sm_mhz_mean = m_sm_n > 0 ? static_cast<uint32_t>(m_sm_sum / static_cast<uint64_t>(m_sm_n)) : 0;
  r.sm_mhz_min = m_sm_min;
  r.mv_min = m_mv_min;
  r.temp_c_max = m_temp_read ? m_temp_max : 0;
  r.brake_samples = m_brake_n;
  r.throttle_samples = m_throttle_n;
  r.brake_frac = r.cap_frac = r.thermal_frac = 0;
  if (m_throttle_n > 0) {
    // The cast forces floating-point division; 3 brake readings out of 12 give 0.25, where
    // integers would give 0.
    r.brake_frac = static_cast<double>(m_brake_n) / m_throttle_n;
    r.cap_frac = static_cast<double>(m_cap_n) / m_throttle_n;
    r.thermal_frac = static_cast<double>(m_thermal_n) / m_throttle_n;
  }
}

std::string didtTraceLine(int rung_index, const DidtRung& rung, const LiveSample& s, int64_t unix_ms) {
  std::ostringstream out;
  // The global locale could add digit grouping or a decimal comma, which would break the JSON.
  out.imbue(std::locale::classic());
  out << "{\"step\":" << rung_index;
  putNumber(out, "period_ns", rung.period_ns);
  putNumber(out, "duty", rung.duty_pct);
  putNumber(out, "t_ms", unix_ms);
  // A value that is not finite would not be JSON, nor a measurement: its group is left out.
  if (s.has_power && std::isfinite(s.power_w) && std::isfinite(s.enforced_limit_w)) {
    putNumber(out, "power_w", s.power_w);
    putNumber(out, "limit_w", s.enforced_limit_w);
  }
  if (s.has_sm) putNumber(out, "sm_mhz", s.sm_mhz);
  if (s.has_core_mv) putNumber(out, "mv", s.core_mv);
  if (s.has_edge && std::isfinite(s.edge_c)) putNumber(out, "temp_c", s.edge_c);
  if (s.has_throttle) {
    putNumber(out, "brake", s.hw_power_brake ? 1 : 0);
    putNumber(out, "cap", s.sw_power_cap ? 1 : 0);
    putNumber(out, "thermal", s.thermal ? 1 : 0);
  }
  out << "}\n";
  return out.str();
}

void writeDidtTraceLine(std::FILE* trace, int rung_index, const DidtRung& rung, const LiveSample& s) {
  if (!trace) return;
  const int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const std::string line = didtTraceLine(rung_index, rung, s, unix_ms);
  std::fwrite(line.data(), 1, line.size(), trace);
  // Flushing after each line hands it to the operating system, so the readings up to a hang
  // survive if the process is then killed.
  std::fflush(trace);
}

Result<DidtSweep> runDidtBurn(const GpuContext& gpu, const DidtOptions& options) {
  return runDidtBurn(runtimeOf(gpu, Vendor::NVIDIA), gpu, options);
}

Result<DidtSweep> runDidtBurn(GpuRuntime& rt, const GpuContext& gpu, const DidtOptions& o) {
  const int ordinal = cudaOrdinal(gpu);
  int major = 0;
  if (rt.deviceGetAttribute(&major, DeviceAttr::ComputeCapabilityMajor, ordinal) != 0 || major < 7) {
    rt.getLastError();
    return Error{FailureKind::unsupported,
                 "di/dt burn needs compute capability 7.0+ (__nanosleep): without it the idle half spins and draws "
                 "current, so there is no current step to speak of"};
  }
  if (rt.setDevice(ordinal) != 0) return Error{FailureKind::cuda_error, "cudaSetDevice failed for the di/dt burn"};
  DeviceProperties props;
  if (rt.getDeviceProperties(&props, ordinal) != 0) {
    return Error{FailureKind::cuda_error, "cudaGetDeviceProperties failed for the di/dt burn"};
  }
  const uint32_t sms = static_cast<uint32_t>(std::max(0, props.multi_processor_count));

  // The streaming buffer, halved until it fits, never below 4 MiB.
  BurnResources res{rt};
  uint64_t floats = std::max(kMinBufferFloats, o.buffer_mib * kMiB / sizeof(float));
  // Above this limit the multiplication in the line before would wrap around. The replacement is
  // small enough that its size in bytes still fits 64 bits, and the loop below halves it down to
  // what the card can give.
  if (o.buffer_mib > (UINT64_MAX / kMiB)) floats = UINT64_MAX / sizeof(float) / 2;
  while (rt.malloc(&res.buf, static_cast<size_t>(floats * sizeof(float))) != 0) {
    // Keeps BurnResources from freeing whatever a failed allocation may have left in the pointer.
    res.buf = nullptr;
    rt.getLastError();
    if (floats <= kMinBufferFloats) {
      return Error{FailureKind::cuda_error, "di/dt burn could not allocate its streaming buffer"};
    }
    floats /= 2;
  }
  auto* buf = static_cast<float*>(res.buf);
  // A float a thread, the buffer's floats in the threads' order: with a grid of a few blocks per SM
  // each thread wrote floats 1 MiB apart, which on the simulated card, whose threads run one after
  // another, missed the host's caches at every float. The body's stride covers what a grid this
  // size cannot reach. The grid's threads stay below 2^32, which the HIP runtime requires of a
  // launch.
  constexpr uint32_t kFillThreads = 256;
  constexpr uint64_t kFillMaxBlocks = 0xffffffffu / kFillThreads;
  LaunchShape fill;
  // Rounds up so that a partly filled last block is still launched: 1048577 floats need 4097
  // blocks. The upper clamp is 16777215 blocks, which times 256 stays under 2^32.
  fill.grid = Dim3{static_cast<uint32_t>(std::clamp<uint64_t>((floats + kFillThreads - 1) / kFillThreads, 1, kFillMaxBlocks)),
                   1, 1};
  fill.block = Dim3{kFillThreads, 1, 1};
  if (rt.launch(kFillDidtBuffer, fill, DidtFillArgs{buf, floats}) != 0 || rt.deviceSynchronize() != 0) {
    rt.getLastError();
    return Error{FailureKind::cuda_error, "di/dt burn buffer fill failed"};
  }

  int per_sm = 0;
  // The fallback of 8 blocks per SM stays in force when the occupancy query fails, which is not
  // fatal. Otherwise the grid is as many blocks as the card can hold at once: 16 per SM on 100 SMs
  // gives 1600. The query's block size of 256 must match the one in DidtBurn::launch.
  uint32_t grid = std::max<uint32_t>(1, 8 * sms);
  if (rt.occupancyMaxActiveBlocksPerMultiprocessor(&per_sm, didtModulatedKernel(o.load), 256, 0, 0) != 0) {
    rt.getLastError();
  } else if (per_sm >= 1 && static_cast<uint64_t>(per_sm) * sms >= 1) {
    grid = static_cast<uint32_t>(std::min<uint64_t>(0x7fffffffu, static_cast<uint64_t>(per_sm) * sms));
  }
  DidtBurn burn(rt, o.load, buf, floats, grid, o.chunk);

  // If the file cannot be opened the pointer stays null, and the burn goes on without a trace.
  if (!o.trace_path.empty()) res.trace = std::fopen(o.trace_path.c_str(), "w");

  DidtSweep sweep;
  const std::vector<DidtRung> plan = planDidtRungs(o);
  // Calling an empty std::function throws, so its presence is tested first.
  auto stopAsked = [&] { return o.stop_query && o.stop_query(); };

  // Read before the warm-up, while none of the modulated load has run, so that a brake already
  // engaged at idle is recorded apart from the sweep's readings.
  const LiveSample idle = readLiveSample(gpu.telemetry);
  sweep.idle_throttle_read = idle.has_throttle;
  sweep.idle_brake = idle.has_throttle && idle.hw_power_brake;

  // Warm-up at the given burst.
  const int32_t given = std::max(1, o.fma_burst);
  // The warm-up and each candidate run at least one launch, whatever their (scaled) window.
  const double warm_up_s = scaleRepetition(pulseRepetition("didt_warm_up_s").value, o.work_scale);
  const double candidate_s = scaleRepetition(pulseRepetition("didt_candidate_s").value, o.work_scale);
  const int64_t warm_start = clock().nowNs();
  for (bool first = true; (first || secondsSince(warm_start) < warm_up_s) && !stopAsked(); first = false) {
    // A failed warm-up launch ends the warm-up but not the burn.
    if (!burn.runFlatBurst(given, kDidtLaunchSeconds)) break;
  }
  // Without this a warm-up error would still be pending at the sweep's first check and be taken
  // for a failed launch.
  rt.getLastError();

  // Calibration: the candidate burst with the highest mean power.
  DidtCalibration chosen{given, 0};
  // The memory load has no burst in its arguments, so there is nothing to choose.
  if (o.calibrate && o.load != DidtLoad::Mem) {
    std::vector<DidtCandidate> measured;
    for (int32_t candidate : kCandidates) {
      if (stopAsked()) break;
      double sum = 0;
      int n = 0;
      bool failed = false;
      const int64_t start = clock().nowNs();
      do {
        if (!burn.runFlatBurst(candidate, kDidtLaunchSeconds)) {
          failed = true;
          break;
        }
        const LiveSample s = readLiveSample(gpu.telemetry);
        if (s.has_power) {
          sum += s.power_w;
          ++n;
        }
      } while (secondsSince(start) < candidate_s);
      // The failing candidate is dropped along with its partial readings; the ones measured before
      // it still compete.
      if (failed) break;
      // A candidate with no power reading enters as 0 W, which can never win.
      measured.push_back(DidtCandidate{candidate, n > 0 ? sum / n : 0});
    }
    rt.getLastError();
    chosen = pickDidtBurst(measured, o.fma_burst);
  }
  sweep.fma_burst = chosen.burst;
  sweep.flat_w = chosen.flat_w;

  // The sweep; the budget counts from here.
  const int64_t sweep_start = clock().nowNs();
  // Covers a requested stop and a spent budget. A card that no longer answers is tracked
  // separately in the sweep, as it also decides the rung's state.
  bool stopped = false;
  for (size_t index = 0; index < plan.size() && !stopped && !sweep.stopped_answering; ++index) {
    DidtRung rung = plan[index];
    DidtRungReadings readings;
    const int64_t rung_start = clock().nowNs();
    bool launched = false;
    for (;;) {
      if (stopAsked()) {
        stopped = true;
        break;
      }
      const double elapsed = secondsSince(rung_start);
      if (elapsed >= o.step_seconds) break;
      // Looked at between launches, so one already running is allowed to finish.
      if (o.budget_s > 0 && secondsSince(sweep_start) >= o.budget_s) {
        stopped = true;
        break;
      }
      // Shortens the last launch to the time left. If 11 full launches took exactly 3.85 s of a 4
      // s rung, the twelfth would last 0.15 s.
      const double run = std::min(kDidtLaunchSeconds, o.step_seconds - elapsed);
      const int64_t launch_ns = clock().nowNs();
      burn.launch(chosen.burst, rung.period_ns, static_cast<uint32_t>(rung.duty_pct), nanos(run));
      // An error here means the load did not start, so the whole burn returns an error. A failure
      // at the synchronisation below comes after the load was accepted and is recorded as the
      // sweep's result.
      if (int st = rt.getLastError()) {
        return Error{FailureKind::cuda_error, "the di/dt load could not be launched (" + rt.errorString(st) +
                                                  ") -- this is the tool failing to start, not a reading of the card"};
      }
      // Reported after the launch was accepted, so a rung that never starts is not announced.
      if (!launched && o.on_rung) o.on_rung(static_cast<int>(index), plan.size(), rung.freq_hz, rung.duty_pct);
      launched = true;
      const int64_t deadline = launch_ns + static_cast<int64_t>(nanos(run));
      // The launch returns while the kernel is still running, which lets this thread sample the
      // card under load until the planned end.
      for (int64_t now = clock().nowNs(); now < deadline; now = clock().nowNs()) {
        const LiveSample s = readLiveSample(gpu.telemetry);
        readings.fold(s);
        writeDidtTraceLine(res.trace, static_cast<int>(index), rung, s);
        // The clock is read again because sampling and writing the trace took time of their own.
        const int64_t left_ns = std::min<int64_t>(deadline - clock().nowNs(), kReadEveryMs * 1000000);
        // Rounds up to whole milliseconds; rounding down would turn the last fraction into a sleep
        // of 0 and a busy loop.
        if (left_ns > 0) clock().sleepMs((left_ns + 999999) / 1000000);
      }
      if (int st = rt.deviceSynchronize()) {
        rung.error = rt.errorString(st);
        sweep.text = "device stopped answering during the di/dt sweep: " + rung.error;
        sweep.stopped_at = static_cast<int32_t>(index);
        sweep.stopped_answering = true;
        break;
      }
    }
    // Also done for a rung cut short, which keeps the readings gathered so far.
    readings.finish(rung);
    // The stopped case is tested first because such a rung was launched as well.
    rung.state = sweep.stopped_answering ? DidtRungState::StoppedAnswering
                 : launched              ? DidtRungState::Ok
                                         : DidtRungState::NotRun;
    sweep.rungs.push_back(std::move(rung));
  }
  // One rung was stored per pass, so the size is the index of the first rung not reached. A stop
  // at index 4 of 13 leaves 5 stored and adds the other 8 in their initial "not run" state.
  for (size_t index = sweep.rungs.size(); index < plan.size(); ++index) sweep.rungs.push_back(plan[index]);
  rt.getLastError();
  return sweep;
}

}  // namespace xk
