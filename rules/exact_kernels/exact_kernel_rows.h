// The passport rows of the exact formats' kernels: for each format and GPU architecture, the kernel
// whose native machine code cards confirmed there.
#pragma once

#include <cstdint>
#include <span>

namespace xk {

struct ExactPassportRow {
  const char* format;  // "int8", "int8sp", "int4", "fp64", "fp32"
  int32_t arch;        // major * 10 + minor
  const char* kernel;
};

// The 36 rows, in their fixed order; no format and architecture pair occurs twice.
std::span<const ExactPassportRow> exactKernelPassports();

}  // namespace xk
