// The arithmetic of timed copies, apart from any device: how many copies a timed window holds, when
// a window's elapsed time is a reading, and the rate a card's PCIe link can carry.
#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// The measured rate of one copy direction.
struct CopyRate {
  double gbps = 0;                // median GB/s of the samples
  int32_t copies_per_sample = 0;  // timed copies per window
};

// Copies of one timed window: warm-ups first, then the timed ones.
struct WindowPlan {
  int32_t warmups = 0;
  int32_t copies = 1;

  bool operator==(const WindowPlan&) const = default;
};

// The warm-ups of the copy checks and the all-reduce: config.warmup_iters on a real card (scale 1),
// that share of them at a simulated machine's work scale, one at least; none stays none.
int32_t warmUpIterations(const TestConfig& config);

// A bandwidth window's length: 1.2 s on a real card (scale 1), that share of it at a simulated
// machine's work scale, where a window times one copy.
double bandwidthWindowSeconds(double work_scale);

// A window holds what fits in `window_s` at the calibrated copy time `copy_s` (at least one timed
// copy); warm-ups are cut first. A copy time not above 0 keeps the configured counts (warm-ups at
// least 0, timed copies at least 1).
WindowPlan planWindow(double copy_s, int32_t warmup_iters, int32_t inner_iters,
                      double window_s = bandwidthWindowSeconds(1.0));

// The fastest a window may claim before it is taken for a copy that did not run.
inline constexpr double kMaxPlausibleGbps = 30000.0;
// Above this a rate is not published.
inline constexpr double kMaxPublishedGbps = 100000.0;

// A window time is a reading when it is above 0 ms and `total_bytes` in it make at most
// kMaxPlausibleGbps.
bool plausibleWindowMs(double ms, uint64_t total_bytes);

// The window's reading: the event time when plausible, else the host re-time when that is
// plausible, else the "copy did not execute" error. `host_retime` is called only when needed; its
// own failure is the result.
Result<float> acceptWindowTime(float event_ms, uint64_t total_bytes, const std::function<Result<float>()>& host_retime);

// GB/s of one sample: bytes × copies over the window's milliseconds; 0 when the time is not above 0.
double sampleGbps(uint64_t bytes, int32_t copies, float ms);

// The GB/s the link can carry at its maximum generation and width; 0 when unknown or when the
// current generation or width reads above its maximum (an untrusted reading).
double pcieLinkCeilingGbps(const PcieLinkReading& link);

// True when the ceiling is known (above 0) and the rate is more than 1.05 times it.
bool aboveLinkCeiling(double gbps, double ceiling);

// The failure text of a host-link rate above its ceiling ("host-to-GPU" or "GPU-to-host").
std::string linkCeilingText(const char* direction, double gbps, double ceiling);

}  // namespace xk
