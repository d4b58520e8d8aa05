#include "core/inject_spec.h"

#include <gtest/gtest.h>

#include <string>

namespace xk::inject_spec_test {
namespace {

struct Parsed {
  InjectSpec spec;
  std::string err;
};

Parsed parse(const char* value) {
  testing::internal::CaptureStderr();
  InjectSpec s = parseInjectSpec(value, "XK_GEMM_INJECT", "element", "0 or 0:80000000");
  return {s, testing::internal::GetCapturedStderr()};
}

TEST(ParseInjectSpec, Grammar) {
  struct Case {
    const char* value;
    int64_t index;
    uint64_t mask;
    const char* warning;  // a fragment of the one expected warning; "" = silent
  } cases[] = {
      {nullptr, -1, 0x1, ""},
      {"", -1, 0x1, ""},
      {"0", 0, 0x1, ""},
      {"1000:ff", 1000, 0xff, ""},
      {"0x100000:ff00", 1048576, 0xff00, ""},
      {" 7 ", 7, 0x1, ""},
      {"010", 8, 0x1, ""},
      {"5: 0xff ", 5, 0xff, ""},
      {"-3", -1, 0x1, "does not name a valid index"},
      {"abc", -1, 0x1, "does not name a valid index"},
      {"5,6", -1, 0x1, "is not a valid spec"},
      {"5:0", 5, 0x1, "has an unusable mask"},
      {"5:", 5, 0x1, "has an unusable mask"},
      {"5:xyz", 5, 0x1, "has an unusable mask"},
      {"5:ff zz", 5, 0x1, "has an unusable mask"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.value);
    SCOPED_TRACE(c.value ? c.value : "(null)");
    EXPECT_EQ(p.spec.index, c.index);
    EXPECT_EQ(p.spec.mask, c.mask);
    if (*c.warning) {
      EXPECT_NE(p.err.find(c.warning), std::string::npos) << p.err;
    } else {
      EXPECT_EQ(p.err, "");
    }
  }
}

TEST(ParseInjectSpec, WarningTextsCarryNameValueUnitAndExample) {
  EXPECT_EQ(parse("abc").err,
            "XK_GEMM_INJECT=abc does not name a valid index -- injector DISARMED. Expected <element>[:<hex mask>], "
            "e.g. 0 or 0:80000000. Nothing was injected, so a clean result below proves nothing about the "
            "detector.\n");
  EXPECT_EQ(parse("5,6").err,
            "XK_GEMM_INJECT=5,6 is not a valid spec -- injector DISARMED. Expected <element>[:<hex mask>], e.g. 0 "
            "or 0:80000000. Nothing was injected, so a clean result below proves nothing about the detector.\n");
  EXPECT_EQ(parse("5:0").err,
            "XK_GEMM_INJECT=5:0 has an unusable mask -- using the default (0x1) at element 5. A zero or "
            "unparsable mask would arm the marker and corrupt nothing.\n");
}

}  // namespace
}  // namespace xk::inject_spec_test
