#include "net/unit_grid.h"

namespace xk {

UnitGrid unitGridLayout(int32_t count) {
  // The count comes from run files; 64-bit arithmetic keeps the rounding sums clear of overflow.
  const int64_t n = count < 0 ? 0 : count;
  int64_t blocks = (n + kMaxTilesPerBlock - 1) / kMaxTilesPerBlock;
  if (blocks < 1) blocks = 1;
  const int64_t per_block = (n - 1 + blocks) / blocks;  // 0 for no tiles, else at most 96
  int64_t columns = 1;
  if (per_block > 1) {
    columns = 2;
    while (columns * columns < per_block) ++columns;
  }
  UnitGrid grid;
  grid.per_block = static_cast<int32_t>(per_block);
  grid.blocks = static_cast<int32_t>(blocks);
  grid.columns = static_cast<int32_t>(columns);
  grid.rows = static_cast<int32_t>((per_block + columns - 1) / columns);
  return grid;
}

}  // namespace xk
