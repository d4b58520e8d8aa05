// One soak window on one NVIDIA card: sets up the heaters the window asks for, keeps every heater's
// stream fed, verifies the SMs while the card is hot, samples telemetry every 200 ms, moves the
// window's end (plateau, recipe bail, the wait for the exact FP16 check), runs the codec tail and,
// at the end, reads everything back, checks the hot memory region and writes the window's metrics
// and status. Its timeline runs on the process clock (on simulated cards, the machine's).
#pragma once

#include <cstdint>
#include <set>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/telemetry_writer.h"

namespace xk {

// `writer` may be null or closed; `xids` is the card's set of Xid codes (null: the loop keeps its
// own). An error means the window could not run or could not be read back on this card. With each
// telemetry sample the window's `on_soak_clock` gets its seconds so far and its planned end (moved
// as the window's end moves, never below the seconds so far), and at the window's end its seconds
// twice.
Result<GpuModuleResult> runSoakLoop(const GpuContext& card, const TestConfig& window, TelemetryWriter* writer,
                                    std::set<int32_t>* xids);

}  // namespace xk
