// What an AMD card can run, from the architecture name its runtime reports ("gfx1100", "gfx942",
// possibly followed by more characters): its matrix family (which the AMD GEMM backend, the perf
// step and the soak group cards by), the precisions the perf step measures and with which peak
// kernel, the soak's own-heater kernel, and the matrix precisions the silicon has. Every name test
// is a prefix test on the whole name; a null name reads as the empty one. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gemm_precision.h"
#include "modules/common/peak_plan_entry.h"

namespace xk {

// 0 for names beginning "gfx110", 1 "gfx120", 2 "gfx940", "gfx941" or "gfx942", 3 "gfx90a",
// 4 "gfx908", 5 anything else (also null and names shorter than six characters). Families 2 to 4
// are the matrix-core (CDNA) families.
unsigned amdArchFamily(const char* name);
bool isCdnaFamily(unsigned family);

// Names beginning "gfx1100", "gfx1101", "gfx1102" or "gfx1103".
bool isGfx1100To1103(const char* name);

// The perf step's precisions on the name's family, in measuring order; `kernel` is the AMD peak
// kernel index (amd_peak_kernels.h) that measures each, `metric` its best-of rate key.
std::vector<PerfPlanEntry> peakPrecisionList(const char* name);

// The soak's own-heater kernel of a card.
struct OwnHeaterKernel {
  int32_t kind = 0;         // 0 none; 1 the own WMMA FP16 GEMM kernel; 2 a raw peak kernel
  int32_t peak_kernel = 2;  // the peak kernel index when kind is 2; 2 otherwise
};

// gfx1100-1103 with the own WMMA kernel: that kernel; else, with the peak kernels, the peak kernel
// of the family's fp16 entry; else none.
OwnHeaterKernel chooseOwnHeaterKernel(const char* name, bool own_wmma_present, bool peak_kernels_present);

// The dies heated by their own kernels unless told otherwise: names beginning "gfx1102" or "gfx942".
bool isOwnHeatDefaultDie(const char* name);

// One card as the own-heat survey sees it.
struct OwnHeatCard {
  std::string arch;
  bool has_own_kernel = false;  // its own-heater kernel's kind is not 0
  int32_t compute_units = 0;
};

// What the soak decides about own heat for the whole box; the survey fills the first four fields.
struct OwnHeatSurvey {
  bool all_have_kernel = false;
  bool die_default = false;  // every card's die is heated by its own kernels by default
  int32_t min_read_blocks = 0;  // the smallest read grid: CUs x 24 on a CDNA card, else 96
  bool all_cdna = false;
};

// With no card every flag is false and `min_read_blocks` 0. A box that mixes CDNA and other cards
// never gets the die default.
void surveyOwnHeat(const std::vector<OwnHeatCard>& cards, OwnHeatSurvey& survey);

// The dense matrix precisions and the 2:4 structured-sparse ones the silicon has.
bool archHasMatrixPrecision(const char* name, unsigned precision);
bool archHasSparsePrecision(const char* name, unsigned precision);

// What the silicon has and no entry of `measured` measures, dense then sparse (" 2:4") per
// precision in id order, joined with ", "; empty when nothing is missing.
std::string unmeasuredSiliconPrecisions(const char* name, const std::vector<PerfPlanEntry>& measured);

}  // namespace xk
