// The rate half of the bandwidth check: one copy direction of one card timed in windows. In each
// window the spin kernel holds the stream while the host queues the window's copies, device events
// bracket the timed copies, and an implausible event time is re-timed on the host's clock.
#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/transfer/copy_plan.h"

namespace xk {

// What a card's timed copies run on; owned by the caller and shared by its three directions.
struct CopyLane {
  GpuRuntime* rt = nullptr;
  GpuStream stream = nullptr;
  GpuEvent start = nullptr;
  GpuEvent stop = nullptr;
  int32_t* latch = nullptr;         // host address of the latch word
  int32_t* device_latch = nullptr;  // its device address
  uint64_t spin_budget = 0;         // device clock cycles
};

// One direction's copy: bytes from src to dst.
struct CopyJob {
  void* dst = nullptr;
  const void* src = nullptr;
  uint64_t bytes = 0;
  CopyKind kind = CopyKind::HostToDevice;
};

// How long a wait for queued copies may take before the card is given up as hung.
inline constexpr int64_t kCopyWaitDeadlineMs = 60000;

// Waits until the stream has finished what was queued, polling on the process clock, for at most
// kCopyWaitDeadlineMs. A failed status is a cuda_error naming `call`; a stream still busy at the
// deadline is a timeout failure.
Result<Unit> waitForStream(GpuRuntime& rt, GpuStream stream, const char* call);

// Seconds of one copy by the process clock, from queueing it to the end of the wait.
Result<double> timeOneCopy(const CopyLane& lane, const CopyJob& job);

// Milliseconds of one window's timed copies. `sampler` (may be empty) is called on this thread
// while the copies run.
Result<float> timeWindow(const CopyLane& lane, const CopyJob& job, WindowPlan plan,
                         const std::function<void()>& sampler);

// The median rate of `config.samples` windows after a calibration; the sampler goes to the first
// window only. With no samples the rate is 0.
Result<CopyRate> timeDirection(const CopyLane& lane, const CopyJob& job, const TestConfig& config,
                               const std::function<void()>& sampler);

// True for a failure that means the card stopped answering: its resources must not be waited on.
bool isCardHang(const Error& error);

}  // namespace xk
