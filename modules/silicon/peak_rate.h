// How the perf step turns one peak-rate kernel into one trustworthy rate on one card: an output
// buffer, a pre-check that it reads back, a calibration that sizes the kernel's loop to about
// 10 ms per launch, a check that the kernel wrote something, then timed windows of about 0.12 s
// until five or more window rates agree within 3 % (at most nine). A rate is refused when a window
// failed, when no window produced one, and past the physical ceiling of 25000 TFLOP/s (or TOPS);
// every refusal leaves one short note in the thread's `PerfThreadNote`. Rates are operations per
// second / 10^12. Also the tally of failed windows the AMD perf step uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "modules/common/rate_series.h"
#include "modules/gpu_owners.h"
#include "modules/silicon/peak_kernels.h"
#include "modules/silicon/perf_plan.h"

namespace xk {

// The failed windows of one series and the failure kept to explain them.
struct WindowFailures {
  int32_t windows = 0;             // windows that ended inside the timed loop, failed or not
  int32_t failed_in_loop = 0;
  int32_t failed_before_loop = 0;
  int32_t notes = 0;
  std::string first_text;
  int32_t first_code = 0;
  bool first_in_loop = false;
  bool first_was_only = false;     // the kept failure was the first one noted

  // Counts a failure; keeps its text when it is the first, or when its code is 0 and the kept
  // one's is not.
  void note(const std::string& text, int32_t code, bool in_loop);
  // "<failed> of its <windows> timed windows failed -- the first: <text>" and the windows that
  // failed before their loop, or the kept text alone when it failed before the loop; empty
  // without notes.
  std::string summary() const;
};

// Why the last measurement on this thread gave no rate: code 1 when the card's memory could not be
// allocated, 0 for any other failure; `last` the series of the latest timed rate.
struct PerfThreadNote {
  int32_t code = 0;
  std::string text;
  RateSeries last;
};
PerfThreadNote& perfThreadNote();

// Records a note on this thread unless one is there: the first failure explains the 0.
void noteFirstFailure(const std::string& text, int32_t code);

std::string buffersNotAllocatedText(const char* error);
std::string pastCeilingText(double rate, bool is_tops);

// Launches peak kernel `kernel` over `grid` blocks on the default stream and answers the launch
// status (the runtime's last error afterwards): `cuda::launchPeakKernel`, or the AMD one.
using PeakLauncher = int (*)(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output);

// What one timed launch is: the plan entry, grid, iterations per launch and output buffer.
struct PeakLaunch {
  PerfPlanEntry entry;
  int grid = 0;
  int iterations = 0;
  float* buffer = nullptr;
};

struct RateWindowPlan {
  double window_s = 0;
  int launches_per_batch = 8;
  PeakLaunch launch;
  WindowFailures* failures = nullptr;
  double ops_per_launch = 0;
  PeakLauncher launcher = cuda::launchPeakKernel;
};

// The length of the perf step's timed window at a simulated machine's work scale: 0.12 s on a real
// card (scale 1), that share of it below, where a window is one launch.
double perfWindowSeconds(double work_scale);

// The rate of `entry` on the current card, 0 with the reason in the thread note; `window_s` is the
// length of a timed window.
double measurePrecision(GpuRuntime& rt, const PerfPlanEntry& entry, int sm_count, double window_s);

// Iterations per launch for about 10 ms from probes of 256, 2048, ... iterations (at most
// 67108864), with the predicted seconds per launch; 0 when a probe failed. `probe` answers the
// seconds of one launch of that many iterations, or -1 after a failure.
int32_t calibrateFromProbes(const std::function<double(int32_t iterations)>& probe, double& launch_s);
int32_t calibrateIterations(GpuRuntime& rt, int32_t kernel, int grid, float* buffer, double& launch_s,
                            PeakLauncher launcher = cuda::launchPeakKernel);

// The steps before a precision's timed windows: allocates and zeroes `buffer` (`threads` floats),
// proves it reads back, calibrates the kernel and proves the warm-up wrote something. The
// iterations per launch, or 0 with the reason in the thread's note.
int32_t preparePeakLaunch(GpuRuntime& rt, int32_t kernel, int grid, uint64_t threads, DeviceBuffer<float>& buffer,
                          double& launch_s, PeakLauncher launcher = cuda::launchPeakKernel);

// Seconds of one launch including its synchronisation, -1 after a failure (noted).
double timeProbeLaunch(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* buffer,
                       PeakLauncher launcher = cuda::launchPeakKernel);

// Read back up to 4096 bytes: all zero after the memset, something non-zero after the warm-up.
bool checkZeroedOutput(GpuRuntime& rt, const float* buffer, size_t bytes);
bool checkWarmupOutput(GpuRuntime& rt, const float* buffer, size_t bytes);

// The series of at least 5 and at most 9 windows, with the note for a refused rate; 0 or the best.
double timedRate(GpuRuntime& rt, double window_s, double ops_per_launch, const PeakLaunch& launch, bool is_tops,
                 double launch_s);

// One timed window: batches of launches and a device synchronisation until the window's length
// has passed; its rate, or 0 after a refused launch or a failed synchronisation (noted in the
// plan's failures).
double timeRateWindow(GpuRuntime& rt, const RateWindowPlan& plan);

}  // namespace xk
