#include "core/bandwidth_inject.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::bandwidth_inject_test {
namespace {

TEST(BandwidthInject, ReadsWordAndMaskWithTheSharedGrammar) {
  struct Case {
    const char* value;
    int64_t word;
    uint64_t mask;
    const char* warning;  // "" = silent
  } cases[] = {
      {nullptr, -1, 0x1, ""},
      {"", -1, 0x1, ""},
      {"0", 0, 0x1, ""},
      {"1000:ff", 1000, 0xff, ""},
      {"x", -1, 0x1, "XK_BANDWIDTH_INJECT=x does not name a valid index -- injector DISARMED. Expected <word>"
                     "[:<hex mask>], e.g. 0 or 1000:ff."},
      {"4:0", 4, 0x1, "using the default (0x1) at word 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    testing::internal::CaptureStderr();
    const BandwidthInject inject = parseBandwidthInject(c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inject.word, c.word);
    EXPECT_EQ(inject.mask, c.mask);
    EXPECT_EQ(inject.armed(), c.word >= 0);
    if (*c.warning) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace xk::bandwidth_inject_test
