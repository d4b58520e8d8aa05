// What the exact FP16 check beside the soak's heaters showed on one card, read from the metrics it
// left: a verdict code and the lines a person reads. The soak report prints the lines; the soak
// module reads the same verdict from the result it is building.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/texts.h"

namespace xk {

struct SoakExactLine {
  bool headline = false;  // the block's first line, printed under the check's own label
  std::string text;
};

struct SoakExactSummary {
  // 6 no exact-check data, 0 clean, 2 words differ, 3 not measured, 4 cold (not the hot dose).
  int status = 6;
  std::vector<SoakExactLine> lines;  // in the order they are printed
};

inline constexpr int kSoakExactNoData = 6;
inline constexpr int kSoakExactClean = 0;
inline constexpr int kSoakExactDiffers = 2;
inline constexpr int kSoakExactNotMeasured = 3;
inline constexpr int kSoakExactCold = 4;

// A pure function of the card's metrics (soak_exact_* and the gemm_exact_* flags the check sets);
// the lines' words through the lookup (English unless a reader's screen asks for tr).
SoakExactSummary summarizeSoakExactCheck(const std::map<std::string, Measurement>& metrics,
                                         TextLookup text = trEnglish);

}  // namespace xk
