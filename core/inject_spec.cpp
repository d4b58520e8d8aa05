#include "core/inject_spec.h"

#include <cstdio>
#include <cstdlib>

namespace xk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

}  // namespace

InjectSpec parseInjectSpec(const char* value, const char* name, const char* unit, const char* example) {
  InjectSpec spec;
  if (!value || !*value) return spec;
  name = name ? name : "";
  unit = unit ? unit : "";
  example = example ? example : "";

  char* end = nullptr;
  long long index = std::strtoll(value, &end, 0);
  if (end == value || index < 0) {
    std::fprintf(stderr,
                 "%s=%s does not name a valid index -- injector DISARMED. Expected <%s>[:<hex mask>], e.g. %s. "
                 "Nothing was injected, so a clean result below proves nothing about the detector.\n",
                 name, value, unit, example);
    return spec;
  }
  const char* p = skipBlanks(end);
  if (*p != '\0' && *p != ':') {
    std::fprintf(stderr,
                 "%s=%s is not a valid spec -- injector DISARMED. Expected <%s>[:<hex mask>], e.g. %s. "
                 "Nothing was injected, so a clean result below proves nothing about the detector.\n",
                 name, value, unit, example);
    return spec;
  }
  spec.index = index;
  if (*p != ':') return spec;

  const char* mask_text = p + 1;
  char* mask_end = nullptr;
  unsigned long long mask = std::strtoull(mask_text, &mask_end, 16);
  if (mask_end == mask_text || mask == 0 || *skipBlanks(mask_end) != '\0') {
    std::fprintf(stderr,
                 "%s=%s has an unusable mask -- using the default (0x1) at %s %lld. A zero or unparsable mask "
                 "would arm the marker and corrupt nothing.\n",
                 name, value, unit, index);
    return spec;
  }
  spec.mask = mask;
  return spec;
}

uint32_t lowWordMask(const InjectSpec& spec, const char* name, const char* value, const char* unit) {
  const uint32_t low = static_cast<uint32_t>(spec.mask);
  if (spec.index >= 0 && low == 0) {
    std::fprintf(stderr,
                 "%s=%s has no mask bit in the 32-bit word -- using the default (0x1) at %s %lld. Such a mask would "
                 "arm the marker and corrupt nothing.\n",
                 name, value ? value : "(null)", unit, static_cast<long long>(spec.index));
    return 0x1;
  }
  return low == 0 ? 0x1 : low;
}

}  // namespace xk
