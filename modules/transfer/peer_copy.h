// A timed copy from one card to another, or from a card to itself, and the round trip that proves a
// pair's copies deliver the right words: host -> card a -> card b -> host through the pair's own
// buffers and stream. The interconnect step runs one per card and one per ordered pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/transfer/copy_check.h"

namespace xk {

inline constexpr const char* kP2pInjectVariable = "XK_P2P_INJECT";
// The most a round trip compares; larger copy buffers are checked window by window across pairs.
inline constexpr uint64_t kPeerCheckWindowBytes = 0x4000000;
// A median peer rate above this (GB/s) is a timing fault, not a property of the link.
inline constexpr double kPeerRateCeilingGbps = 100000.0;

struct PeerRate {
  double gbps = 0;               // median of the samples, GB/s (10^9 bytes per second)
  std::vector<double> samples;   // each timed sample's rate, in measurement order
  int32_t copies_per_sample = 0;
  CopyCheck check;               // the pair's round trip; empty when none ran
};

// The latest copy time (seconds) lies within 5 % of the previous one.
bool timingSettled(double previous_s, double latest_s);

// The seconds of copying a peer copy's warm-up takes at least, and at most while its copy times do
// not settle.
struct PeerWarmUp {
  double least_s = 0;
  double cap_s = 0;
};
// The warm-up at a simulated machine's work scale (the rows of transferRepetitionTable); a real
// card's at scale 1, the default.
PeerWarmUp peerWarmUp(double work_scale);
// The warm-up goes on: fewer than two copies, or under the cap of copying and either under the least
// or not settled.
bool keepWarming(int32_t copies, double total_s, bool settled, const PeerWarmUp& warm_up = peerWarmUp(1.0));
// A timed sample's length: 50 ms on a real card (scale 1), that share of it at a simulated machine's
// work scale (a row of transferRepetitionTable).
double peerSampleSeconds(double work_scale);
// Copies batched into one timed sample: about `sample_s` of them, at least 1 and at most
// inner_iters (itself at least 1); inner_iters when the latest copy took no time.
int32_t copiesPerSample(double latest_s, int32_t inner_iters, double sample_s = peerSampleSeconds(1.0));

// The rate of one timed sample of `bytes` in `ms`; a time not above 0 is a timing fault.
Result<double> peerSampleGbps(uint64_t bytes, float ms);
// The median of the samples as the pair's rate; NaN, below 0 or past the ceiling is a timing fault.
Result<double> acceptPeerRate(double gbps);

// The byte offset of the ordered pair (a, b)'s round-trip window inside copy buffers of
// `buffer_bytes`, so that successive pairs of n cards check successive 64 MiB windows. 0 for a
// card to itself, a position out of range or an empty buffer.
uint64_t peerWindowOffset(size_t a, size_t b, size_t n, uint64_t buffer_bytes);

// The round trip of `bytes` (a multiple of 8) through `src` on src_dev and `dst` on dst_dev, already
// offset to the pair's window, with `host` (pinned, at least bytes long), `pattern` (the pattern's
// first bytes / 8 words, copyPatternWords) and the timing's stream. Any failed call ends it with its
// error, as do words no copy wrote. The armed injector corrupts one host word after the copy back.
Result<CopyCheck> peerCopyCheck(GpuRuntime& rt, int src_dev, int dst_dev, void* src, void* dst, uint64_t bytes,
                                uint64_t* host, const uint64_t* pattern, GpuStream stream, const InjectSpec& inject);

// The median rate of config.samples timed samples of copies of config.buffer_bytes from src_dev to
// dst_dev after a warm-up (at config.work_scale), then, when `host` is given (with `pattern`, as
// peerCopyCheck takes them), the round trip at `window_offset`. Every device object is made here and
// released on every way out; a card that stopped answering keeps what its queued copies use, so
// that no release waits on them.
Result<PeerRate> peerCopyTiming(GpuRuntime& rt, int src_dev, int dst_dev, const TestConfig& config, uint64_t* host,
                                const uint64_t* pattern, const InjectSpec& inject, uint64_t window_offset);

}  // namespace xk
