// The memory a VRAM sweep claims, in chunks, and whether it was shown to be the card's own:
// `VramClaim`, the slow-chunk finding of one residency screen, the residency verdict over the two
// screens, and the result of a host-memory card that may claim nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"

namespace xk {

inline constexpr uint64_t kVramMinPiece = uint64_t{1} << 26;  // 64 MiB
inline constexpr uint64_t kVramPiece = uint64_t{1} << 30;     // 1 GiB

// Device memory claimed in chunks. Claim word indices run from 0 to `total` - 1 across the chunks
// in order; chunk c holds [base[c], base[c] + sizes[c]). Destroying the claim frees every chunk.
class VramClaim {
 public:
  explicit VramClaim(GpuRuntime& rt) : m_rt(&rt) {}

  // Claims up to `bytes` in pieces of `piece` bytes, halving the piece on an allocation failure
  // down to 64 MiB; a remainder under 64 MiB is never claimed. Answers the bytes claimed.
  uint64_t add(uint64_t bytes, uint64_t piece);
  // The chunk holding the claim word, or -1.
  int64_t chunkOf(uint64_t word) const;
  // Frees the listed chunks (ascending indices); the later chunks get new claim word indices.
  void release(const std::vector<uint64_t>& ascending);
  void clear();

  size_t chunks() const { return bufs.size(); }
  uint64_t* chunk(size_t c) const { return bufs[c]->get(); }

  std::vector<std::unique_ptr<DeviceBuffer<uint64_t>>> bufs;
  std::vector<uint64_t> sizes;
  std::vector<uint64_t> base;
  uint64_t total = 0;

 private:
  void rebuildBase();
  GpuRuntime* m_rt;
};

// One residency screen's finding: the slow chunks (ascending), the reference rate (bytes per
// second) and the reference chunk.
struct SlowChunks {
  std::vector<uint64_t> slow;
  double reference_rate = 0;
  uint64_t reference = 0;
};

struct ResidencyScreen {
  std::optional<SlowChunks> opening;  // its reference rate is the card's fill rate
  double host_fill_rate = 0;          // bytes per second; 0 when not measured
  bool closing_requested = false;
  std::optional<SlowChunks> closing;
  uint64_t chunks = 0;
};

// The chunks whose rate is below ratio x the fastest chunk of the largest size; none when any rate
// is not finite or not above 0.
std::optional<SlowChunks> findSlowChunks(const std::vector<double>& rates, const std::vector<uint64_t>& words,
                                         double ratio);

// Empty when residency was proven at the start and held to the end; else the text that says why not.
std::string residencyVerdict(const ResidencyScreen& screen, double ratio);

// The screen runs on a card with memory of its own that is not known to be integrated.
bool residencyScreenApplies(std::optional<bool> integrated, bool uses_host_memory);

// The not-measured result of a host-memory card left nothing to claim.
void reportHostMemoryUnclaimed(GpuModuleResult& result, uint64_t total_bytes, uint64_t host_free_bytes,
                               bool host_free_known, FailureKind kind);

// The value slot of the named metric, inserted as a default Measurement when absent.
double& metricSlot(MetricMap& metrics, const std::string& name);

bool isPositiveFiniteRate(double v);

}  // namespace xk
