#include "modules/memory/vram_residency.h"

#include <algorithm>
#include <cstdio>

#include "core/metric_catalog.h"
#include "core/work_scale.h"

namespace xk {

namespace {

constexpr uint64_t kTimedFillMinBytes = uint64_t{1} << 30;
// The best of a few timed fills, so that one fill the host or the driver held up is not taken
// for memory that is slow.
constexpr int kScreenRounds = 3;
constexpr uint64_t kHostProbeWords = uint64_t{1} << 25;
// The least host buffer a simulated card's probe fills (64 MiB): a launch's fixed cost is then a
// few thousandths of its modelled time over a host link of 50 GB/s, so the rate is the link's.
constexpr uint64_t kScaledHostProbeWords = uint64_t{1} << 23;
constexpr int kHostProbeRuns = 3;

// A best-of count as the card's runtime runs it: a simulated card's fill lasts its modelled time
// (the host's delays move it by a fraction of a percent, never by the factor the screen looks
// for), so there the repeats are host work alone and its work scale (below 1) scales them, never
// below one fill.
int bestOfCount(const GpuRuntime& rt, int count) {
  return static_cast<int>(scaleRepetition(static_cast<double>(count), rt.workScale(), 1.0));
}

constexpr uint64_t kTimedFillSeed = 0x0123456789ABCDEFULL;

// A fill of one chunk, or a failure that stops the screen: kept as the first error of a series.
struct Measured {
  double rate = 0;
  std::optional<Error> error;
};

// Once first_error is set, further calls launch nothing and return rate 0, so a caller can run a
// whole series and check the error once at its end.
Measured measure(VramSweepDevice& dev, size_t chunk, std::optional<Error>& first_error) {
  Measured m;
  if (first_error) return m;
  Result<double> r = timedFill(dev, dev.claim.chunk(chunk), dev.claim.sizes[chunk], dev.claim.base[chunk]);
  if (!r) {
    first_error = r.error();
    return m;
  }
  m.rate = *r;
  return m;
}

// The suspects re-measured between two fresh measurements of the reference chunk.
Result<std::optional<SlowChunks>> confirmSlowChunks(VramSweepDevice& dev, const SlowChunks& found, double ratio) {
  if (found.slow.empty()) return std::optional<SlowChunks>(found);
  std::optional<Error> error;
  const double before = measure(dev, found.reference, error).rate;
  std::vector<double> again;
  for (uint64_t c : found.slow) again.push_back(measure(dev, c, error).rate);
  const double after = measure(dev, found.reference, error).rate;
  if (error) return *error;
  // Without a valid reference on both sides there is nothing to compare with, so the result is
  // empty, which differs from a result with no slow chunks.
  if (!isPositiveFiniteRate(before) || !isPositiveFiniteRate(after)) return std::optional<SlowChunks>();
  // The reference itself must hold up: screened at 40 GB/s with ratio 0.25, a fresh measurement
  // below 10 GB/s on either side voids the comparison.
  if (ratio * found.reference_rate > std::min(before, after)) return std::optional<SlowChunks>();
  // The lowest of the three reference rates is the most cautious yardstick: with 40, 36 and 38
  // GB/s a suspect stays listed only below 9.
  const double e = std::min({found.reference_rate, before, after});
  SlowChunks confirmed;
  confirmed.reference_rate = e;
  confirmed.reference = found.reference;
  for (size_t i = 0; i < again.size(); ++i) {
    // A rate of 0 means unproven, yet it would pass the test below as very slow, so it voids the
    // whole confirmation.
    if (!isPositiveFiniteRate(again[i])) return std::optional<SlowChunks>();
    if (again[i] < ratio * e) confirmed.slow.push_back(found.slow[i]);
  }
  return std::optional<SlowChunks>(std::move(confirmed));
}

uint64_t claimedBytes(const VramClaim& claim) { return claim.total * 8; }

}  // namespace

uint64_t timedFillMinBytes(double work_scale) {
  // Written as a negation so that NaN also gets the full minimum; a scale of 0.5 gives 512 MiB.
  if (!(work_scale > 0.0 && work_scale < 1.0)) return kTimedFillMinBytes;
  const auto scaled = static_cast<uint64_t>(static_cast<double>(kTimedFillMinBytes) * work_scale);
  // At least one byte, because a minimum of 0 would make timedFill round down to no repetitions at
  // all.
  return std::max<uint64_t>(scaled, 1);
}

Result<double> timedFill(VramSweepDevice& dev, uint64_t* buffer, uint64_t words, uint64_t base) {
  const uint64_t start = armWalk(dev, 0);
  const uint64_t bytes = words * 8;
  if (bytes == 0) return 0.0;
  const uint64_t least = timedFillMinBytes(dev.rt.workScale());
  // Rounds up to whole fills: a 64 MiB piece is filled 16 times for 1 GiB, a 768 MiB chunk twice.
  // The return for zero bytes above keeps this division valid.
  const uint64_t reps = (bytes + least - 1) / bytes;
  // Timed on the card's own events: the host's delays between launches are not the memory's.
  GpuEvent events[2] = {nullptr, nullptr};
  // Covers each early return below; the null entries let it skip events that were not created.
  struct Destroy {
    GpuRuntime& rt;
    GpuEvent* events;
    ~Destroy() {
      for (int i = 0; i < 2; ++i) {
        if (events[i]) rt.eventDestroy(events[i]);
      }
    }
  } destroy{dev.rt, events};
  for (GpuEvent& e : events) {
    if (int st = dev.rt.eventCreate(&e)) return gpuCallError(dev.rt, "cudaEventCreate(&event)", st);
  }
  if (int st = dev.rt.eventRecord(events[0], nullptr)) return gpuCallError(dev.rt, "cudaEventRecord(start, 0)", st);
  for (uint64_t r = 0; r < reps; ++r) {
    dev.rt.launch(kVramFillKernel, vramSweepShape(),
                  VramFillArgs{buffer, words, kTimedFillSeed, kVramRandom, base, dev.walk.get()});
  }
  // The launches in the loop are not checked one by one, so a failure among them is picked up
  // here.
  if (int st = dev.rt.getLastError()) return gpuCallError(dev.rt, "cudaGetLastError()", st);
  if (int st = dev.rt.eventRecord(events[1], nullptr)) return gpuCallError(dev.rt, "cudaEventRecord(stop, 0)", st);
  if (int st = dev.rt.eventSynchronize(events[1])) return gpuCallError(dev.rt, "cudaEventSynchronize(stop)", st);
  float ms = 0;
  if (int st = dev.rt.eventElapsedTime(&ms, events[0], events[1])) {
    return gpuCallError(dev.rt, "cudaEventElapsedTime(&ms, start, stop)", st);
  }
  const double elapsed = static_cast<double>(ms) / 1e3;
  if (!(elapsed > 0)) return 0.0;
  // A fill that skipped words would end sooner and look fast, so the rate counts only if the walk
  // counter accounts for the words of all repetitions.
  if (!walkCovered(dev, 0, start, words * reps)) return 0.0;
  return static_cast<double>(bytes * reps) / elapsed;
}

Result<std::optional<SlowChunks>> screenResidency(VramSweepDevice& dev, std::vector<double>* rates) {
  const size_t n = dev.claim.chunks();
  std::vector<double> best(n, 0.0);
  const int rounds = bestOfCount(dev.rt, kScreenRounds);
  for (int round = 0; round < rounds; ++round) {
    for (size_t c = 0; c < n; ++c) {
      Result<double> r = timedFill(dev, dev.claim.chunk(c), dev.claim.sizes[c], dev.claim.base[c]);
      if (!r) return r.error();
      best[c] = std::max(best[c], *r);
    }
  }
  if (rates) *rates = best;
  std::optional<SlowChunks> found = findSlowChunks(best, dev.claim.sizes, kResidencyRatio);
  if (!found) return std::optional<SlowChunks>();
  return confirmSlowChunks(dev, *found, kResidencyRatio);
}

Result<OpeningScreen> runOpeningScreen(VramSweepDevice& dev, ResidencyScreen& screen, MetricMap& metrics) {
  OpeningScreen out;
  std::vector<double> rates;
  Result<std::optional<SlowChunks>> first = screenResidency(dev, &rates);
  if (!first) return first.error();
  if (!first->has_value()) return out;
  screen.opening = **first;
  const SlowChunks& found = *screen.opening;
  const uint64_t claimed_before = claimedBytes(dev.claim);
  const size_t chunks_before = dev.claim.chunks();
  uint64_t slow_bytes = 0;
  double fastest_slow = 0;
  for (uint64_t c : found.slow) {
    slow_bytes += dev.claim.sizes[c] * 8;
    fastest_slow = std::max(fastest_slow, rates[c]);
  }
  const double first_reference = found.reference_rate;
  const size_t slow_count = found.slow.size();
  dev.claim.release(found.slow);

  bool claimed_again = false;
  if (slow_bytes > 0) {
    const size_t kept = dev.claim.chunks();
    if (dev.claim.add(slow_bytes, kVramMinPiece) > 0) {
      Result<std::optional<SlowChunks>> again = screenResidency(dev, nullptr);
      if (!again) return again.error();
      if (again->has_value()) {
        screen.opening = **again;
        dev.claim.release(screen.opening->slow);
        claimed_again = true;
      } else {
        std::vector<uint64_t> added;
        for (size_t c = kept; c < dev.claim.chunks(); ++c) added.push_back(c);
        dev.claim.release(added);
      }
    }
  }
  out.given_up = claimed_before - std::min(claimedBytes(dev.claim), claimed_before);

  if (slow_bytes > 0) {
    const double gib = 1073741824.0;
    char buf[280];
    int used = std::snprintf(buf, sizeof buf,
                             "residency: %.2f GiB of the claim (%zu of %zu chunks) was in system memory, filled at "
                             "%.1f GB/s against %.1f",
                             static_cast<double>(slow_bytes) / gib, slow_count, chunks_before, fastest_slow / 1e9,
                             first_reference / 1e9);
    if (claimed_again && used > 0 && static_cast<size_t>(used) < sizeof buf) {
      std::snprintf(buf + used, sizeof buf - static_cast<size_t>(used),
                    "; claimed again in 64 MiB pieces, %.2f GiB stayed there", static_cast<double>(out.given_up) / gib);
    }
    out.text = std::string(buf) + " -- released untested ";
  }
  metrics[metricName(metric::vram_host_spill_bytes)] = Measurement(static_cast<double>(out.given_up));
  metrics[metricName(metric::vram_residency_card_fill_gbps_best_of)] = Measurement(screen.opening->reference_rate / 1e9);

  // Its size is that of a timed interval, not of anything the sweep covers: on a simulated card
  // the work scale shortens it as it shortens the chunks' timed fills.
  const auto probe_words = static_cast<uint64_t>(scaleRepetition(static_cast<double>(kHostProbeWords),
                                                                 dev.rt.workScale(),
                                                                 static_cast<double>(kScaledHostProbeWords)));
  PinnedBuffer<uint64_t> host(dev.rt);
  void* device_ptr = nullptr;
  if (host.allocate(probe_words, kHostAllocPortable | kHostAllocMapped) != 0 ||
      dev.rt.hostGetDevicePointer(&device_ptr, host.get(), 0) != 0) {
    dev.rt.getLastError();
    return out;
  }
  double best = 0;
  const int runs = bestOfCount(dev.rt, kHostProbeRuns);
  for (int i = 0; i < runs; ++i) {
    Result<double> r = timedFill(dev, static_cast<uint64_t*>(device_ptr), probe_words, 0);
    if (!r) return r.error();
    best = std::max(best, *r);
  }
  screen.host_fill_rate = best;
  if (isPositiveFiniteRate(best)) {
    metrics[metricName(metric::vram_residency_host_fill_gbps_best_of)] = Measurement(best / 1e9);
  }
  return out;
}

}  // namespace xk
