/*
 * Sorts a chunk's bad words into groups that share a memory partition, by reading them in pairs
 * and watching where the traffic lands. `localize` chooses how the reads are counted: the probe
 * kernel with the runtime's partition model, or a CUPTI session where the range profiler is
 * served. On the model path `localizeWith` calibrates on one word and then does the grouping.
 * Errors and exceptions end as a note in the result, and the grouping runs under one process-wide
 * lock.
 */
#include "modules/memory/vram_localizer.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "modules/check_toolkit.h"
#include "modules/memory/vram_kernels.h"

namespace xk {

namespace {

constexpr int32_t kCalibrationIterations = 100000;
constexpr int32_t kPairIterations = 50000;
// Bounds the cost: if 16 words all lie apart, the grouping takes 0 + 1 + ... + 15 = 120 pair
// measurements.
constexpr size_t kMaxProbedOffsets = 16;
constexpr double kMinConcentration = 0.7999999999999999;  // 0.8 passes
// Two words in different partitions leave about half the traffic on each, two in one partition
// nearly all of it on that one; the line lies between.
constexpr double kJoinRatio = 0.72;

// The probe on a simulated card: the kernel runs, and the card's partition model counts its reads.
Result<ProbeReading> simulatedProbe(GpuRuntime& rt, const uint64_t* base, uint64_t a, uint64_t b, int32_t n) {
  DeviceBuffer<uint64_t> sink(rt);
  if (int st = sink.allocate(1)) return gpuCallError(rt, "probe launch", st);
  // Clears any earlier error, so that the check after the launch sees only this launch's.
  rt.getLastError();
  rt.launch(kVramProbeKernel, LaunchShape{Dim3{1, 1, 1}, Dim3{1, 1, 1}, 0, nullptr},
            VramProbeArgs{base, a, b, n, sink.get()});
  int st = rt.getLastError();
  // The kernel must have finished before its reads are counted and before `sink` is freed on
  // return.
  if (st == 0) st = rt.deviceSynchronize();
  if (st != 0) return Error{FailureKind::cuda_error, "probe launch: " + rt.errorString(st)};
  const void* addresses[2] = {base + a, base + b};
  std::vector<double> bytes;
  if (int s = rt.dramReadsByPartition(addresses, 2, static_cast<uint64_t>(n), &bytes)) {
    return Error{FailureKind::cuda_error, "probe counters: " + rt.errorString(s)};
  }
  ProbeReading r;
  for (double v : bytes) {
    r.sum += v;
    r.max = std::max(r.max, v);
  }
  // The mean includes partitions without traffic, which is what lets `localizeWith` get their
  // number back as sum / avg.
  r.avg = bytes.empty() ? 0 : r.sum / static_cast<double>(bytes.size());
  return r;
}

class CuptiVramLocalizer final : public IVramLocalizer {
 public:
  explicit CuptiVramLocalizer(GpuRuntime& rt) : m_rt(&rt) {}

  VramLocalization localize(int32_t device, const uint64_t* base, uint64_t words,
                            const std::vector<uint64_t>& offsets) override {
    VramLocalization out;
    try {
      if (offsets.empty() || base == nullptr || words == 0) {
        out.note = "no bad offsets to localize";
        return out;
      }
      if (!m_rt->servesRangeProfiler()) {
        GpuRuntime& rt = *m_rt;
        ProbeMeasure measure = [&rt, base](uint64_t a, uint64_t b, int32_t n) { return simulatedProbe(rt, base, a, b, n); };
        if (Result<Unit> r = localizeWith(measure, words, offsets, out); !r) {
          // `localizeWith` may have set the partition count, concentration and sample before it
          // failed, so the half-filled result is dropped and only the note remains.
          out = VramLocalization{};
          out.note = localizerNote(r.error().context);
        }
        return out;
      }
      if (!loadProfilerLibraries()) {
        out.note = "CUPTI runtime not present (CUDA toolkit not installed)";
        return out;
      }
      Result<VramLocalization> r = cuptiLocalize(*m_rt, device, base, words, offsets);
      if (r) return *r;
      out.note = localizerNote(r.error().context);
    } catch (const std::exception& e) {
      out = VramLocalization{};
      out.note = std::string("localize exception: ") + e.what();
    } catch (...) {
      out = VramLocalization{};
      out.note = "localize: unknown exception";
    }
    return out;
  }

 private:
  GpuRuntime* m_rt;
};

}  // namespace

std::recursive_mutex& localizerLock() {
  static std::recursive_mutex m;
  return m;
}

std::unique_ptr<IVramLocalizer> makeVramLocalizer(GpuRuntime& rt) { return std::make_unique<CuptiVramLocalizer>(rt); }

std::string localizerNote(const std::string& error) {
  std::string lower = error;
  // The cast to unsigned char is needed because `tolower` is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("privile") != std::string::npos || lower.find("permiss") != std::string::npos ||
      lower.find("nvgpuctrperm") != std::string::npos) {
    return "GPU performance counters are disabled -- enable them (the driver's profiling permission: "
           "NVreg_RestrictProfilingToAdminUsers=0) or run elevated";
  }
  return error;
}

// `offsets` must not be empty, since `front()` is read unchecked; `localize` turns an empty list
// away first.
Result<Unit> localizeWith(const ProbeMeasure& measure, uint64_t words, const std::vector<uint64_t>& offsets,
                          VramLocalization& out) {
  std::lock_guard<std::recursive_mutex> lock(localizerLock());
  // All offsets are checked before the first probe, because the probe kernel reads at them without
  // a bounds test.
  for (uint64_t o : offsets) {
    if (o >= words) return Error{FailureKind::cuda_error, "bad offset index out of buffer range"};
  }
  Result<ProbeReading> cal = measure(offsets.front(), offsets.front(), kCalibrationIterations);
  if (!cal) return cal.error();
  const double v = cal->sum > 0 ? cal->max / cal->sum : 0;
  // With 8 partitions and 900 of 1000 bytes on one, v is 0.9, the mean is 125, `partitions` is
  // 1000 / 125 = 8 and `concentration_pct` is 90. Adding 0.5 rounds to the nearest whole number.
  out.partitions = cal->avg > 0 ? static_cast<int32_t>(cal->sum / cal->avg + 0.5) : 0;
  out.concentration_pct = static_cast<int32_t>(v * 100 + 0.5);
  if (v < kMinConcentration) {
    out.note = "one-address concentration too low to attribute partitions reliably";
    // This counts as available although `bad_partitions` stays empty, so a reader has to look at
    // the note too.
    out.available = true;
    return Unit{};
  }
  std::vector<uint64_t> probed = offsets;
  // `unique` drops only neighbouring duplicates, hence the sort; the cut then keeps the 16 lowest
  // offsets.
  std::sort(probed.begin(), probed.end());
  probed.erase(std::unique(probed.begin(), probed.end()), probed.end());
  if (probed.size() > kMaxProbedOffsets) probed.resize(kMaxProbedOffsets);
  out.sample = static_cast<int32_t>(probed.size());
  std::vector<uint64_t> signatures;
  std::vector<uint64_t> counts;
  for (uint64_t x : probed) {
    // One past the last group means that no group has matched yet.
    size_t cls = signatures.size();
    for (size_t i = 0; i < signatures.size(); ++i) {
      // Each word is measured only against the first word of a group, and the first match wins.
      // For words 5, 9 and 12 with 5 and 12 in one partition, the groups start at 5 and 9 and the
      // counts are 2 and 1.
      Result<ProbeReading> pair = measure(signatures[i], x, kPairIterations);
      if (!pair) return pair.error();
      if (pair->sum > 0 && pair->max / pair->sum > kJoinRatio) {
        cls = i;
        break;
      }
    }
    if (cls == signatures.size()) {
      signatures.push_back(x);
      counts.push_back(0);
    }
    counts[cls] += 1;
  }
  for (size_t i = 0; i < counts.size(); ++i) out.bad_partitions.push_back(PartitionCount{static_cast<int32_t>(i), counts[i]});
  out.available = true;
  return Unit{};
}

}  // namespace xk
