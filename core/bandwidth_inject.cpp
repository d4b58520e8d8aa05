#include "core/bandwidth_inject.h"

#include <cstdlib>

#include "core/inject_spec.h"

namespace xk {

BandwidthInject parseBandwidthInject(const char* value) {
  const InjectSpec spec = parseInjectSpec(value, kBandwidthInjectVariable, "word", "0 or 1000:ff");
  return BandwidthInject{spec.index, spec.mask};
}

BandwidthInject bandwidthInjectFromEnvironment() { return parseBandwidthInject(std::getenv(kBandwidthInjectVariable)); }

}  // namespace xk
