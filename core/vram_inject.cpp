/*
 * Reads the two VRAM injector settings, from given strings or from the environment, through one
 * shared parser.
 */
#include "core/vram_inject.h"

#include <cstdlib>

namespace xk {

VramInjectors parseVramInjectors(const char* word, const char* alias) {
  VramInjectors out;
  out.word = parseInjectSpec(word, kVramInjectVariable, "word", "1048576:ff00 or 0x100000:ff00");
  // The example distance is 0x4000000 words; at 8 bytes each, that is 512 MiB.
  out.alias = parseInjectSpec(alias, kVramInjectAliasVariable, "word", "0:4000000 (a partner 512 MiB above)");
  return out;
}

VramInjectors vramInjectorsFromEnvironment() {
  return parseVramInjectors(std::getenv(kVramInjectVariable), std::getenv(kVramInjectAliasVariable));
}

}  // namespace xk
