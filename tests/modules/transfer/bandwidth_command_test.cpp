// The `bandwidth` command with "--json" on simulated cards of each vendor, as a user runs it, but
// with a 4 MiB copy buffer instead of the default 256 MiB, so the test moves little memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/module_command.h"
#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/temp_dir.h"

namespace xk {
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
  EXPECT_NE(out.find(injected ? "  GPU 0: Fail\n" : "  GPU 0: Pass\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  GPU 1: Pass\n"), std::string::npos) << out;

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

}  // namespace
}  // namespace xk
