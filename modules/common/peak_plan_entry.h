// One precision a perf plan measures, on either vendor: the NVIDIA plan (modules/silicon/perf_plan.h)
// and the AMD families' precision lists (modules/amd_arch_family.h) are lists of these.
#pragma once

#include <cstdint>

#include "core/gemm_precision.h"

namespace xk {

struct PerfPlanEntry {
  const char* name = "";        // short name, also the suffix of the precision's derived keys
  GemmPrecision precision = GemmPrecision::fp32;
  uint16_t metric = 0;          // catalog id of the rate key
  int32_t kernel = 0;           // the vendor's peak kernel index (PeakKernel on NVIDIA)
  int32_t alt_kernel = 0;       // the FMA alternative, meaningful only with has_alt
  bool has_alt = false;
};

}  // namespace xk
