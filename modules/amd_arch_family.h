// The family of an AMD architecture name, as the AMD load code and the AMD GEMM backend group the
// cards.
#pragma once

namespace xk {

// 0 for names beginning "gfx110", 1 "gfx120", 2 "gfx940", "gfx941" or "gfx942", 3 "gfx90a",
// 4 "gfx908", 5 anything else (also null and names shorter than six characters).
unsigned amdArchFamily(const char* name);

}  // namespace xk
