#include "modules/compute/fp16_kernel_passports.h"

namespace xk {

std::span<const Fp16PassportRow> fp16KernelPassports() {
  // No architecture has yet shown a reproduced fault with the software stack ruled out.
  static constexpr Fp16PassportRow kRows[] = {{80, ""}, {86, ""}, {89, ""}, {90, ""}, {120, ""}};
  return kRows;
}

}  // namespace xk
