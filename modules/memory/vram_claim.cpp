/*
 * Claims device memory in chunks whose words form one continuous index range, and words the doubt,
 * if there is one, about whether those chunks lay on the card. `findSlowChunks` compares the fill
 * rates of one screen; its findings from the start and the end of a sweep meet in a
 * `ResidencyScreen`, which `residencyVerdict` turns into a text. In a claim, `bufs`, `sizes` and
 * `base` run in parallel and `total` is the sum of `sizes`, so a change to one must reach the
 * others.
 */
#include "modules/memory/vram_claim.h"

#include <cmath>
#include <cstdio>

#include "core/metric_catalog.h"

namespace xk {

namespace {

constexpr double kGiB = 1073741824.0;

}  // namespace

// A piece halved after a failure stays halved for the rest of the call. Asking for 2.5 GiB in 1
// GiB pieces gives chunks of 1, 1 and 0.5 GiB when nothing fails. A second call appends behind the
// chunks already held.
uint64_t VramClaim::add(uint64_t bytes, uint64_t piece) {
  uint64_t claimed = 0;
  while (piece >= kVramMinPiece && claimed < bytes) {
    const uint64_t words = std::min(bytes - claimed, piece) / 8;
    // Rounding down to whole words can leave up to 7 bytes that `claimed` never reaches, so the
    // loop condition alone would not end the loop.
    if (words * 8 < kVramMinPiece) break;
    auto buf = std::make_unique<DeviceBuffer<uint64_t>>(*m_rt);
    if (buf->allocate(words) != 0) {
      // Takes the failed allocation's error off the runtime, so that a later check does not blame
      // it on another call.
      m_rt->getLastError();
      buf->release();
      piece /= 2;
      continue;
    }
    // `base` takes `total` before it grows: chunks of 100 and 50 words start at 0 and 100, and
    // `total` ends at 150.
    base.push_back(total);
    sizes.push_back(words);
    bufs.push_back(std::move(buf));
    total += words;
    claimed += words * 8;
  }
  return claimed;
}

int64_t VramClaim::chunkOf(uint64_t word) const {
  for (size_t i = 0; i < sizes.size(); ++i) {
    // `base[i] <= word` has to come first, because the unsigned subtraction would wrap for a word
    // before the chunk.
    if (base[i] <= word && word - base[i] < sizes[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

void VramClaim::release(const std::vector<uint64_t>& ascending) {
  // Goes from the highest index down, so an erase does not shift the indices still to come.
  // Erasing 1 before 3 would make 3 hit the former chunk 4. The indices must be distinct for the
  // same reason.
  for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) {
    if (*it >= bufs.size()) continue;
    bufs.erase(bufs.begin() + static_cast<std::ptrdiff_t>(*it));
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  rebuildBase();
}

void VramClaim::clear() {
  bufs.clear();
  sizes.clear();
  rebuildBase();
}

void VramClaim::rebuildBase() {
  base.clear();
  total = 0;
  for (uint64_t s : sizes) {
    base.push_back(total);
    total += s;
  }
}

std::optional<SlowChunks> findSlowChunks(const std::vector<double>& rates, const std::vector<uint64_t>& words,
                                         double ratio) {
  for (double r : rates) {
    // One unusable rate voids the whole screen. A NaN compares false against the line below and
    // would pass as not slow.
    if (!isPositiveFiniteRate(r)) return std::nullopt;
  }
  SlowChunks out;
  if (rates.empty() || words.size() != rates.size()) return out;
  uint64_t largest = 0;
  for (uint64_t w : words) largest = std::max(largest, w);
  bool found = false;
  for (size_t i = 0; i < rates.size(); ++i) {
    // Only chunks of the largest size can set the reference. With words 100, 100, 50, rates 10, 4,
    // 20 and ratio 0.5, the reference is 10, the line is 5 and chunk 1 is slow.
    if (words[i] != largest) continue;
    if (!found || rates[i] > out.reference_rate) {
      out.reference_rate = rates[i];
      out.reference = i;
      found = true;
    }
  }
  for (size_t i = 0; i < rates.size(); ++i) {
    if (rates[i] < ratio * out.reference_rate) out.slow.push_back(i);
  }
  return out;
}

// The first doubt found is the one returned. The opening screen is tested first because the later
// comparisons use its reference rate; its list of slow chunks has no effect on the text.
std::string residencyVerdict(const ResidencyScreen& s, double ratio) {
  if (!s.opening) {
    return "residency screen did not run (a fill was not timed or did not walk its chunk, or the reference chunk "
           "slowed under its own line) -- part of the claim may be system memory ";
  }
  const double a = s.opening->reference_rate;
  const double h = s.host_fill_rate;
  char buf[400];
  if (!isPositiveFiniteRate(h)) {
    return "residency not proven: a buffer of host memory could not be filled and timed beside the claim, so the "
           "screen was not shown to see system memory here ";
  }
  // Host memory serves as the control: it has to fall under the same line that marks a chunk as
  // slow. At ratio 0.5 and a card rate of 20 GB/s, a host rate of 9 passes and 10 does not.
  if (h >= ratio * a) {
    std::snprintf(buf, sizeof buf,
                  "residency not proven: a buffer of host memory filled at %.1f GB/s against the card's %.1f, so the "
                  "screen could not tell a chunk in system memory from the card's ",
                  h / 1e9, a / 1e9);
    return buf;
  }
  if (s.closing_requested) {
    if (!s.closing) {
      return "closing residency screen did not run (a fill was not timed or did not walk its chunk, or the reference "
             "chunk slowed under its own line) -- part of the claim may have left the card during the sweep ";
    }
    const double d = s.closing->reference_rate;
    // If every chunk moved, they would all be equally slow and none would stand out in the closing
    // list, so the closing reference is held against the opening one first.
    if (ratio * a > d) {
      std::snprintf(buf, sizeof buf,
                    "residency not held: the fastest chunk filled at %.1f GB/s at the end against %.1f at the start -- "
                    "the claim may have moved to system memory during the sweep ",
                    d / 1e9, a / 1e9);
      return buf;
    }
    if (!s.closing->slow.empty()) {
      std::snprintf(buf, sizeof buf,
                    "residency not held: %zu of %llu chunks filled under %.1f GB/s at the end, against the card's %.1f "
                    "-- moved to system memory during the sweep ",
                    s.closing->slow.size(), static_cast<unsigned long long>(s.chunks), ratio * d / 1e9, d / 1e9);
      return buf;
    }
  }
  return "";
}

bool residencyScreenApplies(std::optional<bool> integrated, bool uses_host_memory) {
  return !uses_host_memory && !integrated.value_or(false);
}

void reportHostMemoryUnclaimed(GpuModuleResult& result, uint64_t total_bytes, uint64_t host_free_bytes,
                               bool host_free_known, FailureKind kind) {
  const double total = static_cast<double>(total_bytes);
  setMetric(result, metric::vram_size_bytes_total, Measurement(total));
  setMetric(result, metric::vram_free_bytes, Measurement(static_cast<double>(host_free_bytes)));
  // A total of 0 bytes gives a share of 0 instead of a division by zero.
  setMetric(result, metric::vram_free_frac,
            Measurement(total_bytes ? static_cast<double>(host_free_bytes) / total : 0.0));
  setMetric(result, metric::vram_tested_bytes_sum, Measurement(0.0));
  setMetric(result, metric::vram_coverage_frac, Measurement(0.0));
  setMetric(result, metric::vram_undertested_flag, Measurement(1.0));
  char buf[400];
  if (host_free_known) {
    std::snprintf(buf, sizeof buf,
                  "this GPU's memory is the host's, and the host had %.1f GiB free -- within what the system must "
                  "keep, so none of it was claimed and %.1f GiB was never checked; close other programs and re-run",
                  static_cast<double>(host_free_bytes) / kGiB, total / kGiB);
  } else {
    std::snprintf(buf, sizeof buf,
                  "this GPU's memory is the host's, and the host's free memory could not be read -- the sweep is not "
                  "sized from a guess, so %.1f GiB was never checked",
                  total / kGiB);
  }
  result.status = Status::Inconclusive;
  result.failure = Error{kind, buf};
}

double& metricSlot(MetricMap& metrics, const std::string& name) { return metrics[name].v; }

bool isPositiveFiniteRate(double v) { return std::isfinite(v) && v > 0; }

}  // namespace xk
