#include "cli/analyze_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "report/analyze_report.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::analyze_command_test {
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

// analyzeFolder's report and warnings, on `threads` threads.
std::pair<std::string, std::string> analyzed(const std::string& dir, int threads, int* exit_code) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  *exit_code = analyzeFolder(dir, threads, out, err);
  auto text = [](std::FILE* f) {
    std::string s(std::size_t(std::ftell(f)), '\0');
    std::rewind(f);
    s.resize(std::fread(s.data(), 1, s.size(), f));
    std::fclose(f);
    return s;
  };
  return {text(out), text(err)};
}

// The CBOR of a document whose top map lists its members in reverse key order (a valid document,
// though not as this program writes one).
std::string keysInReverse(const json& doc) {
  std::string bytes(1, char(0xA0 + doc.size()));
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    for (const json& part : {json(it.key()), it.value()}) {
      const std::vector<uint8_t> cbor = json::to_cbor(part);
      bytes.append(cbor.begin(), cbor.end());
    }
  }
  return bytes;
}

// A fleet of varied runs: three models on two tool versions and two profiles, one or two cards, a
// few slow cards, a self-test row, a metric that is not finite, a model name that is not UTF-8, a
// record holding the longest string any reader takes, one whose keys are out of order, and files
// that are damaged or refused.
void writeFleet(const test::TempDir& dir) {
  const char* models[] = {"RTX 4090", "RTX 4080", "Radeon RX 7900 XTX"};
  for (int r = 0; r < 240; ++r) {
    json doc = {{"host", {{"os", r % 11 == 0 ? "windows" : "linux"}}},
                {"tool", {{"version", r % 2 ? "1.0" : "1.1"}}},
                {"run", {{"profile", r % 3 ? "diagnostic" : "stress"}, {"run_id", "run-" + std::to_string(r)}}}};
    const int cards = 1 + r % 2;
    for (int g = 0; g < cards; ++g) {
      std::string model = models[(r + g) % 3];
      if (r == 17) model += "\xff";
      doc["gpus"].push_back({{"index", g}, {"model", model}, {"uuid", "GPU-" + std::to_string(r % 97) + "-" + std::to_string(g)}});
    }
    json per_gpu = json::array();
    for (int g = 0; g < cards; ++g) {
      const double slow = (r * 7 + g) % 31 == 0 ? 0.7 : 1.0;
      json metrics = {{"gemm_tflops_best_of_fp16", slow * (100.0 + (r % 5) * 0.25)},
                      {"gemm_tflops_best_of_fp32", r == 23 ? NAN : slow * 50.0 + (r % 3) * 0.125}};
      json entry = {{"gpu_index", g}, {"metrics", metrics}};
      if (r % 53 == 5) entry["metrics"]["bandwidth_copy_injected_flag"] = 1;
      if (r % 53 == 6) entry["metrics"]["gemm_injected_flag"] = 0;  // present, not raised
      per_gpu.push_back(entry);
    }
    doc["modules"] = json::array({{{"module", "perf"}, {"per_gpu", per_gpu}}});
    // The longest string any reader takes.
    if (r == 41) doc["run"]["notes"] = std::string(kMaxStringBytes, 'n');
    // The library's own CBOR keeps the float that is not finite and the bytes that are not UTF-8.
    const std::vector<uint8_t> cbor = json::to_cbor(doc);
    dir.write("r" + std::to_string(r) + ".run.cbor", r == 42 ? keysInReverse(doc) : std::string(cbor.begin(), cbor.end()));
  }
  dir.write("broken.run.cbor", "not cbor");
  dir.write("bytes.run.cbor", std::string("\x41\x00", 2));  // a byte string: refused with its reason
}

TEST(AnalyzeProgram, TheReportIsTheSameOnAnyNumberOfThreadsAndAsThroughTheDocumentsText) {
  test::TempDir dir;
  writeFleet(dir);
  // The documents as the scan read them through their JSON text, in the folder's order.
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string text = loadRunJson(entry.path().string());
    if (!text.empty()) texts.push_back(text);
  }
  int outliers = 0;
  const std::string through_text = formatAnalyzeReport(analyzeRuns(texts), &outliers);
  ASSERT_GT(outliers, 0) << through_text;

  for (const int threads : {1, 2, 7}) {
    int exit_code = -1;
    const auto [out, err] = analyzed(dir.path(), threads, &exit_code);
    EXPECT_EQ(exit_code, 1) << threads;
    EXPECT_EQ(out, through_text) << threads;
    EXPECT_EQ(err, "warning: skipping bytes.run.cbor: a byte string (no document of this program holds one)\n")
        << threads;
  }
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
}  // namespace xk::analyze_command_test
