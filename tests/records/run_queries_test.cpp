#include "records/run_queries.h"

#include <gtest/gtest.h>

namespace xk::run_queries_test {
namespace {
using nlohmann::json;

std::string partText(const std::string& status) {
  return json{{"modules", {{{"module", "gemm"}, {"per_gpu", {{{"gpu_index", 0}, {"status", status}}}}}}}}.dump();
}

TEST(RunQueries, IsolatedRunVerdict) {
  const WorkerOutcome ok{0, WorkerEnd::ok, "", {}};
  EXPECT_EQ(isolatedRunVerdict({partText("Pass")}, {ok}), Status::Pass);
  EXPECT_EQ(isolatedRunVerdict({partText("Pass")}, {ok, WorkerOutcome{1, WorkerEnd::timeout, "", {}}}), Status::Inconclusive);
  EXPECT_EQ(isolatedRunVerdict({partText("Pass")}, {WorkerOutcome{1, WorkerEnd::missing, "", {}}}), Status::Inconclusive);
  EXPECT_EQ(isolatedRunVerdict({partText("Fail")}, {WorkerOutcome{1, WorkerEnd::crashed, "", {}}}), Status::Fail);
  EXPECT_EQ(isolatedRunVerdict({}, {}), Status::Inconclusive);
}

}  // namespace
}  // namespace xk::run_queries_test
