// The one grammar of the self-test injector variables (XK_*_INJECT): index[:hex mask].
#pragma once

#include <cstdint>

namespace xk {

// The opening of every result obtained under a deliberately injected fault, so that no reader
// takes it for a card defect.
inline constexpr const char* kSelfTestBanner = "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ";

struct InjectSpec {
  int64_t index = -1;  // the element to corrupt; -1 = disarmed
  uint64_t mask = 0x1;
};

// Parses the value of the variable `name` (null or empty: disarmed, silently). A bad index or
// trailing text disarms with a warning on stderr; an unusable mask keeps the index armed with
// mask 0x1 and a warning. `unit` and `example` only shape the warnings.
InjectSpec parseInjectSpec(const char* value, const char* name, const char* unit, const char* example);

// The low 32 bits of an injector's mask, for checks whose words are 32 bits wide. When the index
// is armed and those bits are all zero: 0x1, with a warning on stderr naming the variable, its
// value (`value`, null printed as "(null)") and the index in `unit`.
uint32_t lowWordMask(const InjectSpec& spec, const char* name, const char* value, const char* unit);

}  // namespace xk
