#include "modules/common/evidence_text.h"

namespace xk {

void appendEvidenceOnce(GpuModuleResult& result, const std::string& note) {
  if (result.evidence.find(note) != std::string::npos) return;
  if (!result.evidence.empty()) result.evidence += "  ";
  result.evidence += note;
}

std::string formatGiB(uint64_t bytes) {
  // In 128-bit arithmetic, so that byte counts near the top of uint64 still round right.
  const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + (1ULL << 29)) >> 30;
  const uint64_t t = static_cast<uint64_t>(tenths);
  return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

void raiseFlag(GpuModuleResult& result, uint16_t metric_id) { setMetric(result, metric_id, Measurement(1.0)); }

}  // namespace xk
