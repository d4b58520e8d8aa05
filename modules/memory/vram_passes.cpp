/*
 * Fills the claimed memory with a pattern, reads it back on the device and counts the words that
 * differ. runPatternPass does one such round for one pattern, with optional planted faults between
 * fill and verify, and runPatternSweep repeats all patterns while the soak time lasts and books
 * each count in the tally. Two walk counters prove that every word was written and compared;
 * without that proof a pass answers all ones in place of a count. The sweep's device state is
 * shared and reset per pass, so passes can't overlap.
 */
#include "modules/memory/vram_passes.h"

#include <cstring>

#include "core/clock.h"
#include "core/metric_catalog.h"
#include "modules/check_toolkit.h"
#include "modules/memory/vram_kernels.h"

namespace xk {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kAliasGranule = 8192;  // words: 64 KiB

Error callError(VramSweepDevice& dev, const char* call, int status) { return gpuCallError(dev.rt, call, status); }

}  // namespace

// The order matters beyond this sweep: vramMarchData takes the random entry by its position, 7.
const std::vector<VramPattern>& vramPatterns() {
  static const std::vector<VramPattern> kPatterns = {
      {0, kVramAddress, "address"},
      {0x0000000000000000ULL, kVramSolid, "0x0000000000000000"},
      {0xFFFFFFFFFFFFFFFFULL, kVramSolid, "0xFFFFFFFFFFFFFFFF"},
      {0xAAAAAAAAAAAAAAAAULL, kVramSolid, "0xAAAAAAAAAAAAAAAA"},
      {0x5555555555555555ULL, kVramSolid, "0x5555555555555555"},
      {0, kVramWalkingBit, "walking-bit"},
      {0xFFFFFFFFFFFFFFFFULL, kVramModulo20, "modulo-20"},
      {0x0123456789ABCDEFULL, kVramRandom, "random"},
  };
  return kPatterns;
}

// Pass 0 leaves every pattern as listed, because the multiplier is then zero. On pass 1 the
// modulo-20 value changes from all ones to 0; on pass 2 it is back to all ones. The other kinds
// are the same on every pass.
VramPattern patternForPass(const VramPattern& pattern, int32_t pass) {
  VramPattern p = pattern;
  if (p.kind == kVramRandom) p.value ^= static_cast<uint64_t>(pass) * 0x9E3779B97F4A7C15ULL;
  if (p.kind == kVramModulo20 && pass % 2 != 0) p.value = ~p.value;
  return p;
}

// Each arming starts 2^40 above the previous one, far more than the words a pass walks, so a value
// left by an earlier pass can't be mistaken for this one's. That also covers a failed copy, whose
// status is not checked here: the slot keeps its old value and walkCovered then answers false.
uint64_t armWalk(VramSweepDevice& dev, int slot) {
  const uint64_t start = ++dev.epoch << 40;
  dev.rt.memcpy(dev.walk.get() + slot, &start, sizeof start, CopyKind::HostToDevice);
  return start;
}

bool walkCovered(VramSweepDevice& dev, int slot, uint64_t start, uint64_t expected) {
  uint64_t now = 0;
  if (dev.rt.memcpy(&now, dev.walk.get() + slot, sizeof now, CopyKind::DeviceToHost) != 0) {
    // In CUDA, reading the last error also clears it, so the next launch isn't blamed for this
    // failed copy.
    dev.rt.getLastError();
    return false;
  }
  // Equality rejects too many words as well as too few. A slot still below the start value wraps
  // to a huge difference and fails too.
  return now - start == expected;
}

// The status covers only the launch itself. Kernels run asynchronously, so a fault during
// execution appears at a later synchronise.
int launchFill(VramSweepDevice& dev, uint64_t* buffer, uint64_t words, uint64_t value, int32_t kind, uint64_t base,
               int slot) {
  dev.rt.launch(kVramFillKernel, vramSweepShape(), VramFillArgs{buffer, words, value, kind, base, dev.walk.get() + slot});
  return dev.rt.getLastError();
}

// The order is fixed: clear the counter, arm both slots, fill every chunk, plant faults, verify
// every chunk, synchronise, read. Filling the whole claim before verifying any of it lets a write
// that lands in another chunk be noticed. The default stream runs kernels in launch order, so fill
// and verify need no synchronise between them.
Result<uint64_t> runPatternPass(VramSweepDevice& dev, const VramPattern& pattern) {
  GpuRuntime& rt = dev.rt;
  const VramClaim& claim = dev.claim;
  if (int st = rt.memset(dev.mismatch_count.get(), 0, sizeof(uint64_t))) {
    return callError(dev, "cudaMemset(mismatch_count.get(), 0, sizeof(unsigned long long))", st);
  }
  const uint64_t start0 = armWalk(dev, 0);
  const uint64_t start1 = armWalk(dev, 1);
  for (size_t c = 0; c < claim.chunks(); ++c) {
    if (int st = launchFill(dev, claim.chunk(c), claim.sizes[c], pattern.value, pattern.kind, claim.base[c], 0)) {
      return callError(dev, "cudaGetLastError()", st);
    }
  }
  if (Result<Unit> r = injectWord(dev); !r) return r.error();
  if (Result<Unit> r = injectAlias(dev); !r) return r.error();
  for (size_t c = 0; c < claim.chunks(); ++c) {
    rt.launch(kVramVerifyKernel, vramSweepShape(),
              VramVerifyArgs{claim.chunk(c), claim.sizes[c], pattern.value, pattern.kind, dev.mismatch_count.get(),
                             dev.bad_words.get(), kBadCapture, claim.base[c], dev.walk.get() + 1});
    if (int st = rt.getLastError()) return callError(dev, "cudaGetLastError()", st);
  }
  if (int st = rt.deviceSynchronize()) return callError(dev, "cudaDeviceSynchronize()", st);
  uint64_t m = 0;
  if (int st = rt.memcpy(&m, dev.mismatch_count.get(), sizeof m, CopyKind::DeviceToHost)) {
    return callError(dev, "cudaMemcpy(&m, mismatch_count.get(), sizeof(m), cudaMemcpyDeviceToHost)", st);
  }
  // For a claim of 1000 words both slots must have moved by exactly 1000. At 999 in either one the
  // count is discarded, even if it is zero.
  if (walkCovered(dev, 0, start0, claim.total) && walkCovered(dev, 1, start1, claim.total)) return m;
  return kAllOnes;
}

// Flips the mask's bits in one word so that the next verify has something to find. It must run
// after a fill and before the read that should notice it. An index outside the claim is no error,
// but leaves dev.injected unchanged.
Result<Unit> injectWord(VramSweepDevice& dev) {
  const InjectSpec& spec = dev.inject.word;
  if (spec.index < 0) return Unit{};
  const uint64_t index = static_cast<uint64_t>(spec.index);
  const int64_t ic = dev.claim.chunkOf(index);
  if (ic < 0) return Unit{};
  GpuRuntime& rt = dev.rt;
  // Pending fills have to finish first, or they could overwrite the planted word.
  if (int st = rt.deviceSynchronize()) return callError(dev, "cudaDeviceSynchronize()", st);
  // The index counts through the whole claim, so the chunk's base is subtracted: index 1005 in a
  // chunk with base 1000 is its word 5.
  uint64_t* at = dev.claim.chunk(static_cast<size_t>(ic)) + (index - dev.claim.base[static_cast<size_t>(ic)]);
  uint64_t w = 0;
  if (int st = rt.memcpy(&w, at, sizeof w, CopyKind::DeviceToHost)) {
    return callError(dev, "cudaMemcpy(&w, claim.bufs[ic].get() + off, sizeof(w), cudaMemcpyDeviceToHost)", st);
  }
  w ^= spec.mask;
  if (int st = rt.memcpy(at, &w, sizeof w, CopyKind::HostToDevice)) {
    return callError(dev, "cudaMemcpy(claim.bufs[ic].get() + off, &w, sizeof(w), cudaMemcpyHostToDevice)", st);
  }
  dev.injected = true;
  return Unit{};
}

// Imitates an address fault by copying one 8192-word block over another. The spec's index is the
// destination and its mask is the distance to the source, not a bit mask. The verify notices it
// only where the two blocks should hold different data.
Result<Unit> injectAlias(VramSweepDevice& dev) {
  const InjectSpec& spec = dev.inject.alias;
  if (spec.index < 0) return Unit{};
  const uint64_t to = static_cast<uint64_t>(spec.index);
  // Keeps the last source word, to + mask + 8191, from wrapping past 64 bits; a wrapped index
  // could land inside the claim and copy the wrong block.
  if (spec.mask > kAllOnes - to - (kAliasGranule - 1)) return Unit{};
  const uint64_t from = to + spec.mask;
  const int64_t dst = dev.claim.chunkOf(to);
  const int64_t src = dev.claim.chunkOf(from);
  // Chunks are separate buffers, so each block has to lie within one of them. Testing the first
  // and last word is enough because a chunk's indices are contiguous.
  if (dst < 0 || src < 0 || dev.claim.chunkOf(to + kAliasGranule - 1) != dst ||
      dev.claim.chunkOf(from + kAliasGranule - 1) != src) {
    return Unit{};
  }
  GpuRuntime& rt = dev.rt;
  if (int st = rt.deviceSynchronize()) return callError(dev, "cudaDeviceSynchronize()", st);
  std::vector<uint64_t> partner(kAliasGranule, 0);
  const uint64_t* from_ptr = dev.claim.chunk(static_cast<size_t>(src)) + (from - dev.claim.base[static_cast<size_t>(src)]);
  uint64_t* to_ptr = dev.claim.chunk(static_cast<size_t>(dst)) + (to - dev.claim.base[static_cast<size_t>(dst)]);
  if (int st = rt.memcpy(partner.data(), from_ptr, kAliasGranule * sizeof(uint64_t), CopyKind::DeviceToHost)) {
    return callError(dev,
                     "cudaMemcpy(partner.data(), claim.bufs[src].get() + (from - claim.base[src]), granule * "
                     "sizeof(unsigned long long), cudaMemcpyDeviceToHost)",
                     st);
  }
  if (int st = rt.memcpy(to_ptr, partner.data(), kAliasGranule * sizeof(uint64_t), CopyKind::HostToDevice)) {
    return callError(dev,
                     "cudaMemcpy(claim.bufs[dst].get() + (to - claim.base[dst]), partner.data(), granule * "
                     "sizeof(unsigned long long), cudaMemcpyHostToDevice)",
                     st);
  }
  dev.injected = true;
  return Unit{};
}

// Copies all the slots, whether or not the last pass filled them, so the miscompare count has to
// say how many matter.
Result<std::vector<BadWord>> readBadWords(VramSweepDevice& dev) {
  std::vector<BadWord> out(kBadCapture);
  if (int st = dev.rt.memcpy(out.data(), dev.bad_words.get(), kBadCapture * sizeof(BadWord), CopyKind::DeviceToHost)) {
    return Error{FailureKind::cuda_error, gpuErrorText(dev.rt, st)};
  }
  return out;
}

// Runs at least one full round of patterns. A soak time below 1 means exactly one, and the time
// limit and stop request are checked only between rounds, so a soak can run past its limit by up
// to a round.
Result<Unit> runPatternSweep(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, int32_t gpu,
                             MetricMap& metrics) {
  const int64_t t0 = clock().nowNs();
  auto elapsedS = [t0] { return static_cast<double>(clock().nowNs() - t0) / 1e9; };
  const BadWordReader reader = [&dev] { return readBadWords(dev); };
  const std::vector<VramPattern>& patterns = vramPatterns();
  const double claimed_gib = static_cast<double>(dev.claim.total) * 8 / 1073741824.0;
  int32_t passes = 0;
  int32_t first_fail = 0;
  for (;;) {
    const uint64_t before = tally.mismatches;
    for (size_t e = 0; e < patterns.size(); ++e) {
      const VramPattern& base = patterns[e];
      if (config.on_stress_label) config.on_stress_label(base.name);
      if (config.on_progress) {
        config.on_progress(ProgressRecord{claimed_gib, "GiB", static_cast<double>(e) / patterns.size()});
      }
      Result<uint64_t> count = runPatternPass(dev, patternForPass(base, tally.pass));
      if (!count) {
        tally.stop_error = count.error();
        tally.stop_pattern = base.name;
        break;
      }
      // Booking decides whether the count is credible and shows it by raising credible_passes, so
      // comparing before and after recovers the answer for the callback.
      const int32_t credible_before = tally.credible_passes;
      bookPatternPass(tally, config, base.name, *count, dev.claim.total, reader);
      if (config.on_sweep_pass) {
        config.on_sweep_pass(gpu, base.name, tally.pass, *count, tally.credible_passes > credible_before);
      }
      // Booking can set a stop error as well, so it is checked again after the count was accepted.
      if (tally.stop_error) break;
    }
    // Advanced even when the round broke off, so later steps see the number after the last round
    // started.
    tally.pass += 1;
    passes += 1;
    // Taken after the increment, so rounds count from 1 here: a fault in pass 0 is stored as 1,
    // and 0 is left to mean no failure.
    if (tally.mismatches > before && first_fail == 0) first_fail = tally.pass;
    if (tally.stop_error || (config.should_stop && config.should_stop()) || config.vram_soak_s < 1 ||
        elapsedS() >= config.vram_soak_s) {
      break;
    }
  }
  if (tally.stop_error && tally.credible_mismatches == 0) return *tally.stop_error;
  if (config.vram_soak_s > 0) {
    const double elapsed = elapsedS();
    metrics[metricName(metric::vram_soak_s)] = Measurement(elapsed);
    metrics[metricName(metric::vram_soak_iterations_count)] = Measurement(static_cast<double>(passes));
    const double total = static_cast<double>(tally.mismatches);
    // Five mismatches in 30 s give 10 per minute. With no measurable time, the total is scaled as
    // if one second had passed, which avoids dividing by zero.
    metrics[metricName(metric::vram_soak_errors_per_min)] = Measurement(elapsed > 0 ? total / (elapsed / 60) : total * 60);
    if (first_fail > 0) {
      metrics[metricName(metric::vram_soak_first_fail_iteration_code)] = Measurement(static_cast<double>(first_fail));
    }
  }
  return Unit{};
}

}  // namespace xk
