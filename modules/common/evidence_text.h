// Text helpers for a result's evidence and failure texts, shared by the checks.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace xk {

// Appends `clause` to `text`, with "; " before it when `text` is not empty.
inline void appendClause(std::string& text, const std::string& clause) {
  if (!text.empty()) text += "; ";
  text += clause;
}

// Appends `note` to the result's evidence, two spaces before it when the evidence is not empty,
// unless the evidence already holds that text.
void appendEvidenceOnce(GpuModuleResult& result, const std::string& note);

// Tenths of a GiB, a half tenth rounded up: 1610612736 gives "1.5", 0 gives "0.0".
std::string formatGiB(uint64_t bytes);

// metrics[catalog name of metric_id] = 1 (a plain value), replacing any earlier one.
void raiseFlag(GpuModuleResult& result, uint16_t metric_id);

}  // namespace xk
