#include "modules/transfer/timed_copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "modules/check_toolkit.h"
#include "modules/transfer/spin_kernel.h"

namespace xk {

namespace {

constexpr const char* kCopyCall = "cudaMemcpyAsync(dst, src, bytes, kind, stream)";
constexpr const char* kSyncCall = "cudaStreamSynchronize(stream)";

// Polls without sleeping for this long first, so a short copy is not timed to the next tick.
constexpr auto kBusyPoll = std::chrono::milliseconds(2);

void setLatch(int32_t* latch, int32_t value) { std::atomic_ref<int32_t>(*latch).store(value, std::memory_order_release); }

int queueCopies(const CopyLane& lane, const CopyJob& job, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int st = lane.rt->memcpyAsync(job.dst, job.src, job.bytes, job.kind, lane.stream);
    if (st != gpu_status::kSuccess) return st;
  }
  return gpu_status::kSuccess;
}

// Host milliseconds of `copies` copies queued with nothing else: the re-time of a window.
Result<float> hostRetime(const CopyLane& lane, const CopyJob& job, int32_t copies) {
  const int64_t t0 = clock().nowNs();
  if (int st = queueCopies(lane, job, copies)) return gpuCallError(*lane.rt, kCopyCall, st);
  Result<Unit> waited = waitForStream(*lane.rt, lane.stream, kSyncCall);
  if (!waited) return std::move(waited).error();
  return static_cast<float>(static_cast<double>(clock().nowNs() - t0) / 1e6);
}

}  // namespace

bool isCardHang(const Error& error) { return error.kind == FailureKind::timeout; }

Result<Unit> waitForStream(GpuRuntime& rt, GpuStream stream, const char* call) {
  Clock& clk = clock();
  const int64_t deadline = clk.nowMs() + kCopyWaitDeadlineMs;
  const auto busy_until = std::chrono::steady_clock::now() + kBusyPoll;
  for (;;) {
    const int st = rt.streamQuery(stream);
    if (st == gpu_status::kSuccess) return Unit{};
    if (st != gpu_status::kNotReady) return gpuCallError(rt, call, st);
    if (clk.nowMs() >= deadline) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%s: the card's copies did not complete within %lld s -- the card stopped answering, so no "
                    "reading was taken",
                    call, static_cast<long long>(kCopyWaitDeadlineMs / 1000));
      return Error{FailureKind::timeout, text};
    }
    if (std::chrono::steady_clock::now() < busy_until) {
      std::this_thread::yield();
    } else {
      clk.sleepMs(1);
    }
  }
}

Result<double> timeOneCopy(const CopyLane& lane, const CopyJob& job) {
  const int64_t t0 = clock().nowNs();
  if (int st = queueCopies(lane, job, 1)) return gpuCallError(*lane.rt, kCopyCall, st);
  Result<Unit> waited = waitForStream(*lane.rt, lane.stream, kSyncCall);
  if (!waited) return std::move(waited).error();
  return static_cast<double>(clock().nowNs() - t0) / 1e9;
}

Result<float> timeWindow(const CopyLane& lane, const CopyJob& job, WindowPlan plan,
                         const std::function<void()>& sampler) {
  GpuRuntime& rt = *lane.rt;
  setLatch(lane.latch, 0);
  LaunchShape shape;
  shape.stream = lane.stream;
  const SpinArgs args{lane.device_latch, lane.spin_budget};
  const int launched = rt.launch(kSpinKernel, shape, args);
  const int last = rt.getLastError();
  if (int st = launched != gpu_status::kSuccess ? launched : last) return gpuCallError(rt, "cudaGetLastError()", st);
  if (int st = queueCopies(lane, job, plan.warmups)) return gpuCallError(rt, kCopyCall, st);
  if (int st = rt.eventRecord(lane.start, lane.stream)) return gpuCallError(rt, "cudaEventRecord(start, stream)", st);
  if (int st = queueCopies(lane, job, plan.copies)) return gpuCallError(rt, kCopyCall, st);
  if (int st = rt.eventRecord(lane.stop, lane.stream)) return gpuCallError(rt, "cudaEventRecord(stop, stream)", st);
  if (sampler) rt.streamQuery(lane.stream);  // submits the queued copies before the host turns to the sampler
  setLatch(lane.latch, 1);
  if (sampler) sampler();
  Result<Unit> waited = waitForStream(rt, lane.stream, kSyncCall);
  if (!waited) return std::move(waited).error();
  float elapsed_ms = 0;
  if (int st = rt.eventElapsedTime(&elapsed_ms, lane.start, lane.stop)) {
    return gpuCallError(rt, "cudaEventElapsedTime(&elapsed_ms, start, stop)", st);
  }
  const uint64_t total = job.bytes * static_cast<uint64_t>(plan.copies);
  return acceptWindowTime(elapsed_ms, total, [&] { return hostRetime(lane, job, plan.copies); });
}

Result<CopyRate> timeDirection(const CopyLane& lane, const CopyJob& job, const TestConfig& config,
                               const std::function<void()>& sampler) {
  double copy_s = 0;
  const int32_t warm_ups = warmUpIterations(config);
  for (int32_t i = 0; i < std::max(1, warm_ups); ++i) {
    Result<double> one = timeOneCopy(lane, job);
    if (!one) return std::move(one).error();
    copy_s = *one;
  }
  const WindowPlan plan = planWindow(copy_s, warm_ups, config.inner_iters, bandwidthWindowSeconds(config.work_scale));
  std::vector<double> rates;
  for (int32_t j = 0; j < config.samples; ++j) {
    Result<float> ms = timeWindow(lane, job, plan, j == 0 ? sampler : std::function<void()>());
    if (!ms) return std::move(ms).error();
    rates.push_back(sampleGbps(job.bytes, plan.copies, *ms));
  }
  return CopyRate{median(std::move(rates)), plan.copies};
}

}  // namespace xk
