// `quenvale --json <file> bandwidth` on simulated cards of each vendor, as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

using nlohmann::json;

// Two cards of the vendor with a 16 GB/s gen 4 x16 host link each; `inject` is XK_BANDWIDTH_INJECT
// ("" = unset).
void checkBandwidthCommand(const char* vendor, const char* inject) {
  test::TempDir dir;
  const std::string card = std::string(R"({"vendor": ")") + vendor +
                           R"(", "host_gbps": 16, "telemetry": {"pcie_gen": 4, "pcie_width": 16}})";
  const std::string machine = dir.write("machine.json", R"({"clock_scale": 20, "cards": [)" + card + ", " + card + "]}");
  const std::string out = dir.path() + "/b.cbor";
  const bool injected = *inject != '\0';
  test::ProgramRun r = test::runProgram(
      {"--json", out, "bandwidth"},
      {{"XK_SIM_GPUS", machine},
       {"XK_DATA_DIR", dir.path() + "/store"},
       {"XK_BANDWIDTH_INJECT", injected ? std::optional<std::string>(inject) : std::nullopt}});
  EXPECT_EQ(r.exit_code, injected ? 2 : 0) << r.out << r.err;
  EXPECT_NE(r.out.find(injected ? "  GPU 0: Fail\n" : "  GPU 0: Pass\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  GPU 1: Pass\n"), std::string::npos) << r.out;

  json doc = parseJsonBounded(loadRunJson(out));
  ASSERT_TRUE(doc.is_object());
  const json& module = doc["modules"][0];
  EXPECT_EQ(module["module"], "bandwidth");
  ASSERT_EQ(module["per_gpu"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& card_result = module["per_gpu"][i];
    const json& m = card_result["metrics"];
    EXPECT_EQ(m["buffer_bytes"], 268435456);
    EXPECT_EQ(m["bandwidth_copy_words_compared_count"], 33554432);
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
