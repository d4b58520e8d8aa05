// `quenvale nccl --msg-mb 1` on simulated cards, run as a user runs it: the verdict a user sees
// for a clean collective, for one that gets an answer wrong on one card, and for AMD cards.
#include <gtest/gtest.h>

#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::nccl_command_test {
namespace {

using nlohmann::json;

TEST(NcclCommand, VerdictsOfWholeRuns) {
  struct Case {
    const char* name;
    std::string machine;
    int exit_code;
    std::vector<std::string> statuses;  // per card, in card order
  } cases[] = {
      {"two clean cards", R"({"cards": [{"vendor": "nvidia"}, {"vendor": "nvidia"}]})", 0, {"Pass", "Pass"}},
      {"the collective flips a bit of card 1's answer in the third all-reduce",
       R"({"cards": [{"vendor": "nvidia"}, {"vendor": "nvidia"}], "collective": {"faults": [{"kind": "wrong_element",
           "rank": 1, "element": 1000, "xor": 4, "nth": 3}]}})",
       2,
       {"Pass", "Fail"}},
      {"AMD cards", R"({"cards": [{"vendor": "amd"}, {"vendor": "amd"}]})", 3, {"Inconclusive", "Inconclusive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string machine = dir.write("machine.json", c.machine);
    const std::string record = dir.path() + "/n.cbor";
    test::ProgramRun r = test::runProgram(
        {"--json", record, "--yes", "nccl", "--msg-mb", "1"},
        {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_NCCL_INJECT", std::nullopt},
         {"XK_VENDOR", std::nullopt}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const json doc = parseJsonBounded(loadRunJson(record));
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    const json& module = doc["modules"][0];
    EXPECT_EQ(module["module"], "nccl");
    std::vector<std::string> statuses;
    for (const json& g : module["per_gpu"]) statuses.push_back(g["status"].get<std::string>());
    EXPECT_EQ(statuses, c.statuses);
    if (c.exit_code == 3) continue;
    // Four warm-up and sixteen timed all-reduces of the 1 MiB message, each compared on each card.
    for (const json& g : module["per_gpu"]) {
      EXPECT_EQ(g["metrics"]["allreduce_message_bytes"], 1048576);
      EXPECT_EQ(g["metrics"]["allreduce_checked_count"], 20);
    }
    EXPECT_EQ(module["per_gpu"][1]["metrics"]["allreduce_mismatches_count"], c.exit_code == 2 ? 1 : 0);
  }
}

}  // namespace
}  // namespace xk::nccl_command_test
