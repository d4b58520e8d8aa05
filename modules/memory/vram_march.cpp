/*
 * Runs the checks that follow the pattern sweep over one claimed block of video memory. Each check
 * arms a walk counter, launches kernels chunk by chunk, synchronises, then reads the shared
 * mismatch counter, and a count is believed only if the walk counter moved by exactly the claim's
 * word count. The march books its six elements in the tally, where each reading element checks
 * what the one before it left behind, so their order is fixed. Retention and the static read start
 * from a fill of their own. All of them share the counters in VramSweepDevice, so they must run
 * one at a time.
 */
#include "modules/memory/vram_march.h"

#include <cinttypes>
#include <cstdio>

#include "core/clock.h"
#include "core/metric_catalog.h"
#include "modules/memory/vram_kernels.h"

namespace xk {

namespace {

// Larger than any claim's word count, so a plain "count <= total" test rejects an unmeasured pass
// along with an impossible one.
constexpr uint64_t kNotMeasured = ~uint64_t{0};
constexpr uint64_t kRandomSeed = 0x0123456789ABCDEFULL;
constexpr uint32_t kMarchBlock = 128;

Error marchCallError(VramSweepDevice& dev, const char* call, int status) { return gpuCallError(dev.rt, call, status); }

Result<Unit> resetCounter(VramSweepDevice& dev) {
  if (int st = dev.rt.memset(dev.mismatch_count.get(), 0, sizeof(uint64_t))) {
    return marchCallError(dev, "cudaMemset(mismatch_count.get(), 0, sizeof(unsigned long long))", st);
  }
  return Unit{};
}

// Compares chunk c with the random data for this seed and adds to walk slot 1, so the caller must
// have armed that slot. The capacity limits how many wrong words are captured; the static read
// passes 0 because it needs only the count. Indices start at the chunk's base, so chunks are
// numbered as one continuous claim.
int launchVerify(VramSweepDevice& dev, size_t c, uint64_t seed, uint32_t capacity) {
  const VramClaim& claim = dev.claim;
  dev.rt.launch(kVramVerifyKernel, vramSweepShape(),
                VramVerifyArgs{claim.chunk(c), claim.sizes[c], seed, kVramRandom, dev.mismatch_count.get(),
                               dev.bad_words.get(), capacity, claim.base[c], dev.walk.get() + 1});
  return dev.rt.getLastError();
}

// Both callers synchronise the device first, so the value belongs to finished kernels. The call
// text is what an error will quote.
Result<uint64_t> readCounter(VramSweepDevice& dev, const char* call) {
  uint64_t m = 0;
  if (int st = dev.rt.memcpy(&m, dev.mismatch_count.get(), sizeof m, CopyKind::DeviceToHost)) {
    return marchCallError(dev, call, st);
  }
  return m;
}

}  // namespace

const VramMarchElement* vramMarchElements() {
  // Columns are read, inverted, write, descending. Element 0 only writes and element 5 only reads;
  // the four between read the expected value and write while walking, two ascending and then two
  // descending. The expected value alternates between the data and its complement, so dropping or
  // swapping a row would make the next one report good memory as wrong.
  static const VramMarchElement kElements[kVramMarchElementCount] = {
      {0, 0, 1, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 1, 1}, {1, 1, 1, 1}, {1, 0, 0, 0},
  };
  return kElements;
}

// Index 7 ties this to the order of vramPatterns(), where "random" is last. For pass 1 the seed
// 0x0123456789ABCDEF is XORed with 0x9E3779B97F4A7C15, giving 0x9F143CDEF6E1B1FA.
uint64_t vramMarchData() { return patternForPass(vramPatterns()[7], 1).value; }

Result<uint64_t> runMarchElement(VramSweepDevice& dev, const VramMarchElement& e) {
  const VramClaim& claim = dev.claim;
  if (Result<Unit> r = resetCounter(dev); !r) return r.error();
  // The fill counts in slot 0 while the march and verify kernels count in slot 1, so the slot
  // armed here has to match the launch chosen below.
  const int slot = e.read ? 1 : 0;
  const uint64_t start = armWalk(dev, slot);
  const uint64_t data = vramMarchData();
  for (size_t c = 0; c < claim.chunks(); ++c) {
    int st = 0;
    if (!e.read) {
      st = launchFill(dev, claim.chunk(c), claim.sizes[c], data, kVramRandom, claim.base[c], 0);
    } else if (e.write) {
      // Both divisions round up so the tail of a chunk still gets a thread. For 2,000,000 words
      // that is 245 segments of 8192, then 2 blocks of 128 threads, of which 245 have a segment to
      // walk.
      const uint64_t segments = (claim.sizes[c] + kVramMarchSegment - 1) / kVramMarchSegment;
      const auto blocks = static_cast<uint32_t>((segments + kMarchBlock - 1) / kMarchBlock);
      dev.rt.launch(kVramMarchKernel, LaunchShape{Dim3{blocks, 1, 1}, Dim3{kMarchBlock, 1, 1}, 0, nullptr},
                    VramMarchArgs{claim.chunk(c), claim.sizes[c], kVramMarchSegment, data,
                                  e.inverted ? ~uint64_t{0} : 0, e.descending, dev.mismatch_count.get(),
                                  dev.bad_words.get(), kBadCapture, claim.base[c], dev.walk.get() + 1});
      st = dev.rt.getLastError();
    } else {
      st = launchVerify(dev, c, data, kBadCapture);
    }
    if (st != 0) return marchCallError(dev, "cudaGetLastError()", st);
  }
  // Planted only after an element that writes, so the flipped bits wait in memory for the next
  // element to read. The last element writes nothing and has no successor to see them.
  if (e.write) {
    if (Result<Unit> r = injectWord(dev); !r) return r.error();
  }
  if (int st = dev.rt.deviceSynchronize()) return marchCallError(dev, "cudaDeviceSynchronize()", st);
  Result<uint64_t> m = readCounter(dev, "cudaMemcpy(&m, mismatch_count.get(), sizeof(m), cudaMemcpyDeviceToHost)");
  if (!m) return m;
  // The count alone can't tell a clean element from a kernel that skipped words; the walk counter
  // settles it.
  return walkCovered(dev, slot, start, claim.total) ? *m : kNotMeasured;
}

Result<Unit> runMarch(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, int32_t gpu,
                      MetricMap& metrics) {
  if (config.should_stop && config.should_stop()) return Unit{};
  if (config.on_stress_label) config.on_stress_label("march");
  const BadWordReader reader = [&dev] { return readBadWords(dev); };
  int reading_run = 0;
  uint64_t found = 0;
  // Stays true only if all six elements ran and were credible. It decides whether a count of zero
  // may be reported as a result.
  bool complete = true;
  for (int k = 0; k < kVramMarchElementCount; ++k) {
    const VramMarchElement& e = vramMarchElements()[k];
    Result<uint64_t> d = runMarchElement(dev, e);
    if (!d) {
      tally.stop_error = d.error();
      tally.stop_pattern = "random of the march";
      complete = false;
      break;
    }
    // A writing-only element compares nothing, so its one credible count is 0. A reading element
    // can be wrong at most once per word, and the all-ones value fails either test.
    const uint64_t ceiling = e.read ? dev.claim.total : 0;
    bool credible = ceiling != 0 ? *d <= ceiling : *d == 0;
    const std::string label = "march element " + std::to_string(k);
    if (credible && *d > 0) {
      // A nonzero count has to be backed by the captured words before it is booked.
      credible = readBackOffenders(tally, *d, dev.claim.total, reader, ReadbackTag{"random", "march", k}, label);
    }
    // The pattern sweep has already advanced tally.pass past its last round, so minus one names
    // the round the march follows.
    if (e.read && config.on_sweep_pass) config.on_sweep_pass(gpu, label, tally.pass - 1, *d, credible);
    if (!credible) {
      tally.not_credible = true;
      complete = false;
      break;
    }
    if (e.read) {
      tally.credible_passes += 1;
      tally.element_reads += 1;
      tally.credible_mismatches += *d;
      tally.mismatches += *d;
      ++reading_run;
      found += *d;
    }
  }
  if (reading_run > 0) metrics[metricName(metric::vram_march_elements_count)] = Measurement(static_cast<double>(reading_run));
  // An unfinished march that found nothing writes no mismatch metric, since a zero there would
  // read as a clean result. Mismatches found before it broke off are still reported.
  if (complete || found > 0) metrics[metricName(metric::vram_march_mismatches_count)] = Measurement(static_cast<double>(found));
  if (config.on_phase) {
    if (found > 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%" PRIu64 " mismatches", found);
      config.on_phase("march", 2, buf);
    } else if (complete) {
      config.on_phase("march", 0, "");
    } else {
      config.on_phase("march", 3, "not measured");
    }
  }
  // Once the tally holds a credible miscompare, from this march or an earlier step, the error
  // stays in the tally and the call succeeds, so that evidence isn't lost behind a failed call.
  if (tally.stop_error && tally.credible_mismatches == 0) return *tally.stop_error;
  return Unit{};
}

// One mismatch counter covers the whole pass, but the fill and the verify each have their own walk
// slot, and both must reach the claim's total. A device error returns at once with nothing booked;
// an uncovered walk is passed on to bookRetention as an all-ones count.
Result<Unit> runRetention(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, MetricMap& metrics) {
  const VramClaim& claim = dev.claim;
  if (Result<Unit> r = resetCounter(dev); !r) return r;
  const uint64_t start0 = armWalk(dev, 0);
  const uint64_t start1 = armWalk(dev, 1);
  for (size_t c = 0; c < claim.chunks(); ++c) {
    if (int st = launchFill(dev, claim.chunk(c), claim.sizes[c], kRandomSeed, kVramRandom, claim.base[c], 0)) {
      return marchCallError(dev, "cudaGetLastError()", st);
    }
  }
  // The fill has to be finished before the wait starts, otherwise part of the idle time would be
  // spent still writing.
  if (int st = dev.rt.deviceSynchronize()) return marchCallError(dev, "cudaDeviceSynchronize()", st);
  if (Result<Unit> r = injectWord(dev); !r) return r;
  // Widened to 64 bits before the multiplication, so a long wait in seconds can't overflow as
  // milliseconds.
  clock().sleepMs(static_cast<int64_t>(config.vram_retention_s) * 1000);
  for (size_t c = 0; c < claim.chunks(); ++c) {
    if (int st = launchVerify(dev, c, kRandomSeed, kBadCapture)) return marchCallError(dev, "cudaGetLastError()", st);
  }
  if (int st = dev.rt.deviceSynchronize()) return marchCallError(dev, "cudaDeviceSynchronize()", st);
  Result<uint64_t> m = readCounter(
      dev, "cudaMemcpy(&retention_mismatches, mismatch_count.get(), sizeof(retention_mismatches), cudaMemcpyDeviceToHost)");
  if (!m) return m.error();
  uint64_t count = *m;
  if (!walkCovered(dev, 0, start0, claim.total) || !walkCovered(dev, 1, start1, claim.total)) count = kNotMeasured;
  const BadWordReader reader = [&dev] { return readBadWords(dev); };
  return bookRetention(tally, metrics, config, count, claim.total, reader);
}

// Every failure returns an empty note before any metric is written, so an abandoned run leaves no
// partial figures. The mismatch counter is cleared once, before the fill, and then runs on through
// all passes.
std::string runStaticRead(VramSweepDevice& dev, const TestConfig& config, MetricMap& metrics) {
  const VramClaim& claim = dev.claim;
  if (config.on_stress_label) config.on_stress_label("static-read");
  if (!resetCounter(dev)) return "";
  const uint64_t start0 = armWalk(dev, 0);
  for (size_t c = 0; c < claim.chunks(); ++c) {
    if (launchFill(dev, claim.chunk(c), claim.sizes[c], kRandomSeed, kVramRandom, claim.base[c], 0) != 0) return "";
  }
  if (dev.rt.deviceSynchronize() != 0 || !walkCovered(dev, 0, start0, claim.total) || !injectWord(dev)) return "";
  const int64_t t0 = clock().nowNs();
  auto since = [t0] { return static_cast<double>(clock().nowNs() - t0) / 1e9; };
  uint64_t total = 0, passes = 0;
  double first_fail = -1;
  for (;;) {
    // Time is checked only before a pass, so the last one may overrun. With a 10 s limit and 3 s
    // passes, reads start at 0, 3, 6 and 9 s and end near 12 s; the rate below therefore uses the
    // measured time, not the configured one.
    if (since() >= config.vram_static_s || (config.should_stop && config.should_stop())) break;
    const uint64_t start1 = armWalk(dev, 1);
    for (size_t c = 0; c < claim.chunks(); ++c) {
      if (launchVerify(dev, c, kRandomSeed, 0) != 0) return "";
    }
    if (dev.rt.deviceSynchronize() != 0) return "";
    uint64_t m = 0;
    if (dev.rt.memcpy(&m, dev.mismatch_count.get(), sizeof m, CopyKind::DeviceToHost) != 0 ||
        !walkCovered(dev, 1, start1, claim.total)) {
      return "";
    }
    // Assigned, not added, because the device counter already holds the sum of all passes. One
    // word that stays wrong for five passes counts as five wrong reads, which is why the
    // plausibility check takes the pass count too.
    total = m;
    passes += 1;
    if (!productCovers(total, claim.total, passes)) return "";
    if (total > 0 && first_fail < 0) first_fail = since();
  }
  if (passes == 0) return "";
  const double seconds = since();
  metrics[metricName(metric::vram_static_s)] = Measurement(seconds);
  metrics[metricName(metric::vram_static_bytes)] = Measurement(static_cast<double>(claim.total * 8));
  metrics[metricName(metric::vram_static_passes_count)] = Measurement(static_cast<double>(passes));
  metrics[metricName(metric::vram_static_mismatches_count)] = Measurement(static_cast<double>(total));
  if (seconds > 0) {
    // A claim of 1e9 words read 5 times in 2 s gives 8e9 * 5 / 2 / 1e9 = 20.
    metrics[metricName(metric::vram_static_read_gbps_mean)] =
        Measurement(static_cast<double>(claim.total) * 8 * static_cast<double>(passes) / seconds / 1e9);
  }
  if (first_fail >= 0) metrics[metricName(metric::vram_static_first_fail_s_floor)] = Measurement(first_fail);
  return staticReadNote(total, passes, first_fail);
}

std::string staticReadNote(uint64_t wrong_reads, uint64_t passes, double first_fail_s) {
  if (wrong_reads == 0) return "";
  char buf[200];
  // With two 20-digit counts the text is about 160 characters, so it fits the buffer.
  std::snprintf(buf, sizeof buf,
                "static-read (observation, not part of the verdict): %" PRIu64 " word(s) read back wrong over %" PRIu64
                " pass(es) with NO rewrite between them",
                wrong_reads, passes);
  std::string note = buf;
  if (first_fail_s >= 0) {
    std::snprintf(buf, sizeof buf, "; first wrong read at %.1f s", first_fail_s);
    note += buf;
  }
  // The trailing space lets another note be appended directly.
  return note + " ";
}

}  // namespace xk
