#include "core/sm_inject.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::sm_inject_test {
namespace {

TEST(SmCheckInject, TheFpInjectorKeepsOnlyTheLow32BitsOfItsMask) {
  struct Case {
    const char* value;
    int64_t index;
    uint64_t integer_mask, fp_mask;
    const char* fp_warning;  // what XK_SMCHECK_INJECT_FP says on stderr ("" = nothing)
  };
  const Case cases[] = {
      {nullptr, -1, 0x1, 0x1, ""},
      {"5", 5, 0x1, 0x1, ""},
      {"5:ff00", 5, 0xff00, 0xff00, ""},
      {"5:1000000ff00", 5, 0x1000000ff00, 0xff00, ""},
      {"5:100000000", 5, 0x100000000, 0x1,
       "XK_SMCHECK_INJECT_FP=5:100000000 has no mask bit in the 32-bit word -- using the default (0x1) at SM 5. Such "
       "a mask would arm the marker and corrupt nothing.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    const InjectSpec integer = parseSmCheckInject(c.value);
    EXPECT_EQ(integer.index, c.index);
    EXPECT_EQ(integer.mask, c.integer_mask);
    testing::internal::CaptureStderr();
    const InjectSpec fp = parseSmCheckInjectFp(c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fp.index, c.index);
    EXPECT_EQ(fp.mask, c.fp_mask);
    EXPECT_EQ(err, c.fp_warning);
  }
}

TEST(SmCheckInject, AMalformedValueDisarmsWithTheExampleOfItsVariable) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parseSmCheckInjectFp("five").index, -1);
  EXPECT_EQ(parseSmCheckInject("5x").index, -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "XK_SMCHECK_INJECT_FP=five does not name a valid index -- injector DISARMED. Expected <SM>[:<hex mask>], "
            "e.g. 5 or 5:800000. Nothing was injected, so a clean result below proves nothing about the detector.\n"
            "XK_SMCHECK_INJECT=5x is not a valid spec -- injector DISARMED. Expected <SM>[:<hex mask>], e.g. 5 or "
            "5:ff00. Nothing was injected, so a clean result below proves nothing about the detector.\n");
}

}  // namespace
}  // namespace xk::sm_inject_test
