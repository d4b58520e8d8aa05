#include "cli/module_command.h"

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "report/tldr_render.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_module.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

using nlohmann::json;

Inventory twoCards(int32_t second_runtime_index) {
  Inventory inv;
  inv.gpus.resize(2);
  for (int i = 0; i < 2; ++i) {
    inv.gpus[i].ctx.index = i;
    inv.gpus[i].ctx.props.vendor = Vendor::NVIDIA;
  }
  inv.gpus[1].ctx.runtime_index = second_runtime_index;
  return inv;
}

TEST(RunModuleOnGpus, UsableCardsRunAndTheOthersAreExplained) {
  int runs = 0;
  test::ScriptedModule module("gemm", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
    ++runs;
    EXPECT_EQ(cards.size(), 1u);
    return test::passEach()(c, cards);
  });
  ModuleResult r = runModuleOnGpus(module, TestConfig{}, twoCards(kRuntimeIndexUnusable));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_EQ(r.per_gpu[1].gpu_index, 1);
  EXPECT_TRUE(r.per_gpu[1].failure.has_value());
  EXPECT_EQ(r.status, Status::Inconclusive);

  Inventory none = twoCards(kRuntimeIndexUnusable);
  none.gpus[0].ctx.runtime_index = kRuntimeIndexUnusable;
  ModuleResult skipped = runModuleOnGpus(module, TestConfig{}, none);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(skipped.module, "gemm");
  EXPECT_EQ(skipped.per_gpu.size(), 2u);
}

TEST(FinishModuleCommand, AStoppedCommandWritesAPartialDocumentToJson) {
  test::TempDir dir;
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  CliOptions options;
  options.json = dir.path() + "/run.json";
  ModuleResult result = test::passEach()(TestConfig{}, {twoCards(-1).gpus[0].ctx});
  result.module = "gemm";
  testing::internal::CaptureStdout();
  int code = finishModuleCommand(options, "gemm", twoCards(-1), result, true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("Wrote " + options.json), std::string::npos);
  json doc = parseJsonBounded(loadRunJson(options.json));  // CBOR whatever the name
  ASSERT_TRUE(doc.is_object());
  // The result screen states the judgement of each card of the partial document.
  EXPECT_EQ(out.find("No conclusion recorded."), std::string::npos);
  ASSERT_EQ(doc["assessment"]["cards"].size(), 2u);
  for (const json& card : doc["assessment"]["cards"]) {
    const std::string heading = "  GPU " + std::to_string(card["gpu_index"].get<int>()) + "\n";
    EXPECT_NE(out.find(heading), std::string::npos) << heading;
    const std::vector<TldrLine> lines = renderTldr(card["tldr"]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].line, 1);
    EXPECT_NE(out.find(lines[0].text.substr(0, 40)), std::string::npos) << lines[0].text;
  }
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "stopped by the operator");

  testing::internal::CaptureStdout();
  EXPECT_EQ(finishModuleCommand(options, "gemm", twoCards(-1), result, false), 0);
  testing::internal::GetCapturedStdout();
}

TEST(SingleModuleCommand, WithoutAModuleTheCommandIsNotAvailableBeforeAnyDiscovery) {
  test::ProgramRun r = test::runProgram({"codec"}, {{"XK_SIM_GPUS", "nvidia:1"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "error: codec is not available in this build\n");
}

TEST(SingleModuleCommand, ATestModuleRunsOnTheSimulatedCardAndItsDocumentGoesToJson) {
  test::TempDir dir;
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  CliOptions options;
  options.json = dir.path() + "/gemm.json";
  ModuleLookup lookup = [](const std::string& step, Vendor) -> std::unique_ptr<ITestModule> {
    return std::make_unique<test::ScriptedModule>(step, test::passEach(Status::Warning));
  };
  testing::internal::CaptureStdout();
  int code = runSingleModuleCommand(options, "gemm", TestConfig{}, lookup);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("== TEST: gemm (General Matrix-Matrix Multiplication"), std::string::npos);
  // The gemm step's report of the scripted result, which holds none of its metrics.
  EXPECT_NE(out.find("\n  fp32    not_supported\n"), std::string::npos) << out;
  json doc = parseJsonBounded(loadRunJson(options.json));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["run"]["command"], "gemm");
  EXPECT_EQ(doc["modules"][0]["module"], "gemm");
  EXPECT_FALSE(doc["run"].contains("partial"));
}

}  // namespace
}  // namespace xk
