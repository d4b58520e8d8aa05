#include "records/merge_parts.h"

#include <gtest/gtest.h>

#include "records/integrity/integrity.h"

namespace xk::merge_parts_test {
namespace {
using nlohmann::json;

json gpuEntry(int gpu, const std::string& status, json failure = nullptr) {
  return {{"gpu_index", gpu}, {"status", status}, {"metrics", {{"x_count", 1}}}, {"failure", std::move(failure)}};
}

std::string part(std::vector<json> modules, json run = json::object(), json gpus = json::array()) {
  return json{{"run", run}, {"modules", modules}, {"gpus", gpus}}.dump();
}

json moduleOf(const std::string& name, std::vector<json> per_gpu, json seconds = nullptr, const char* stage = "stress") {
  json m = {{"module", name}, {"stage", stage}, {"status", "Pass"}, {"per_gpu", per_gpu}};
  if (!seconds.is_null()) m["seconds"] = seconds;
  return m;
}

TEST(MergePartModules, JoinsByStepName) {
  ModuleMerge merge;
  const json a = gpuEntry(0, "Pass");
  const json b = gpuEntry(1, "Fail");
  mergePartModules(json::parse(part({moduleOf("vram", {a}, 10), moduleOf("gemm", {a})})), merge);
  mergePartModules(json::parse(part({moduleOf("vram", {b, "text"}, 12.5, "performance"),
                                     {{"module", 3}}, {{"module", ""}}, {{"per_gpu", {a}}}})),
                   merge);
  EXPECT_EQ(merge.order, (std::vector<std::string>{"vram", "gemm"}));
  const json& vram = merge.records["vram"];
  EXPECT_EQ(vram["per_gpu"], json({a, b}));
  EXPECT_DOUBLE_EQ(vram["seconds"].get<double>(), 22.5);
  EXPECT_EQ(vram["stage"], "stress");
  EXPECT_FALSE(vram.contains("status"));
  EXPECT_FALSE(merge.driver_reset);

  mergePartModules(json::parse(part({}, {{"driver_reset_detected", 1}})), merge);
  EXPECT_FALSE(merge.driver_reset);
  mergePartModules(json::parse(part({}, {{"driver_reset_detected", true}})), merge);
  EXPECT_TRUE(merge.driver_reset);
}

RunInfo parentInfo() {
  RunInfo info;
  info.command = "collect";
  info.verdict = Status::Pass;
  info.run_id = "20261215T043000Z-x-0001";
  return info;
}

TEST(MergeWorkerParts, PartialBlockFromOutcomes) {
  const std::vector<std::string> parts = {part({moduleOf("vram", {gpuEntry(0, "Pass")}, 10)}),
                                          part({moduleOf("vram", {gpuEntry(1, "Warning")}, 5)},
                                               {{"driver_reset_detected", true}}),
                                          "not json", "[1]"};
  const std::string ok_text =
      mergeWorkerParts(parentInfo(), Inventory{}, parts, {WorkerOutcome{0, WorkerEnd::ok, "", {}}, WorkerOutcome{1, WorkerEnd::ok, "", {}}});
  const json ok = json::parse(ok_text);
  EXPECT_EQ(ok["schema_version"], "1.66");
  EXPECT_EQ(ok["run"]["partial"], json::parse(R"({"incomplete": false, "workers": [], "workers_failed": 0,
                                                  "workers_total": 2})"));
  EXPECT_EQ(ok["run"]["driver_reset_detected"], true);
  EXPECT_EQ(ok["run"]["verdict"], "Pass");
  ASSERT_EQ(ok["modules"].size(), 1u);
  EXPECT_EQ(ok["modules"][0]["status"], "Warning");
  EXPECT_EQ(ok["modules"][0]["per_gpu"].size(), 2u);
  EXPECT_EQ(verifyIntegrity(ok_text), ok["integrity"]["hash"]);

  const json crashed = json::parse(mergeWorkerParts(
      parentInfo(), Inventory{}, parts, {WorkerOutcome{0, WorkerEnd::ok, "", {}}, WorkerOutcome{1, WorkerEnd::crashed, "exit 139", {"gemm"}}}));
  EXPECT_EQ(crashed["run"]["partial"]["incomplete"], true);
  EXPECT_EQ(crashed["run"]["partial"]["workers_failed"], 1);
  EXPECT_EQ(crashed["run"]["partial"]["workers_total"], 2);
  ASSERT_EQ(crashed["run"]["partial"]["workers"].size(), 1u);
  EXPECT_EQ(crashed["run"]["partial"]["workers"][0]["gpu_index"], 1);

  // Workers the operator stopped are listed but did not fail.
  const json stopped = json::parse(mergeWorkerParts(
      parentInfo(), Inventory{}, parts,
      {WorkerOutcome{0, WorkerEnd::crashed, "exit 139", {}}, WorkerOutcome{1, WorkerEnd::operator_stop, "stopped by the operator", {}}}));
  EXPECT_EQ(stopped["run"]["partial"]["incomplete"], true);
  EXPECT_EQ(stopped["run"]["partial"]["workers"].size(), 2u);
  EXPECT_EQ(stopped["run"]["partial"]["workers_failed"], 1);

  const json none = json::parse(mergeWorkerParts(parentInfo(), Inventory{}, {}, {}));
  EXPECT_EQ(none["modules"], json::array());
  EXPECT_EQ(none["run"]["partial"]["workers_total"], 0);
}

TEST(MergePartialRun, CardsJoinedByIndex) {
  const json inv0 = {{"index", 0}, {"from", "inventory"}};
  const json inv1 = {{"index", 1}, {"from", "inventory"}};
  const json work1 = {{"index", 1}, {"from", "worker"}};
  const json third1 = {{"index", 1}, {"from", "third"}};
  const json loose = {{"from", "no index"}};
  const std::string merged = mergePartialRun({part({}, json::object(), {inv0, inv1, loose}),
                                              part({moduleOf("gemm", {gpuEntry(1, "Pass")})}, json::object(), {work1, loose}),
                                              part({moduleOf("gemm", {gpuEntry(1, "Pass")})}, json::object(), {third1})},
                                             WorkerOutcome{-1, WorkerEnd::interrupted, "the host stopped", {}}, false);
  const json doc = json::parse(merged);
  EXPECT_EQ(doc["gpus"], json({inv0, work1, loose, loose}));
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "the host stopped");
  EXPECT_EQ(doc["run"]["partial"]["incomplete"], true);
  EXPECT_EQ(doc["run"]["partial"]["workers_total"], 1);
  EXPECT_FALSE(doc["integrity"].contains("signature"));

  const json twice = json::parse(mergePartialRun(
      {part({moduleOf("a", {})}, json::object(), {{{"index", 0}, {"n", 1}}}),
       part({moduleOf("a", {})}, json::object(), {{{"index", 0}, {"n", 2}}})},
      WorkerOutcome{0, WorkerEnd::operator_stop, "stopped", {}}, true));
  EXPECT_EQ(twice["gpus"], json({{{"index", 0}, {"n", 1}}}));
}

TEST(MergePartialRun, VerdictByRunOrder) {
  const WorkerOutcome stop{0, WorkerEnd::operator_stop, "stopped by the operator", {}};
  const struct {
    std::vector<json> modules;
    const char* verdict;
  } cases[] = {
      {{moduleOf("a", {gpuEntry(0, "Pass")}), moduleOf("b", {gpuEntry(0, "Warning")})}, "Inconclusive"},
      {{moduleOf("a", {gpuEntry(0, "Pass")}), moduleOf("b", {gpuEntry(0, "Fail")})}, "Fail"},
      {{moduleOf("a", {gpuEntry(0, "Pass")})}, "Inconclusive"},
  };
  // The operator's stop is listed, and is no failed worker.
  const json stopped = json::parse(mergePartialRun({part({moduleOf("a", {gpuEntry(0, "Pass")})})}, stop, false));
  EXPECT_EQ(stopped["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(stopped["run"]["partial"]["workers_failed"], 0);
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(mergePartialRun({part(c.modules)}, stop, false))["run"]["verdict"], c.verdict);
  }
  const json mixed = json::parse(mergePartialRun({part({moduleOf("a", {gpuEntry(0, "Pass"), gpuEntry(1, "Inconclusive")})})},
                                                 stop, false));
  EXPECT_EQ(mixed["modules"][0]["status"], "Inconclusive");
  EXPECT_EQ(mergePartialRun({"", "{}", "[]", R"({"modules": 3})"}, stop, false), "");
}

}  // namespace
}  // namespace xk::merge_parts_test
