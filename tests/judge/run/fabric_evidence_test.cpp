#include "judge/run/fabric_evidence.h"

#include <gtest/gtest.h>

namespace xk::fabric_evidence_test {
namespace {
using nlohmann::json;

json step(const std::string& name, std::vector<json> entries) {
  return {{"module", name}, {"stage", "stress"}, {"per_gpu", std::move(entries)}};
}
json reading(int gpu, const char* key, json value) {
  return {{"gpu_index", gpu}, {"status", "Pass"}, {"metrics", {{key, std::move(value)}}}};
}
json failed(int gpu, const char* kind, const char* context) {
  return {{"gpu_index", gpu}, {"status", "Inconclusive"}, {"failure", {{"kind", kind}, {"context", context}}}};
}

constexpr const char* kCollective = "nvlink_fault_delta_count";
constexpr const char* kPeer = "p2p_nvlink_fault_delta_count";

std::vector<json> rows(const json& modules) {
  std::vector<json> out;
  for (const FabricEvidence& e : fabricFaultEvidence({{"modules", modules}})) {
    out.push_back({e.gpu_index, e.delta, e.from_collective});
  }
  return out;
}

TEST(FabricEvidence, RowsPerCardInOrderOfFirstAppearance) {
  struct Case {
    const char* what;
    json modules;
    std::vector<json> rows;
  };
  const Case cases[] = {
      {"collective and peer copies add up",
       {step("nccl", {reading(0, kCollective, 2)}), step("interconnect", {reading(0, kPeer, 1)})},
       {{0, 3.0, true}}},
      {"peer copies alone", {step("interconnect", {reading(1, kPeer, 0)})}, {{1, 0.0, false}}},
      {"an unreadable first reading counts as 0 once a later one reads",
       {step("nccl", {reading(2, kCollective, "abc")}), step("interconnect", {reading(2, kPeer, 4)})},
       {{2, 4.0, false}}},
      {"a later row without a reading changes nothing",
       {step("interconnect", {reading(5, kPeer, 3)}), step("nccl", {reading(5, kCollective, -1)})},
       {{5, 3.0, false}}},
      {"the collective key wins when both are present",
       {step("nccl", {{{"gpu_index", 0}, {"metrics", {{kCollective, 1}, {kPeer, 9}}}}})},
       {{0, 1.0, true}}},
      {"a negative value is no reading", {step("nccl", {reading(3, kCollective, -2)})}, {{3, -1.0, false}}},
      {"an object with v reads", {step("interconnect", {reading(3, kPeer, {{"v", 6}})})}, {{3, 6.0, false}}},
      {"a collective that timed out reached the card", {step("nccl", {failed(4, "timeout", "watchdog")})},
       {{4, -1.0, false}}},
      {"a driver error on the dead context reached it",
       {step("nccl", {failed(4, "driver_error", "driver reset mid-run: this step ran on the dead context")})},
       {{4, -1.0, false}}},
      {"any other driver error did not", {step("nccl", {failed(4, "driver_error", "no library")})}, {}},
      {"a measured collective entry without counters",
       {step("nccl", {{{"gpu_index", 6}, {"status", "Pass"}, {"metrics", {{"allreduce_bus_bandwidth_gbps_mean", 80}}}}})},
       {{6, -1.0, false}}},
      {"other steps without counters give nothing", {step("gemm", {failed(0, "timeout", "")})}, {}},
      {"cards keep the order they first appear in",
       {step("nccl", {reading(1, kCollective, 0), reading(0, kCollective, 2)}),
        step("interconnect", {reading(0, kPeer, 1), reading(2, kPeer, 1)})},
       {{1, 0.0, true}, {0, 3.0, true}, {2, 1.0, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.modules), c.rows) << c.what;
  EXPECT_TRUE(fabricFaultEvidence(json::array()).empty());
  EXPECT_TRUE(fabricFaultEvidence({{"modules", {"x", {{"module", "nccl"}, {"per_gpu", "x"}}}}}).empty());
}

}  // namespace
}  // namespace xk::fabric_evidence_test
