// The end of the AMD soak's hot leg, while the card is still hot: its memory read rate, then a
// device-wide correctness verify whose counters must prove that every block ran.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/gpu_context.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"

namespace xk {
namespace rocm {

struct HotTailOutcome {
  double rate_gbps = 0;        // 0 when the read failed
  bool verify_ran = false;     // the verify proved it ran on every block
  int64_t verify_failures = 0; // threads whose chain differed (0 unless verify_ran)
  std::string verify_note;     // why it did not prove it ran
  double die_at_verify_c = 0;
};

// The outcome of the verify over `blocks` blocks of 256 threads (8 x compute units; 2432 when the
// count is not above 0) on the current device's default stream.
HotTailOutcome runHotVerify(GpuRuntime& rt, int compute_units);

// The tail: the read size from the free memory (or what the host spares), the "memory bandwidth"
// label, the "measure_tail" mark, the timed read over max(3, leg_s / 7) s raising `iterations` (on
// a simulated machine its 3 s scaled by cfg.work_scale: the hot_leg_read_s row of
// core/work_scale.h), then the verify unless `max_power` or the operator stopped the run during the
// read (which ends at its next batch). `die_now_c` is the sampler's latest die reading.
HotTailOutcome runHotLegTail(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& cfg, double leg_s,
                             std::atomic<uint64_t>& iterations, const std::atomic<double>& die_now_c,
                             TelemetryWriter* writer);

}  // namespace rocm
}  // namespace xk
