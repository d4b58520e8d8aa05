// The self-test injectors of the VRAM sweep. `XK_VRAM_INJECT` = <claim word>[:<hex mask>] XORs the
// mask into that word between every pattern's fill and its verify. `XK_VRAM_INJECT_ALIAS` =
// <claim word>[:<hex distance in words>] makes the 64 KiB granule at that word repeat the granule
// that distance above it, as a broken address line would.
#pragma once

#include "core/inject_spec.h"

namespace xk {

inline constexpr const char* kVramInjectVariable = "XK_VRAM_INJECT";
inline constexpr const char* kVramInjectAliasVariable = "XK_VRAM_INJECT_ALIAS";

struct VramInjectors {
  InjectSpec word;   // {claim word index, XOR mask}
  InjectSpec alias;  // {destination word index, partner distance in words (the mask field)}
};

// Parses the two values (null or empty: disarmed, silently); a malformed value is disarmed with
// the injector grammar's warning on standard error.
VramInjectors parseVramInjectors(const char* word, const char* alias);

// The variables as the process sees them now.
VramInjectors vramInjectorsFromEnvironment();

}  // namespace xk
