#include "modules/amd_arch_family.h"

#include <cstring>

namespace xk {

unsigned amdArchFamily(const char* name) {
  if (name == nullptr || std::strlen(name) < 6) return 5;
  auto begins = [name](const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; };
  if (begins("gfx110")) return 0;
  if (begins("gfx120")) return 1;
  if (begins("gfx940") || begins("gfx941") || begins("gfx942")) return 2;
  if (begins("gfx90a")) return 3;
  if (begins("gfx908")) return 4;
  return 5;
}

}  // namespace xk
