/*
 * Measures the operation rate of one kernel on one card. measurePrecision sizes the grid and
 * buffer, preparePeakLaunch zeroes the output, calibrates the loop and checks what was written,
 * and timedRate runs windows with the same buffer and iteration count. The order matters: the
 * output must be known to be zero before the probes run, or a non-zero value afterwards would
 * prove nothing about the kernel. A failing step answers 0, false or -1, and the first reason
 * stays in the calling thread's note until the next measurePrecision.
 */
#include "modules/silicon/peak_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/clock.h"
#include "core/gemm_precision.h"
#include "core/metric_catalog.h"
#include "core/work_scale.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"

namespace xk {

namespace {

constexpr int kMinWindows = 5;
constexpr int kMaxWindows = 9;
constexpr double kTargetCv = 0.03;
constexpr double kCeiling = 25000;
constexpr int32_t kFirstProbe = 256;
// An eighth of kLaunchTargetS, matching the factor of 8 between probes: a probe just short of this
// floor is followed by one of about 10 ms, not far beyond it.
constexpr double kProbeFloorS = 0.00125;
constexpr int kMoreProbes = 6;
constexpr double kLaunchTargetS = 0.01;
constexpr int kLaunchesPerBatch = 8;
constexpr size_t kReadBackBytes = 4096;
// Differs from zero, so an untouched host array cannot be mistaken for the zeroed output that
// checkZeroedOutput expects.
constexpr unsigned char kReadBackFill = 0xA5;

double elapsedS(int64_t t0_ns) { return static_cast<double>(clock().nowNs() - t0_ns) / 1e9; }

// Reads back up to 4096 bytes into a host array first filled with 0xA5: false when the copy
// failed or nothing was written over the fill.
bool readBack(GpuRuntime& rt, const float* buffer, size_t bytes, unsigned char* host, size_t& n) {
  n = std::min(bytes, kReadBackBytes);
  std::memset(host, kReadBackFill, kReadBackBytes);
  if (rt.memcpy(host, buffer, n, CopyKind::DeviceToHost) != gpu_status::kSuccess) return false;
  return std::any_of(host, host + n, [](unsigned char b) { return b != kReadBackFill; });
}

}  // namespace

void WindowFailures::note(const std::string& text, int32_t code, bool in_loop) {
  if (in_loop) {
    ++windows;
    ++failed_in_loop;
  } else {
    ++failed_before_loop;
  }
  ++notes;
  // A code of 0 displaces a kept non-zero one, so a device fault wins over an allocation failure;
  // first_code is then 0 and nothing displaces it again. Code 1 followed by an in-loop code 0
  // keeps the second text, which summary words as the first device fault.
  if (notes == 1 || (code == 0 && first_code != 0)) {
    first_text = text;
    first_code = code;
    first_in_loop = in_loop;
    first_was_only = notes == 1;
  }
}

std::string WindowFailures::summary() const {
  if (notes == 0) return {};
  if (!first_in_loop) return first_text;
  std::string text;
  if (failed_in_loop > 0) {
    text = std::to_string(failed_in_loop) + " of its " + std::to_string(windows) + " timed windows failed -- " +
           (first_was_only ? "the first: " : "the first device fault: ") + first_text;
  }
  if (failed_before_loop > 0) {
    text += "; " + std::to_string(failed_before_loop) +
            (failed_before_loop == 1 ? " window failed before reaching its timed loop"
                                     : " windows failed before reaching their timed loop");
  }
  return text;
}

PerfThreadNote& perfThreadNote() {
  thread_local PerfThreadNote note;
  return note;
}

void noteFirstFailure(const std::string& text, int32_t code) {
  PerfThreadNote& note = perfThreadNote();
  if (!note.text.empty()) return;
  note.text = text;
  note.code = code;
}

std::string buffersNotAllocatedText(const char* error) {
  return std::string("its buffers could not be allocated (") + (error ? error : "unknown error") + ")";
}

std::string pastCeilingText(double rate, bool is_tops) {
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.0f", rate);
  return std::string("a timed window read ") + figure + (is_tops ? " TOPS" : " TFLOP/s") +
         ", past the physical ceiling (the kernel did not execute)";
}

double timeProbeLaunch(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* buffer,
                       PeakLauncher launcher) {
  const int64_t t0 = clock().nowNs();
  if (int st = launcher(rt, kernel, grid, iterations, buffer)) {
    noteFirstFailure("the warm-up launch was refused (" + gpuErrorText(rt, st) + ")", 0);
    return -1;
  }
  // The launcher's return says only that the launch was accepted; the sync waits for the loop to
  // end, which puts its run time into the result and brings out faults.
  if (int st = rt.deviceSynchronize()) {
    noteFirstFailure("the warm-up launch faulted at the device sync (" + gpuErrorText(rt, st) + ")", 0);
    return -1;
  }
  return elapsedS(t0);
}

// Probes of 0.1, 0.8 and 6.4 ms for 256, 2048 and 16384 iterations stop at the third, which gives
// 16384 x 10 / 6.4 = 25600 iterations and a launch_s of 0.01. After a failed probe launch_s is
// left untouched.
int32_t calibrateFromProbes(const std::function<double(int32_t iterations)>& probe, double& launch_s) {
  int32_t d = kFirstProbe;
  double c = probe(d);
  for (int i = 0; i < kMoreProbes && c >= 0 && c < kProbeFloorS; ++i) {
    d *= 8;
    c = probe(d);
  }
  if (c < 0) return 0;
  // If the clock saw no time pass, c is 0: the last probe's count is used as it is and launch_s
  // becomes 0, which timedRate takes as unknown. The clamp below keeps the conversion to int32_t
  // in range.
  const double e = c > 0 ? static_cast<double>(d) * (kLaunchTargetS / c) : static_cast<double>(d);
  const auto iterations =
      static_cast<int32_t>(std::max(1.0, std::min(e, static_cast<double>(std::numeric_limits<int32_t>::max()))));
  launch_s = static_cast<double>(iterations) * c / static_cast<double>(d);
  return iterations;
}

int32_t calibrateIterations(GpuRuntime& rt, int32_t kernel, int grid, float* buffer, double& launch_s,
                            PeakLauncher launcher) {
  return calibrateFromProbes(
      [&](int32_t iterations) { return timeProbeLaunch(rt, kernel, grid, iterations, buffer, launcher); }, launch_s);
}

bool checkZeroedOutput(GpuRuntime& rt, const float* buffer, size_t bytes) {
  unsigned char host[kReadBackBytes];
  size_t n = 0;
  if (!readBack(rt, buffer, bytes, host, n) || std::any_of(host, host + n, [](unsigned char b) { return b != 0; })) {
    noteFirstFailure("the transport pre-check failed (its zeroed output did not read back)", 0);
    return false;
  }
  return true;
}

bool checkWarmupOutput(GpuRuntime& rt, const float* buffer, size_t bytes) {
  unsigned char host[kReadBackBytes];
  size_t n = 0;
  if (!readBack(rt, buffer, bytes, host, n) || std::all_of(host, host + n, [](unsigned char b) { return b == 0; })) {
    noteFirstFailure("the warm-up left no output (the kernel did not execute)", 0);
    return false;
  }
  return true;
}

double timeRateWindow(GpuRuntime& rt, const RateWindowPlan& plan) {
  const PeakLaunch& l = plan.launch;
  const int64_t t0 = clock().nowNs();
  int64_t launches = 0;
  double x = 0;
  // The length is checked once per batch, after the sync, so a window can overrun window_s:
  // batches of 8 launches of 10 ms against 0.12 s stop after the second, at about 0.16 s. The rate
  // divides by the time that really passed, not by window_s.
  do {
    for (int i = 0; i < plan.launches_per_batch; ++i) {
      if (int st = plan.launcher(rt, l.entry.kernel, l.grid, l.iterations, l.buffer)) {
        plan.failures->note("a timed launch was refused (" + gpuErrorText(rt, st) + ")", 0, true);
        return 0;
      }
    }
    if (int st = rt.deviceSynchronize()) {
      plan.failures->note("a batch sync faulted (" + gpuErrorText(rt, st) + ")", 0, true);
      return 0;
    }
    launches += plan.launches_per_batch;
    x = elapsedS(t0);
  } while (x < plan.window_s);
  ++plan.failures->windows;
  return x > 0 ? static_cast<double>(launches) * plan.ops_per_launch / x / 1e12 : 0;
}

double timedRate(GpuRuntime& rt, double window_s, double ops_per_launch, const PeakLaunch& launch, bool is_tops,
                 double launch_s) {
  int launches_per_batch = kLaunchesPerBatch;
  // When a full batch would outlast the window, it shrinks to the launches that fit, but not below
  // one. A window of 0.025 s with launches of 0.01 s gives 2.
  if (launch_s > 0 && window_s < kLaunchesPerBatch * launch_s) {
    launches_per_batch = std::max(1, static_cast<int>(window_s / launch_s));
  }
  WindowFailures failures;
  // The launcher is left at its default, so these windows run through cuda::launchPeakKernel.
  const RateWindowPlan plan{window_s, launches_per_batch, launch, &failures, ops_per_launch};
  RateSeries s = runRateSeries(kMinWindows, kMaxWindows, kTargetCv, [&] { return timeRateWindow(rt, plan); });
  PerfThreadNote& note = perfThreadNote();
  // Stored before the refusals below, so the series stays readable even when the answer is 0.
  note.last = s;
  const std::string summary = failures.summary();
  if (!summary.empty()) {
    noteFirstFailure(summary, failures.first_code);
    return 0;
  }
  if (s.rates_count == 0) {
    noteFirstFailure("none of its " + std::to_string(s.windows_tried) + " timed windows produced a rate", 0);
    return 0;
  }
  // NaN needs its own test, since both comparisons are false for it.
  if (std::isnan(s.best) || s.best < 0 || s.best > kCeiling) {
    noteFirstFailure(pastCeilingText(s.best, is_tops), 0);
    return 0;
  }
  return s.best;
}

int32_t preparePeakLaunch(GpuRuntime& rt, int32_t kernel, int grid, uint64_t threads, DeviceBuffer<float>& buffer,
                          double& launch_s, PeakLauncher launcher) {
  const size_t bytes = static_cast<size_t>(threads) * sizeof(float);
  if (int st = buffer.allocate(threads)) {
    // Takes the allocation's error out of the runtime: launchers answer the last error, and a
    // stale one would look like a refused launch.
    rt.getLastError();
    const std::string name = rt.errorName(st);
    noteFirstFailure(buffersNotAllocatedText(name.empty() ? nullptr : name.c_str()),
                     st == gpu_status::kOutOfMemory ? 1 : 0);
    return 0;
  }
  if (int st = rt.memset(buffer.get(), 0, bytes)) {
    noteFirstFailure("its output could not be zeroed (" + gpuErrorText(rt, st) + ")", 0);
    return 0;
  }
  if (!checkZeroedOutput(rt, buffer.get(), bytes)) return 0;
  const int32_t iterations = calibrateIterations(rt, kernel, grid, buffer.get(), launch_s, launcher);
  if (iterations == 0) return 0;
  return checkWarmupOutput(rt, buffer.get(), bytes) ? iterations : 0;
}

double perfWindowSeconds(double work_scale) {
  return scaleRepetition(perfRepetition("perf_window_s").value, work_scale);
}

double measurePrecision(GpuRuntime& rt, const PerfPlanEntry& entry, int sm_count, double window_s) {
  // An empty text is what lets noteFirstFailure write again, so the previous entry's reason must
  // go first.
  perfThreadNote().text.clear();
  const PeakShape shape = peakShape(entry.kernel);
  const int grid = sm_count * shape.blocks_per_sm;
  // A negative grid would turn into a huge unsigned count, so it is held at 0. With 132 SMs, 2
  // blocks each and 256 threads per block, this is 264 blocks and 67584 floats.
  const uint64_t threads = static_cast<uint64_t>(std::max(grid, 0)) * static_cast<uint64_t>(shape.threads);
  DeviceBuffer<float> buffer(rt);
  double launch_s = 0;
  const int32_t iterations = preparePeakLaunch(rt, entry.kernel, grid, threads, buffer, launch_s);
  if (iterations == 0) return 0;
  const bool is_tops = splitPrecisionMetricKey(metricName(entry.metric)).integer;
  const double ops = static_cast<double>(iterations) * shape.ops_per_block_iteration * static_cast<double>(grid);
  return timedRate(rt, window_s, ops, PeakLaunch{entry, grid, iterations, buffer.get()}, is_tops, launch_s);
}

}  // namespace xk
