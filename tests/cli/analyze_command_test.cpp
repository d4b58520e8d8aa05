#include "cli/analyze_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

using nlohmann::json;

std::string runFile(const std::string& uuid, double tflops) {
  const json doc = {{"host", {{"os", "linux"}}},
                    {"tool", {{"version", "1.0"}}},
                    {"run", {{"profile", "diagnostic"}}},
                    {"gpus", json::array({{{"index", 0}, {"model", "RTX 4090"}, {"uuid", uuid}}})},
                    {"modules", json::array({{{"module", "perf"},
                                              {"per_gpu", json::array({{{"gpu_index", 0},
                                                                        {"metrics", {{"gemm_tflops_best_of_fp16", tflops}}}}})}}})}};
  const std::vector<uint8_t> cbor = json::to_cbor(doc);
  return std::string(cbor.begin(), cbor.end());
}

TEST(AnalyzeProgram, OnlyRunFilesAreReadAndTheOutlierSetsTheExitCode) {
  test::TempDir dir;
  dir.write("a.run.cbor", runFile("GPU-a", 100));
  dir.write("b.run.cbor", runFile("GPU-b", 100));
  dir.write("c.run.cbor", runFile("GPU-c", 100));
  dir.write("d.run.cbor", runFile("GPU-d", 120));
  dir.write("e.RUN.CBOR", runFile("GPU-e", 999));  // not a run file name
  dir.write(".run.cbor", runFile("GPU-f", 999));    // no name before the suffix
  dir.write("sub/g.run.cbor", runFile("GPU-g", 999));
  dir.write("broken.run.cbor", "not cbor");
  // Over the cap: named and passed over, and the scan goes on.
  dir.write("big.run.cbor", std::string(70u << 20, '\0'));
  const test::ProgramRun r = test::runProgram({"analyze", dir.path(), "ignored"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "warning: skipping big.run.cbor (70.0 MiB exceeds 64 MiB cap)\n");
  EXPECT_NE(r.out.find("over 4 run.json, 4 GPU rows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    OUTLIER  unit GPU-d  value 120  (+20.0% vs median, most units share one value)\n"),
            std::string::npos);

  dir.write("d.run.cbor", runFile("GPU-d", 112));
  const test::ProgramRun cleared = test::runProgram({"analyze", dir.path()});
  EXPECT_EQ(cleared.exit_code, 0);
  EXPECT_EQ(cleared.out.find("OUTLIER"), std::string::npos);
  EXPECT_NE(cleared.out.find("\nSummary: no disagreement between the cards found across 1 comparable group(s)"),
            std::string::npos);
}

TEST(AnalyzeProgram, NothingToRead) {
  test::TempDir dir;
  dir.write("x.run.cbor", "{\"gpus\": []}");  // JSON text is not a run file
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"analyze", dir.path()}, "No *.run.cbor files found in " + dir.path() + "\n", ""},
      {{"analyze", dir.path() + "/x.run.cbor"}, "", "error: not a directory: " + dir.path() + "/x.run.cbor\n"},
      {{"analyze"}, "", "analyze needs a corpus directory: quenvale analyze <dir>\n"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun r = test::runProgram(c.args);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace xk
