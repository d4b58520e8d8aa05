#include "modules/transfer/copy_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/work_scale.h"
#include "modules/check_toolkit.h"

namespace xk {

int32_t warmUpIterations(const TestConfig& config) {
  const double scaled = scaleRepetition(static_cast<double>(config.warmup_iters), config.work_scale, 1.0);
  return static_cast<int32_t>(std::lround(scaled));
}

double bandwidthWindowSeconds(double work_scale) {
  return scaleRepetition(transferRepetition("bandwidth_window_s").value, work_scale);
}

WindowPlan planWindow(double copy_s, int32_t warmup_iters, int32_t inner_iters, double window_s) {
  int64_t w = std::max<int32_t>(0, warmup_iters);
  int64_t c = std::max<int32_t>(1, inner_iters);
  if (copy_s > 0) {
    // Capped before the conversion so a tiny copy time cannot overflow the count.
    const double fit = std::floor(std::min(window_s / copy_s, 1e9));
    const int64_t b = static_cast<int64_t>(fit);
    const int64_t n = std::min<int64_t>(w + c, std::max<int64_t>(1, b));
    w = std::min<int64_t>(w, n - 1);
    c = std::min<int64_t>(c, n - w);
  }
  return WindowPlan{static_cast<int32_t>(w), static_cast<int32_t>(c)};
}

bool plausibleWindowMs(double ms, uint64_t total_bytes) {
  return ms > 0 && gbpsFromBytes(total_bytes, ms) <= kMaxPlausibleGbps;
}

Result<float> acceptWindowTime(float event_ms, uint64_t total_bytes,
                               const std::function<Result<float>()>& host_retime) {
  if (plausibleWindowMs(event_ms, total_bytes)) return event_ms;
  Result<float> host = host_retime();
  if (!host) return host;
  if (plausibleWindowMs(*host, total_bytes)) return host;
  return Error{FailureKind::cuda_error,
               "copy did not execute: near-zero elapsed for the timed window even on the wall-clock re-time (device "
               "reset / dead context?) -- no bandwidth reading"};
}

double sampleGbps(uint64_t bytes, int32_t copies, float ms) {
  if (!(ms > 0)) return 0.0;
  return static_cast<double>(bytes) * copies / (static_cast<double>(ms) * 1e6);
}

double pcieLinkCeilingGbps(const PcieLinkReading& link) {
  const bool gen_read = link.current_gen_state == ReadingState::collected;
  const bool width_read = link.current_width_state == ReadingState::collected;
  if ((gen_read && link.current_gen > link.max_gen) || (width_read && link.current_width > link.max_width)) return 0;
  static const double kPerLaneGbps[] = {0.25, 0.5, 0.985, 1.969, 3.938, 7.877};
  if (link.max_gen < 1 || link.max_gen > 6) return 0;
  return kPerLaneGbps[link.max_gen - 1] * link.max_width;
}

bool aboveLinkCeiling(double gbps, double ceiling) { return ceiling > 0 && gbps > 1.05 * ceiling; }

std::string linkCeilingText(const char* direction, double gbps, double ceiling) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "%s copy rate %.2f GB/s is above the %.2f GB/s its PCIe link can carry -- the timing, not the link",
                direction, gbps, ceiling);
  return buf;
}

}  // namespace xk
