#include "net/unit_grid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace xk::unit_grid_test {
namespace {

TEST(UnitGrid, BlocksOfAtMostNinetySixTilesInNearSquareGrids) {
  struct Case {
    int32_t count;
    UnitGrid want;  // per_block, blocks, columns, rows
  } cases[] = {
      {0, {0, 1, 1, 0}},     {1, {1, 1, 1, 1}},     {5, {5, 1, 3, 2}},       {82, {82, 1, 10, 9}},
      {96, {96, 1, 10, 10}}, {97, {49, 2, 7, 7}},   {132, {66, 2, 9, 8}},    {200, {67, 3, 9, 8}},
      {2, {2, 1, 2, 1}},     {-7, {0, 1, 1, 0}},
      // A count read from a damaged run file: no overflow, still at most 96 tiles a block.
      {std::numeric_limits<int32_t>::max(), {96, 22369622, 10, 10}},
      {std::numeric_limits<int32_t>::max() - 94, {96, 22369621, 10, 10}},
      {std::numeric_limits<int32_t>::min(), {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    const UnitGrid g = unitGridLayout(c.count);
    EXPECT_EQ(g.per_block, c.want.per_block) << c.count;
    EXPECT_EQ(g.blocks, c.want.blocks) << c.count;
    EXPECT_EQ(g.columns, c.want.columns) << c.count;
    EXPECT_EQ(g.rows, c.want.rows) << c.count;
  }
}

}  // namespace
}  // namespace xk::unit_grid_test
