// How far below a simulated card's modelled peak a measured rate may read. The host's own gaps
// between batches pass in the card's time, and they are longer where the host itself is slower: the
// sanitized build runs the same host code several times slower.
#pragma once

#include "tests/support/build_paths.h"

namespace xk::test {

inline double measuredRateFloor() { return libraryUnderAddressSanitizer() ? 0.80 : 0.95; }

}  // namespace xk::test
