#include "core/module_readers.h"

#include <gtest/gtest.h>

namespace xk::module_readers_test {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

TEST(ParseStatus, ExactWordsOnly) {
  EXPECT_EQ(parseStatus("Pass"), Status::Pass);
  EXPECT_EQ(parseStatus("Warning"), Status::Warning);
  EXPECT_EQ(parseStatus("Fail"), Status::Fail);
  EXPECT_EQ(parseStatus("Inconclusive"), Status::Inconclusive);
  for (const char* other : {"", "pass", "FAIL", "Unknown", "Pass "}) EXPECT_FALSE(parseStatus(other)) << other;
}

TEST(IsExecutionFailureKind, TheFourKindsExactly) {
  for (const char* kind : {"driver_error", "cuda_error", "timeout", "crashed"}) EXPECT_TRUE(isExecutionFailureKind(kind));
  for (const char* kind : {"", "inconclusive", "unsupported", "Timeout", "crashed "}) {
    EXPECT_FALSE(isExecutionFailureKind(kind)) << kind;
  }
}

TEST(UnmeasuredMetricNames, TheListAfterThePhrase) {
  const auto names = [](const char* evidence) { return unmeasuredMetricNames(json{{"evidence", evidence}}); };
  EXPECT_EQ(names("ran 3 passes; could not be measured (not a finite value): a_flag, b_gbps"), (Names{"a_flag", "b_gbps"}));
  EXPECT_EQ(names("could not be measured (not a finite value): x_s; later text"), Names{"x_s"});
  EXPECT_EQ(names("all measured"), Names{});
  EXPECT_EQ(unmeasuredMetricNames(json{{"evidence", 3}}), Names{});
  EXPECT_EQ(unmeasuredMetricNames(json::array()), Names{});
}

}  // namespace
}  // namespace xk::module_readers_test
