// The `bandwidth` command with "--json" on simulated cards of each vendor, as a user runs it, but
// with a 4 MiB copy buffer instead of the default 256 MiB, so the test moves little memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/module_command.h"
#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::bandwidth_command_test {
namespace {

using nlohmann::json;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// Two cards of the vendor with a 16 GB/s gen 4 x16 host link each; `inject` is XK_BANDWIDTH_INJECT
// ("" = unset).
void checkBandwidthCommand(const char* vendor, const char* inject) {
  test::TempDir dir;
  const std::string card = std::string(R"({"vendor": ")") + vendor +
                           R"(", "host_gbps": 16, "telemetry": {"pcie_gen": 4, "pcie_width": 16}})";
  const std::string machine = dir.write("machine.json", R"({"clock_scale": 20, "cards": [)" + card + ", " + card + "]}");
  const bool injected = *inject != '\0';
  ScopedVariable sim("XK_SIM_GPUS", machine);
  ScopedVariable store("XK_DATA_DIR", dir.path() + "/store");
  ScopedVariable injector("XK_BANDWIDTH_INJECT", injected ? std::optional<std::string>(inject) : std::nullopt);
  CliOptions options;
  options.json = dir.path() + "/b.cbor";
  TestConfig config;
  config.buffer_bytes = 4 << 20;

  testing::internal::CaptureStdout();
  const int code = runSingleModuleCommand(options, "bandwidth", config);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, injected ? 2 : 0) << out;
  // The step's report: the buffer line once, then a block per card, closed by its evidence.
  const std::string call = std::string(vendor) == "amd" ? "hipMemcpyAsync" : "cudaMemcpyAsync";
  const size_t buffer = out.find("buffer 4 MiB | copy engine (" + call + ") | median of samples, GB/s = 1e9\n");
  const size_t gpu0 = out.find("\nGPU 0 - ");
  const size_t gpu1 = out.find("\nGPU 1 - ");
  ASSERT_NE(buffer, std::string::npos) << out;
  ASSERT_TRUE(buffer < gpu0 && gpu0 < gpu1 && gpu1 != std::string::npos) << out;
  const std::string block0 = out.substr(gpu0, gpu1 - gpu0 + 1);
  const std::string block1 = out.substr(gpu1, out.find("\n\n", gpu1) - gpu1 + 1);
  for (const std::string& block : {block0, block1}) {
    for (const char* line : {"\n  host -> device (pinned)   ", "\n  device -> host (pinned)  ",
                             "\n  device <-> device (on-dev) "})
      EXPECT_NE(block.find(line), std::string::npos) << line << block;
  }
  EXPECT_NE(block0.find(injected ? "\n  copy round trip (checked)  1 of 524288 words wrong\n  SELF-TEST, FAULT INJECTED "
                                   "DELIBERATELY -- NOT A CARD DEFECT: "
                                 : "\n  copy round trip (checked)  0 of 524288 words wrong\n"),
            std::string::npos)
      << block0;
  EXPECT_NE(block1.find("\n  copy round trip (checked)  0 of 524288 words wrong\n"), std::string::npos) << block1;
  EXPECT_EQ(block1.find("SELF-TEST"), std::string::npos) << block1;

  json doc = parseJsonBounded(loadRunJson(options.json));
  ASSERT_TRUE(doc.is_object());
  const json& module = doc["modules"][0];
  EXPECT_EQ(module["module"], "bandwidth");
  ASSERT_EQ(module["per_gpu"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& card_result = module["per_gpu"][i];
    const json& m = card_result["metrics"];
    EXPECT_EQ(m["buffer_bytes"], 4194304);
    EXPECT_EQ(m["bandwidth_copy_words_compared_count"], 524288);
    EXPECT_NEAR(m["host_to_device_gbps_median"].get<double>(), 16.0, 0.05);
    EXPECT_NEAR(m["device_to_host_gbps_median"].get<double>(), 16.0, 0.05);
    EXPECT_TRUE(m.contains("device_to_device_gbps_median"));
    for (const char* key : {"host_to_device_copies_per_sample_count", "device_to_host_copies_per_sample_count",
                            "device_to_device_copies_per_sample_count"}) {
      EXPECT_TRUE(m.contains(key)) << key;
    }
    EXPECT_EQ(m["pcie_link_gen_code"], 4);
    EXPECT_EQ(m["pcie_link_width_count"], 16);
    EXPECT_EQ(m["pcie_link_gen_under_copy_code"], 4);
    EXPECT_EQ(m["pcie_link_width_under_copy_count"], 16);
    const bool this_injected = injected && i == 0;
    EXPECT_EQ(m.contains("bandwidth_copy_injected_flag"), this_injected);
    EXPECT_EQ(m["bandwidth_copy_mismatches_count"], this_injected ? 1 : 0);
    if (this_injected) {
      EXPECT_EQ(card_result["evidence"].get<std::string>().rfind(
                    "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0),
                0u);
    }
  }
}

TEST(BandwidthCommand, NvidiaCardsWithTheInjectorOnTheFirst) { checkBandwidthCommand("nvidia", "0"); }

TEST(BandwidthCommand, AmdCards) { checkBandwidthCommand("amd", ""); }

// The command as a user runs it on two short-form cards, with the injector on the first: the
// buffer line once, a block per card under its head, the self-test text closing the first block.
TEST(BandwidthCommand, TheReportOfTwoShortFormCards) {
  test::TempDir dir;
  const test::ProgramRun r = test::runProgram(
      {"bandwidth"}, {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path()}, {"XK_BANDWIDTH_INJECT", "0"}});
  EXPECT_EQ(r.exit_code, 2);
  const char* rates =
      "  host -> device (pinned)      25.0 GB/s\n"
      "  device -> host (pinned)      25.0 GB/s\n"
      "  device <-> device (on-dev)  504.0 GB/s\n";
  const std::string report =
      std::string("buffer 256 MiB | copy engine (cudaMemcpyAsync) | median of samples, GB/s = 1e9\n") +
      "GPU 0 - NVIDIA GeForce RTX 4090\n" + rates + "  copy round trip (checked)  1 of 33554432 words wrong\n" +
      "  SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 0 of the copy round trip XOR'd with 0x1 "
      "after the copy back and before the comparison (XK_BANDWIDTH_INJECT)\n" +
      "GPU 1 - NVIDIA GeForce RTX 4090\n" + rates + "  copy round trip (checked)  0 of 33554432 words wrong\n\n";
  EXPECT_NE(r.out.find("   copy speed host<->device and on-device (GB/s)\n\n" + report), std::string::npos) << r.out;
}

// The same run in Russian: the banner, the report's labels and units and the lines after the report
// come from the Russian table, each label still in its column; the card's evidence is stored data
// and stays as the check wrote it. The injected card fails, and only it.
TEST(BandwidthCommand, TheReportInRussian) {
  test::TempDir dir;
  const test::ProgramRun r = test::runProgram(
      {"--lang", "ru", "--yes", "--no-upload", "--json", "r.run.cbor", "bandwidth"},
      {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path()}, {"XK_BANDWIDTH_INJECT", "0"}}, dir.path());
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const char* rates =
      "  хост -> устр. (закрепл.)     25.0 ГБ/с\n"
      "  устр. -> хост (закрепл.)     25.0 ГБ/с\n"
      "  устр. <-> устр. (внутри)    504.0 ГБ/с\n";
  const std::string report =
      std::string("\n\n== ТЕСТ: bandwidth (пропускная способность)\n"
                  "   скорость копирования хост<->устройство и внутри устройства (ГБ/с)\n\n"
                  "буфер 256 МиБ | механизм копирования (cudaMemcpyAsync) | медиана замеров, ГБ/с = 1e9\n") +
      "GPU 0 - NVIDIA GeForce RTX 4090\n" + rates + "  копирование с проверкой    неверных слов: 1 из 33554432\n" +
      "  SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 0 of the copy round trip XOR'd with 0x1 "
      "after the copy back and before the comparison (XK_BANDWIDTH_INJECT)\n" +
      "GPU 1 - NVIDIA GeForce RTX 4090\n" + rates + "  копирование с проверкой    неверных слов: 0 из 33554432\n" +
      "Записан r.run.cbor\nЗаписан r.run.pdf\n";
  EXPECT_EQ(r.out.rfind(report, 0), 0u) << r.out;
  // The result lines: the injected card has no result, the other one was measured, both in Russian.
  const std::string result = r.out.substr(std::min(r.out.size(), report.size()));
  EXPECT_NE(result.find("  GPU 0 - NVIDIA GeForce RTX 4090\n    [-] НЕТ РЕЗУЛЬТАТА: шаг «скорость передачи» выполнялся "
                        "с включённой тестовой ошибкой"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find("  GPU 1 - NVIDIA GeForce RTX 4090\n    ИЗМЕРЕНИЕ, НЕ ПРОВЕРКА ИСПРАВНОСТИ: «скорость передачи»"),
            std::string::npos)
      << result;
  for (const char* english : {"Next:", "Measured", "NO RESULT", "MEASUREMENT", "simulated card", "Wrote"})
    EXPECT_EQ(result.find(english), std::string::npos) << english << "\n" << result;
}

}  // namespace
}  // namespace xk::bandwidth_command_test
