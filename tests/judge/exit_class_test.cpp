#include "judge/exit_class.h"

#include <gtest/gtest.h>

namespace xk::exit_class_test {
namespace {

using nlohmann::json;

TEST(ExitClassCode, BoxClassWhenAnIntegerUpTo3ElseTheVerdict) {
  struct Case {
    const char* doc;
    int code;
  } cases[] = {
      {R"({"assessment":{"box":{"exit_class":1}},"run":{"verdict":"Fail"}})", 1},
      {R"({"assessment":{"box":{"exit_class":0}},"run":{"verdict":"Fail"}})", 0},
      {R"({"assessment":{"box":{"exit_class":1.0}},"run":{"verdict":"Fail"}})", 2},
      {R"({"assessment":{"box":{"exit_class":7}},"run":{"verdict":"Fail"}})", 2},
      {R"({"assessment":{"box":{"exit_class":-1}},"run":{"verdict":"Warning"}})", 1},
      {R"({"assessment":{"box":{"exit_class":"0"}},"run":{"verdict":"Pass"}})", 0},
      {R"({"assessment":[],"run":{"verdict":"Inconclusive"}})", 3},
      {R"({"run":{"verdict":"Pass"}})", 0},
      {R"({"run":{"verdict":2}})", 3},
      {R"([1,2])", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(exitClassCode(json::parse(c.doc)), c.code) << c.doc;
  EXPECT_EQ(exitClassCode(json(json::value_t::discarded)), 3);
}

}  // namespace
}  // namespace xk::exit_class_test
