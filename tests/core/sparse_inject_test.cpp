#include "core/sparse_inject.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::sparse_inject_test {
namespace {

TEST(SparseInject, ReadsABlockAndA32BitMask) {
  const struct {
    const char* value;
    int64_t block;
    uint32_t mask;
    bool warns_of_mask;
  } cases[] = {
      {nullptr, -1, 0x1, false},
      {"", -1, 0x1, false},
      {"0", 0, 0x1, false},
      {"100:ff00", 100, 0xff00, false},
      {"7:1ffffffff", 7, 0xffffffff, false},
      {"0:100000000", 0, 0x1, true},  // armed with no bit in the low word: the default mask
      {"x", -1, 0x1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    testing::internal::CaptureStderr();
    const SparseInject inject = parseSparseInject(c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inject.block, c.block);
    EXPECT_EQ(inject.mask, c.mask);
    EXPECT_EQ(err.find("XK_SPARSE_INJECT=0:100000000 has no mask bit in the 32-bit word -- using the default (0x1) at "
                       "block 0. Such a mask would arm the marker and corrupt nothing.\n") != std::string::npos,
              c.warns_of_mask)
        << err;
  }
}

}  // namespace
}  // namespace xk::sparse_inject_test
