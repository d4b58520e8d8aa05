// Patterns of 64-bit words that host code writes into buffers it sends to a card (a copy check's
// words). A simulated card that holds its memory as pattern ranges keeps a copy whose words follow
// one of them as a span of that pattern: it answers the same bytes, and this computer holds none
// of them. A pattern is known by its word function and that function's inverse.
#pragma once

#include <cstdint>
#include <vector>

#include "hal/runtime/pattern_memory.h"

namespace xk {

struct HostWordPattern {
  PatternWordFn word = nullptr;  // word(kind, value, index)
  int32_t kind = 0;
  uint64_t value = 0;
  // The index i whose word(kind, value, i) is `word`: the word function is a bijection of indices.
  uint64_t (*index_of)(uint64_t word) = nullptr;
  PatternRunFn run = nullptr;  // the run function of `word`, when it has one
};

// Adds a pattern; answers true (for a registration at static initialisation).
bool registerHostWordPattern(const HostWordPattern& pattern);
// The patterns added so far.
std::vector<HostWordPattern> hostWordPatterns();

}  // namespace xk
