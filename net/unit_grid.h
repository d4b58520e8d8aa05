// How unit tiles (SMs, compute units, memory partitions) are grouped and gridded for drawing: blocks
// of at most 96 tiles, each block a near-square grid. Shared by the GUI's card facts and the PDF
// report's fault map.
#pragma once

#include <cstdint>

namespace xk {

inline constexpr int32_t kMaxTilesPerBlock = 96;

struct UnitGrid {
  int32_t per_block = 0;  // tiles in one block
  int32_t blocks = 1;
  int32_t columns = 1;    // tile columns of a block
  int32_t rows = 0;       // tile rows of a block
};

// count tiles (a negative count is 0) split evenly over the fewest blocks of at most 96 tiles, each
// block per_block tiles (rounded up) in the smallest square-ish grid of at least two columns that
// holds them (one column for a single tile). Any int32 count is safe.
UnitGrid unitGridLayout(int32_t count);

}  // namespace xk
