// Which memory partitions hold a chunk's bad words, found by experiment: a one-thread kernel reads
// chosen words again and again while the DRAM read bytes of every partition are counted. Reading one
// word puts nearly all traffic on one partition; two words whose traffic still lands on one
// partition share it. Real cards count through the CUPTI range profiler (opened at run time from
// the CUDA toolkit); simulated cards answer from their partition model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

struct PartitionCount {
  int32_t partition = 0;  // in the order the localiser met them, from 0
  uint64_t bad = 0;       // probed offsets found in it
};

struct VramLocalization {
  bool available = false;
  std::string note;
  int32_t partitions = 0;
  int32_t concentration_pct = 0;
  int32_t sample = 0;
  std::vector<PartitionCount> bad_partitions;
};

// The three forms of the DRAM read bytes of one probed range.
struct ProbeReading {
  double sum = 0;
  double max = 0;
  double avg = 0;
};

// Reads the words at offsets a and b of the chunk `iterations` times each and answers the counters.
using ProbeMeasure = std::function<Result<ProbeReading>(uint64_t a, uint64_t b, int32_t iterations)>;

class IVramLocalizer {
 public:
  virtual ~IVramLocalizer() = default;
  // The partitions of the bad word offsets of one chunk (`words` words from `base`) on `device`,
  // which is current on the calling thread. Never throws.
  virtual VramLocalization localize(int32_t device, const uint64_t* base, uint64_t words,
                                    const std::vector<uint64_t>& offsets) = 0;
};

// The localiser of the runtime's cards: the counter session of the range profiler where the
// driver serves it (real cards), the partition model on other simulated ones.
std::unique_ptr<IVramLocalizer> makeVramLocalizer(GpuRuntime& rt);

// The process-wide lock of localisations: at most one runs at a time, whatever the number of card
// workers (the profiler is one facility of the process). Recursive, so that a localisation that
// holds it throughout may run localizeWith.
std::recursive_mutex& localizerLock();

// The calibration and grouping over one probe measurement: fills `out` or answers the error text.
// Holds the process-wide localiser lock.
Result<Unit> localizeWith(const ProbeMeasure& measure, uint64_t words, const std::vector<uint64_t>& offsets,
                          VramLocalization& out);

// The note of a failed localisation: the counters-disabled instruction when the error says the
// counters need a permission, else the error itself.
std::string localizerNote(const std::string& error);

// Opens the profiler libraries (libcupti.so.13, libnvperf_host.so, libnvperf_target.so): by soname,
// else by absolute path in the toolkit folders (CUDA_PATH's, then the standard install location's).
bool loadProfilerLibraries();

// The range profiler's counter session on a card whose driver serves it (every real card): the
// profiler initialised, the chip's read metrics planned, and one profiled session per probe.
// Holds the localiser lock throughout; answers the failing call's text.
Result<VramLocalization> cuptiLocalize(GpuRuntime& rt, int32_t device, const uint64_t* base, uint64_t words,
                                       const std::vector<uint64_t>& offsets);

}  // namespace xk
