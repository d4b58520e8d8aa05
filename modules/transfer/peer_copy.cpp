/*
 * Measures how fast one card copies to another and, when given host memory, checks that the data
 * arrives intact. peerCopyTiming owns the buffers, stream and events and lends them to
 * measurePeerRate, which warms up with single copies, sizes a batch from the last of them, times
 * the samples and takes their median as the rate. The data check comes last because it overwrites
 * part of both buffers. Failures travel back as Result errors, and a card hang changes how the
 * resources are let go.
 */
#include "modules/transfer/peer_copy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/work_scale.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/transfer/timed_copy.h"

namespace xk {

namespace {

constexpr const char* kTimedCopyCall = "cudaMemcpyPeerAsync(dst.get(), dst_dev, src.get(), src_dev, bytes, stream.s)";

// Everything one timed copy holds from allocation to its end.
struct PeerCopyResources {
  // The owners start with only the runtime and are filled by measurePeerRate. Members are
  // destroyed in reverse order, so the events and the stream go before the buffers.
  explicit PeerCopyResources(GpuRuntime& rt) : src(rt), dst(rt), stream(rt), start(rt), stop(rt) {}
  DeviceBuffer<std::byte> src;
  DeviceBuffer<std::byte> dst;
  StreamOwner stream;
  EventOwner start;
  EventOwner stop;
};

struct PeerJob {
  void* dst = nullptr;
  int dst_dev = 0;
  const void* src = nullptr;
  int src_dev = 0;
  uint64_t bytes = 0;
};

// Milliseconds of `count` peer copies between the lane's events.
Result<float> timePeerCopies(const CopyLane& lane, const PeerJob& job, int32_t count) {
  GpuRuntime& rt = *lane.rt;
  // Both events go into the same stream as the copies, so the time between them covers the whole
  // batch. It can be read only after the wait below, once the stop event has happened.
  if (int st = rt.eventRecord(lane.start, lane.stream)) return gpuCallError(rt, "cudaEventRecord(start.e, stream.s)", st);
  for (int32_t i = 0; i < count; ++i) {
    if (int st = rt.memcpyPeerAsync(job.dst, job.dst_dev, job.src, job.src_dev, static_cast<size_t>(job.bytes),
                                    lane.stream)) {
      return gpuCallError(rt, kTimedCopyCall, st);
    }
  }
  if (int st = rt.eventRecord(lane.stop, lane.stream)) return gpuCallError(rt, "cudaEventRecord(stop.e, stream.s)", st);
  // The stop event is the stream's last work: the stream is idle exactly when it has happened.
  Result<Unit> waited = waitForStream(rt, lane.stream, "cudaEventSynchronize(stop.e)");
  if (!waited) return std::move(waited).error();
  float ms = 0;
  if (int st = rt.eventElapsedTime(&ms, lane.start, lane.stop)) {
    return gpuCallError(rt, "cudaEventElapsedTime(&ms, start.e, stop.e)", st);
  }
  return ms;
}

Result<PeerRate> measurePeerRate(GpuRuntime& rt, PeerCopyResources& res, int src_dev, int dst_dev,
                                 const TestConfig& config, uint64_t* host, const uint64_t* pattern,
                                 const InjectSpec& inject, uint64_t window_offset) {
  const uint64_t bytes = config.buffer_bytes;
  // Allocation lands on the current card, so the card is switched before each buffer. The last
  // switch returns to the source, where the stream and events are created and from which the
  // copies are issued.
  if (int st = rt.setDevice(src_dev)) return gpuCallError(rt, "cudaSetDevice(src_dev)", st);
  if (int st = res.src.allocate(bytes)) return gpuCallError(rt, "src.allocate(bytes)", st);
  if (int st = rt.setDevice(dst_dev)) return gpuCallError(rt, "cudaSetDevice(dst_dev)", st);
  if (int st = res.dst.allocate(bytes)) return gpuCallError(rt, "dst.allocate(bytes)", st);
  if (int st = rt.setDevice(src_dev)) return gpuCallError(rt, "cudaSetDevice(src_dev)", st);
  if (int st = rt.streamCreate(&res.stream.s)) return gpuCallError(rt, "cudaStreamCreate(&stream.s)", st);
  if (int st = rt.eventCreate(&res.start.e)) return gpuCallError(rt, "cudaEventCreate(&start.e)", st);
  if (int st = rt.eventCreate(&res.stop.e)) return gpuCallError(rt, "cudaEventCreate(&stop.e)", st);

  CopyLane lane;
  lane.rt = &rt;
  lane.stream = res.stream.s;
  lane.start = res.start.e;
  lane.stop = res.stop.e;
  const PeerJob job{res.dst.get(), dst_dev, res.src.get(), src_dev, bytes};

  int32_t copies = 0;
  double previous = 0;
  double latest = 0;
  double total = 0;
  const PeerWarmUp warm_up = peerWarmUp(config.work_scale);
  // After the first copy the previous time is still 0, so the timing cannot count as settled until
  // a second copy has run.
  while (keepWarming(copies, total, timingSettled(previous, latest), warm_up)) {
    Result<float> ms = timePeerCopies(lane, job, 1);
    if (!ms) return std::move(ms).error();
    ++copies;
    previous = latest;
    latest = *ms / 1000.0;
    total += latest;
  }

  // The latest warm-up time sizes the batch, not the average, so slow first copies do not shrink
  // it.
  const int32_t k = copiesPerSample(latest, config.inner_iters, peerSampleSeconds(config.work_scale));
  PeerRate rate;
  rate.copies_per_sample = k;
  for (int32_t i = 0; i < config.samples; ++i) {
    Result<float> ms = timePeerCopies(lane, job, k);
    if (!ms) return std::move(ms).error();
    // The measured time spans all k copies, so the byte count is multiplied by k too.
    Result<double> sample = peerSampleGbps(bytes * static_cast<uint64_t>(k), *ms);
    if (!sample) return std::move(sample).error();
    rate.samples.push_back(*sample);
  }
  // The ceiling is applied to the median, so one outlying sample does not by itself reject the
  // run.
  Result<double> accepted = acceptPeerRate(median(rate.samples));
  if (!accepted) return std::move(accepted).error();
  rate.gbps = *accepted;

  // A null host skips the data check and leaves rate.check at its default. Otherwise host and
  // pattern must each hold the checked window, and window_offset must leave room for it in both
  // buffers.
  if (host != nullptr) {
    Result<CopyCheck> check =
        peerCopyCheck(rt, src_dev, dst_dev, res.src.get() + window_offset, res.dst.get() + window_offset,
                      std::min(bytes, kPeerCheckWindowBytes), host, pattern, res.stream.s, inject);
    if (!check) return std::move(check).error();
    rate.check = *check;
  }
  return rate;
}

}  // namespace

// Settled means within 5% of the latest time: 0.100 s then 0.104 s passes (0.004 against 0.0052),
// 0.100 s then 0.110 s does not. A latest time of 0 is never settled.
bool timingSettled(double previous_s, double latest_s) {
  return latest_s > 0 && std::fabs(latest_s - previous_s) <= 0.05 * latest_s;
}

PeerWarmUp peerWarmUp(double work_scale) {
  const SoakRepetitionRow& least = transferRepetition("peer_warm_up_s");
  const SoakRepetitionRow& cap = transferRepetition("peer_warm_up_cap_s");
  return PeerWarmUp{scaleRepetition(least.value, work_scale), scaleRepetition(cap.value, work_scale, least.value)};
}

double peerSampleSeconds(double work_scale) {
  return scaleRepetition(transferRepetition("peer_sample_s").value, work_scale);
}

// Two copies run whatever their times. After that a total of 0 ends the loop, since time that does
// not add up would never reach a limit. With limits of 1 s and 3 s, a total of 2 s continues only
// while the timing is unsettled.
bool keepWarming(int32_t copies, double total_s, bool settled, const PeerWarmUp& warm_up) {
  return copies < 2 || (total_s > 0 && total_s < warm_up.cap_s && (total_s < warm_up.least_s || !settled));
}

// Fits whole copies into the sample time, between 1 and inner_iters: 0.5 s at 0.125 s a copy gives
// 4, or 3 when inner_iters is 3. A latest time that is not positive gives the upper limit. Both
// bounds are tested before the cast, so a huge quotient cannot overflow the integer.
int32_t copiesPerSample(double latest_s, int32_t inner_iters, double sample_s) {
  const int32_t most = std::max(inner_iters, 1);
  if (!(latest_s > 0)) return most;
  const double fit = std::floor(sample_s / latest_s);
  if (fit < 1) return 1;
  if (fit > most) return most;
  return static_cast<int32_t>(fit);
}

Result<double> peerSampleGbps(uint64_t bytes, float ms) {
  // Written as a negation so that NaN is refused along with zero and negative times, before the
  // rate is computed from it.
  if (!(ms > 0)) {
    char text[120];
    std::snprintf(text, sizeof text, "copy timed at %f ms -- the timing, not the link", static_cast<double>(ms));
    return Error{FailureKind::cuda_error, text};
  }
  return gbpsFromBytes(bytes, ms);
}

Result<double> acceptPeerRate(double gbps) {
  if (outsideZeroToMax(gbps, kPeerRateCeilingGbps)) {
    char text[160];
    std::snprintf(text, sizeof text, "copy rate past the physical ceiling (%f GB/s) -- the timing, not the link", gbps);
    return Error{FailureKind::cuda_error, text};
  }
  return gbps;
}

// Gives each ordered pair of cards its own rank, so different pairs check different windows until
// the windows run out and ranks wrap. With 4 cards, a=2 and b=1 give 3 + 6 - 1 = 8; in a buffer of
// 5 windows that is window 3. Adding n before the remainder undoes the unsigned wrap when b is
// below a. The result plus one window never passes the buffer's end.
uint64_t peerWindowOffset(size_t a, size_t b, size_t n, uint64_t buffer_bytes) {
  const uint64_t w = std::min(buffer_bytes, kPeerCheckWindowBytes);
  if (w == 0 || a == b || a >= n || b >= n) return 0;
  const uint64_t rank = ((b - a + n) % n) + a * (n - 1) - 1;
  return w * (rank % (buffer_bytes / w));
}

// Sends the pattern from host to source card, across to the other card and back to host, then
// compares. Both windows are first filled with kCopyCheckFill, so a leg that moved nothing shows
// up as fill instead of stale data from an earlier copy. Only whole 8-byte words are sent and
// compared.
Result<CopyCheck> peerCopyCheck(GpuRuntime& rt, int src_dev, int dst_dev, void* src, void* dst, uint64_t bytes,
                                uint64_t* host, const uint64_t* pattern, GpuStream stream, const InjectSpec& inject) {
  const uint64_t n = bytes / sizeof(uint64_t);
  const size_t word_bytes = static_cast<size_t>(n * sizeof(uint64_t));
  if (int st = rt.setDevice(dst_dev)) return gpuCallError(rt, "cudaSetDevice(dst_dev)", st);
  if (int st = rt.memset(dst, kCopyCheckFill, static_cast<size_t>(bytes))) {
    return gpuCallError(rt, "cudaMemset(dst, kCopyCheckFill, bytes)", st);
  }
  // The fill must be finished before the copies start, or it could land on top of data already
  // delivered.
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);
  if (int st = rt.setDevice(src_dev)) return gpuCallError(rt, "cudaSetDevice(src_dev)", st);
  if (int st = rt.memset(src, kCopyCheckFill, static_cast<size_t>(bytes))) {
    return gpuCallError(rt, "cudaMemset(src, kCopyCheckFill, bytes)", st);
  }
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);

  std::memcpy(host, pattern, word_bytes);
  if (int st = rt.memcpy(src, host, word_bytes, CopyKind::HostToDevice)) {
    return gpuCallError(rt, "cudaMemcpy(src, host, n * sizeof(std::uint64_t), cudaMemcpyHostToDevice)", st);
  }
  // A host word the copy back does not reach now reads as the complement, not as the pattern.
  complementCopyWords(host, n);
  if (int st = rt.memcpyPeerAsync(dst, dst_dev, src, src_dev, word_bytes, stream)) {
    return gpuCallError(rt, "cudaMemcpyPeerAsync(dst, dst_dev, src, src_dev, n * sizeof(std::uint64_t), stream)", st);
  }
  Result<Unit> moved = waitForStream(rt, stream, "cudaStreamSynchronize(stream)");
  if (!moved) return std::move(moved).error();
  if (int st = rt.setDevice(dst_dev)) return gpuCallError(rt, "cudaSetDevice(dst_dev)", st);
  if (int st = rt.memcpy(host, dst, word_bytes, CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(host, dst, n * sizeof(std::uint64_t), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.setDevice(src_dev)) return gpuCallError(rt, "cudaSetDevice(src_dev)", st);

  // The injection acts on the words read back to the host, not on card memory. An index of -1
  // tells the comparison that nothing was injected.
  const bool injected = injectCopyWord(host, n, inject.index, inject.mask, kP2pInjectVariable);
  CopyCheck check = compareCopyWords(host, pattern, n, injected ? inject.index : -1);
  check.injected = injected;
  // Even one unwritten word turns the whole measurement into an error; other outcomes of the
  // comparison are returned in the check for the caller to judge.
  if (check.unwritten > 0) {
    char text[260];
    std::snprintf(text, sizeof text,
                  "the peer copy round trip left %llu of %llu words as no copy wrote them -- a copy of the trip did "
                  "not complete, so neither the rate nor the data check is a reading",
                  static_cast<unsigned long long>(check.unwritten), static_cast<unsigned long long>(n));
    return Error{FailureKind::cuda_error, text};
  }
  return check;
}

Result<PeerRate> peerCopyTiming(GpuRuntime& rt, int src_dev, int dst_dev, const TestConfig& config, uint64_t* host,
                                const uint64_t* pattern, const InjectSpec& inject, uint64_t window_offset) {
  // Held through a pointer so that ownership can be dropped after a hang; on success and on other
  // errors the resources are freed on return.
  auto res = std::make_unique<PeerCopyResources>(rt);
  Result<PeerRate> rate =
      measurePeerRate(rt, *res, src_dev, dst_dev, config, host, pattern, inject, window_offset);
  if (!rate && isCardHang(rate.error())) {
    // Copies are still queued on a card that stopped answering: releasing what they use would wait
    // on them for ever, so it is left to the process's end (or the device's reset).
    (void)res.release();
  }
  return rate;
}

}  // namespace xk
