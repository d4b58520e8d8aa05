#include "modules/compute/product_scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace xk::product_scratch_test {
namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(ProductScratch, PartsStartOnTheirOwnCacheLines) {
  const ProductScratch scratch{10, 100, 1};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(address(scratch.part<std::byte>(i)) % 64, 0u) << "part " << i;
  EXPECT_EQ(address(scratch.part<std::byte>(1)) - address(scratch.part<std::byte>(0)), 64u);
  EXPECT_EQ(address(scratch.part<std::byte>(2)) - address(scratch.part<std::byte>(1)), 128u);
  std::memset(scratch.part<std::byte>(0), 1, 10);
  std::memset(scratch.part<std::byte>(1), 2, 100);
  EXPECT_EQ(static_cast<int>(*scratch.part<std::byte>(0)), 1);  // the parts do not overlap
}

// A block given back serves the next call of its size; blocks held at once are distinct.
TEST(ProductScratch, AGivenBackBlockIsTakenAgainAndHeldOnesAreDistinct) {
  const std::byte* first = nullptr;
  {
    const ProductScratch scratch{777};
    first = scratch.part<std::byte>(0);
  }
  const ProductScratch again{777};
  EXPECT_EQ(again.part<std::byte>(0), first);
  const ProductScratch other{777};
  EXPECT_NE(other.part<std::byte>(0), first);
}

}  // namespace
}  // namespace xk::product_scratch_test
