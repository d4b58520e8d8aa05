// The `sm-check` command with "--json" on a simulated card of 8 SMs, as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/module_command.h"
#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/temp_dir.h"

namespace xk::sm_check_command_test {
namespace {

using nlohmann::json;

struct Case {
  const char* faults;  // the card's "faults"
  const char* inject;  // XK_SMCHECK_INJECT, null = unset
  int exit_code;
  const char* card_line;  // the step's report of the card
  json fault_units;
  bool injected;
};

// The process keeps the simulated machine it first read, so each card runs in a test of its own.
void checkSmCheckCommand(const Case& c) {
  {
    test::TempDir dir;
    const std::string machine = dir.write(
        "machine.json", std::string(R"({"cards": [{"vendor": "nvidia", "sm_count": 8, "faults": )") + c.faults + "}]}");
    setenv("XK_SIM_GPUS", machine.c_str(), 1);
    setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
    if (c.inject) setenv("XK_SMCHECK_INJECT", c.inject, 1);
    else unsetenv("XK_SMCHECK_INJECT");
    unsetenv("XK_SMCHECK_INJECT_FP");
    CliOptions options;
    options.json = dir.path() + "/s.cbor";

    testing::internal::CaptureStdout();
    const int code = runSingleModuleCommand(options, "sm-check", TestConfig{});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.exit_code) << out;
    EXPECT_NE(out.find(c.card_line), std::string::npos) << out;

    const json doc = parseJsonBounded(loadRunJson(options.json));
    ASSERT_TRUE(doc.is_object());
    const json& module = doc["modules"][0];
    EXPECT_EQ(module["module"], "sm-check");
    const json& card = module["per_gpu"][0];
    const json& m = card["metrics"];
    EXPECT_EQ(m["compute_unit_total_count"], 8);
    EXPECT_EQ(m["verify_compute_units_covered_count"], 8);
    EXPECT_EQ(card.value("fault_units", json::array()), c.fault_units) << card.dump();
    EXPECT_EQ(m.contains("verify_injected_flag"), c.injected);
    EXPECT_EQ(card.value("evidence", "").rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0) == 0,
              c.injected);
  }
}

TEST(SmCheckCommand, AHealthyCardPasses) {
  checkSmCheckCommand({"[]", nullptr, 0, "\n  SMs covered     8 / 8\n  SMs miscomputing 0\n", json::array(), false});
}

TEST(SmCheckCommand, TheInjectorFailsItsSmUnderTheSelfTestBanner) {
  checkSmCheckCommand({"[]", "5", 2, "\n  SMs covered     8 / 8\n  SMs miscomputing 1  (failing threads: 16)\n",
                       json::array({{{"unit", 5}, {"errors", 16}}}), true});
}

TEST(SmCheckCommand, AMiscomputingSmFailsTheCardAndIsItsFaultUnit) {
  checkSmCheckCommand({R"([{"kind": "sm_miscompute", "kernel": "smCheckKernel", "sm": 3}])", nullptr, 2,
                       "\n  SMs covered     8 / 8\n  SMs miscomputing 1  (failing threads: 2048)\n",
                       json::array({{{"unit", 3}, {"errors", 2048}}}), false});
}

}  // namespace
}  // namespace xk::sm_check_command_test
