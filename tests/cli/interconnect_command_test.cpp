// `quenvale interconnect --buffer-mb 1` on simulated cards, run as a user runs it. The cards' copies
// are slow in their own time (about 0.15 s per 1 MiB copy) and the machine runs 100 times faster.
#include <gtest/gtest.h>

#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::interconnect_command_test {
namespace {

using nlohmann::json;

// The faults text is spliced in as raw JSON, so it must be an array, [] for a card without faults.
// At 0.007 GB/s between peers a 1 MiB copy takes 1048576 / 7000000 = 0.15 s.
std::string card(const char* faults) {
  return std::string(R"({"vendor": "nvidia", "memory_gbps": 0.014, "peer_gbps": 0.007, "faults": )") + faults + "}";
}

struct Outcome {
  test::ProgramRun run;
  json doc;
};

// The temp folder belongs to this call, so the record is read and parsed before returning. A null
// inject leaves XK_P2P_INJECT without a value.
Outcome runInterconnect(const std::string& machine_json, const char* inject) {
  test::TempDir dir;
  const std::string machine = dir.write("machine.json", machine_json);
  const std::string record = dir.path() + "/i.cbor";
  std::map<std::string, std::optional<std::string>> env = {
      {"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_P2P_INJECT", std::nullopt}};
  if (inject != nullptr) env["XK_P2P_INJECT"] = inject;
  Outcome o;
  o.run = test::runProgram({"--json", record, "--yes", "interconnect", "--buffer-mb", "1"}, env);
  o.doc = parseJsonBounded(loadRunJson(record));
  return o;
}

// Each direction moves eight 1 MiB copies (two warm-up, five samples, one round trip): 16 MiB over
// the link at 128 events per GiB is 2 events, counted on card 0 only.
TEST(InterconnectCommand, LinkRecoveryEventsDuringTheCopiesWarn) {
  // One link joins the two cards and only card 0 carries the fault, so the checks below read the
  // first entry of per_gpu.
  const std::string machine = R"({"clock_scale": 100, "links": [{"a": 0, "b": 1, "count": 1}], "cards": [)" +
                              card(R"([{"kind": "nvlink_recovery", "peer": 1, "per_gib": 128}])") + "," + card("[]") +
                              "]}";
  const Outcome o = runInterconnect(machine, nullptr);
  // Recovery events are a warning, exit 1; the injected wrong word in the next test is a failure,
  // exit 2.
  EXPECT_EQ(o.run.exit_code, 1) << o.run.out << o.run.err;
  EXPECT_NE(o.run.out.find("  nvlink faults 2 under the peer copies (recovery only)\n"), std::string::npos) << o.run.out;
  EXPECT_NE(o.run.out.find("  NVLink        1 links, 1 active, fault: recovery 2  (benign: replay 0, crc 0, ecc 0)\n"),
            std::string::npos)
      << o.run.out;
  ASSERT_TRUE(o.doc.is_object());
  const json& module = o.doc["modules"][0];
  EXPECT_EQ(module["module"], "interconnect");
  const json& first = module["per_gpu"][0];
  EXPECT_NE(first["evidence"].get<std::string>().find(
                "; nvlink: 2 link recovery event(s) during the peer copies (after minus before)"),
            std::string::npos)
      << first["evidence"];
  EXPECT_EQ(first["metrics"]["p2p_nvlink_fault_delta_count"], 2);
  EXPECT_EQ(first["metrics"]["p2p_time_budget_s"], 180);
  // 1 MiB holds 131072 words of 8 bytes, and the round trip of each of the two directions is
  // compared once.
  EXPECT_EQ(first["metrics"]["p2p_copy_words_compared_count"], 2 * 131072);
  EXPECT_TRUE(first["metrics"].contains("p2p_gbps_median_1"));
}

// The value 5:ff has word 5 XOR'd with 0xff on the first pair, GPU 0 and GPU 1. The third card is
// in the machine but not in that pair, so it shows that the fault is not charged to a card outside
// it.
TEST(InterconnectCommand, TheInjectorFailsTheFirstPairsCards) {
  const std::string machine = R"({"clock_scale": 100, "cards": [)" + card("[]") + "," + card("[]") + "," +
                              card("[]") + "]}";
  const Outcome o = runInterconnect(machine, "5:ff");
  EXPECT_EQ(o.run.exit_code, 2) << o.run.out << o.run.err;
  ASSERT_TRUE(o.doc.is_object());
  const json& per_gpu = o.doc["modules"][0]["per_gpu"];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string evidence = per_gpu[i]["evidence"];
    const bool hit = i < 2;
    // The result of the prefix check is compared with hit, so one statement demands the notice on
    // cards 0 and 1 and its absence on card 2.
    EXPECT_EQ(evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 5 of the GPU0 -> GPU1 "
                             "round trip XOR'd with 0xff",
                             0) == 0,
              hit)
        << evidence;
    EXPECT_EQ(per_gpu[i]["metrics"].contains("p2p_copy_injected_flag"), hit);
  }
}

}  // namespace
}  // namespace xk::interconnect_command_test
