// `quenvale --yes --json v.cbor vram` on simulated cards, as a user runs it: the verdicts of a clean
// card, the two self-test injectors, memory the driver placed in system memory, a sweep that never
// ran and a card with too little memory free.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::vram_command_test {
namespace {

using nlohmann::json;

struct VramRun {
  test::ProgramRun program;
  json cards;  // the step's per_gpu list
  bool clock_lock_marker = false;  // a memory clock lock marker was left in the local store
};

// Runs the vram command on a machine of `cards` (JSON card objects) with extra environment.
// The machine's clock runs at the host's pace unless `clock_scale` says otherwise: a scaled clock
// also scales the host's scheduling slack between two launches, which a chunk of a few launches
// would show as a slow fill.
VramRun runVram(const std::vector<std::string>& cards, std::map<std::string, std::optional<std::string>> env = {},
                std::vector<std::string> options = {}, int clock_scale = 1) {
  test::TempDir dir;
  std::string list;
  for (const std::string& c : cards) list += (list.empty() ? "" : ", ") + c;
  const std::string machine =
      dir.write("machine.json", R"({"clock_scale": )" + std::to_string(clock_scale) + R"(, "cards": [)" + list + "]}");
  env["XK_SIM_GPUS"] = machine;
  env["XK_DATA_DIR"] = dir.path() + "/store";
  const std::string out = dir.path() + "/v.cbor";
  std::vector<std::string> args = {"--yes", "--no-upload", "--json", out, "vram"};
  args.insert(args.end(), options.begin(), options.end());
  VramRun run;
  run.program = test::runProgram(args, env, dir.path());
  json doc = parseJsonBounded(loadRunJson(out));
  if (doc.is_object()) run.cards = doc["modules"][0]["per_gpu"];
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/store", ec)) {
    if (e.path().filename().string().rfind("memclock_lock_", 0) == 0) run.clock_lock_marker = true;
  }
  return run;
}

std::string nvidiaCard(uint64_t vram_bytes, const std::string& extra = "") {
  return R"({"vendor": "nvidia", "vram_bytes": )" + std::to_string(vram_bytes) + extra + "}";
}

constexpr uint64_t kCommandMiB = uint64_t{1} << 20;

// A card whose memory is held as pattern ranges, as the short form's cards are: for the tests whose
// subject is what the sweep decides and says, not the words it fills and compares, which a dense
// card of a gigabyte or more fills and compares word by word at a few seconds a pass.
constexpr const char* kRanges = R"(, "memory": "ranges")";

std::string text(const json& card) {
  std::string all = card.value("evidence", "");
  if (card["failure"].is_object()) all += " | " + card["failure"]["context"].get<std::string>();
  return all;
}

TEST(VramCommand, ACleanCardPasses) {
  VramRun run = runVram({nvidiaCard(256 * kCommandMiB)});
  EXPECT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  const json& m = run.cards[0]["metrics"];
  EXPECT_EQ(run.cards[0]["status"], "Pass");
  EXPECT_EQ(m["vram_patterns_run_count"], 8);
  EXPECT_EQ(m["vram_host_spill_bytes"], 0);
  EXPECT_EQ(m["vram_sweep_mismatches_count"], 0);
  EXPECT_TRUE(m.contains("vram_residency_card_fill_gbps_best_of"));
  EXPECT_TRUE(m.contains("vram_residency_host_fill_gbps_best_of"));
  EXPECT_FALSE(run.cards[0].contains("evidence")) << run.cards[0];
}

TEST(VramCommand, TheWordInjectorPastTheSmallerClaim) {
  VramRun run = runVram({nvidiaCard(128 * kCommandMiB, kRanges), nvidiaCard(256 * kCommandMiB, kRanges)},
                        {{"XK_VRAM_INJECT", "0x1000000:ff00"}});
  EXPECT_EQ(run.program.exit_code, 2) << run.program.out << run.program.err;
  ASSERT_EQ(run.cards.size(), 2u);
  EXPECT_EQ(run.cards[0]["status"], "Pass") << run.cards[0];
  const json& bad = run.cards[1];
  EXPECT_EQ(bad["status"], "Fail");
  EXPECT_EQ(text(bad).rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u) << text(bad);
  EXPECT_EQ(bad["metrics"]["vram_verify_injected_flag"], 1);
  for (const char* p : {"address", "0x0000000000000000", "0xFFFFFFFFFFFFFFFF", "0xAAAAAAAAAAAAAAAA",
                        "0x5555555555555555", "walking-bit", "modulo-20", "random"}) {
    EXPECT_EQ(bad["metrics"]["vram_bad_pattern_count_" + std::string(p)], 1) << p;
  }
  ASSERT_EQ(bad["mismatches"].size(), 13u);  // one word in each of 8 patterns and 5 march elements
  EXPECT_EQ(bad["mismatches"][0]["index"], 0x1000000);
  EXPECT_EQ(bad["mismatches"][12]["leg"], "march");
  EXPECT_EQ(bad["mismatches"][0]["xor"], 0xff00);
}

TEST(VramCommand, TheAliasInjectorNamesTheDistance) {
  VramRun run = runVram({nvidiaCard(256 * kCommandMiB)}, {{"XK_VRAM_INJECT_ALIAS", "0:1000000"}});
  EXPECT_EQ(run.program.exit_code, 2) << run.program.out << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  EXPECT_EQ(run.cards[0]["metrics"]["vram_alias_offset_bytes"], 134217728);
  EXPECT_NE(text(run.cards[0]).find("the address pattern read back the index of a word 128 MiB away"),
            std::string::npos)
      << text(run.cards[0]);
}

// A card that places what it allocates past 1 GiB in system memory: the second chunk (232 MiB) is
// slow, claimed again in 64 MiB pieces, which land there too, and is left out.
TEST(VramCommand, MemoryInSystemRamIsReleasedUntested) {
  VramRun run =
      runVram({nvidiaCard(1536 * kCommandMiB, std::string(kRanges) + R"(, "faults": [{"kind": "spill", "after_bytes": 1073741824}])")});
  ASSERT_EQ(run.cards.size(), 1u) << run.program.err;
  const std::string t = text(run.cards[0]);
  EXPECT_NE(t.find("residency: 0.23 GiB of the claim (1 of 2 chunks) was in system memory, filled at "), std::string::npos)
      << t;
  EXPECT_NE(t.find("; claimed again in 64 MiB pieces, 0.23 GiB stayed there -- released untested "), std::string::npos)
      << t;
  EXPECT_GT(run.cards[0]["metrics"]["vram_host_spill_bytes"].get<double>(), 0);
}

TEST(VramCommand, VerdictsOfASweepThatCannotBeBelieved) {
  struct Case {
    const char* name;
    std::string card;
    const char* status;
    const char* text;
    const char* flag;
  } cases[] = {
      {"host memory as fast as the card's",
       nvidiaCard(256 * kCommandMiB, R"(, "memory_gbps": 100, "host_gbps": 50)"), "Inconclusive",
       "residency not proven: a buffer of host memory filled at ", "vram_residency_unproven_flag"},
      {"a fill that does nothing",
       nvidiaCard(256 * kCommandMiB, R"(, "faults": [{"kind": "no_exec", "kernel": "fillKernel"}])"), "Inconclusive",
       "the memory sweep produced no credible result on this card", "vram_noexec_flag"},
      {"too little free",
       nvidiaCard(1024 * kCommandMiB, R"(, "free_bytes": 375000000)"), "Inconclusive",
       "only 35% of VRAM was free to test, so 0.9 GiB was never checked -- close other GPU apps (or run headless) "
       "and re-run",
       "vram_undertested_flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VramRun run = runVram({c.card});
    EXPECT_EQ(run.program.exit_code, 3) << run.program.err;
    ASSERT_EQ(run.cards.size(), 1u) << run.program.err;
    EXPECT_EQ(run.cards[0]["status"], c.status);
    EXPECT_NE(text(run.cards[0]).find(c.text), std::string::npos) << text(run.cards[0]);
    EXPECT_EQ(run.cards[0]["metrics"][c.flag], 1) << c.flag;
  }
}

// A dense card of 24 GiB on this computer: its free memory is a share of the host's RAM, so the
// sweep says how little it could test, and holds no more than that share in memory.
TEST(SlowVramCommand, ADenseCardIsHeldToTheHostShare) {
  test::TempDir dir;
  const std::string out = dir.path() + "/v.cbor";
  const std::string machine = dir.write("machine.json", R"({"cards": [)" + nvidiaCard(uint64_t{24} << 30) + "]}");
  test::ProgramRun run = test::runProgram({"--yes", "--no-upload", "--json", out, "vram"},
                                          {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}},
                                          dir.path());
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("XK_SIM_GPUS: card 0 has "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" of its 24.0 GiB free: simulated memory is this computer's RAM"), std::string::npos);
  json doc = parseJsonBounded(loadRunJson(out));
  ASSERT_TRUE(doc.is_object());
  const json& card = doc["modules"][0]["per_gpu"][0];
  EXPECT_EQ(card["metrics"]["vram_undertested_flag"], 1);
  EXPECT_EQ(card["failure"]["context"].get<std::string>().rfind("only ", 0), 0u);
  const double free_bytes = card["metrics"]["vram_free_bytes"].get<double>();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(static_cast<double>(usage.ru_maxrss) * 1024, free_bytes + 1024.0 * kCommandMiB);
}

// The short form's 24 GiB cards keep their memory as pattern ranges: the sweep claims the card's
// free memory, passes, and never holds it in this computer's RAM.
TEST(VramCommand, TheShortFormCardsAreSweptWhole) {
  for (const char* gpus : {"nvidia:1", "nvidia:2", "amd:1"}) {
    SCOPED_TRACE(gpus);
    test::TempDir dir;
    const std::string out = dir.path() + "/v.cbor";
    test::ProgramRun run = test::runProgram({"--yes", "--no-upload", "--json", out, "vram"},
                                            {{"XK_SIM_GPUS", gpus}, {"XK_DATA_DIR", dir.path() + "/store"},
                                             {"XK_VRAM_INJECT", std::nullopt}, {"XK_VRAM_INJECT_ALIAS", std::nullopt}},
                                            dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("simulated memory is this computer's RAM"), std::string::npos) << run.err;
    json doc = parseJsonBounded(loadRunJson(out));
    ASSERT_TRUE(doc.is_object());
    const json& cards = doc["modules"][0]["per_gpu"];
    ASSERT_EQ(cards.size(), std::string(gpus) == "nvidia:2" ? 2u : 1u);
    for (const json& card : cards) {
      EXPECT_EQ(card["status"], "Pass") << card;
      EXPECT_GE(card["metrics"]["vram_coverage_frac"].get<double>(), 0.9) << card;
      EXPECT_FALSE(card["metrics"].contains("vram_undertested_flag")) << card;
      EXPECT_EQ(card["metrics"]["vram_sweep_mismatches_count"], 0);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(static_cast<double>(usage.ru_maxrss) * 1024, 1024.0 * kCommandMiB);
}

// On a card held as ranges: a stuck cell at 20 GiB is found at its word, and the word injector
// past 16 GiB fails the card with the self-test banner.
TEST(VramCommand, FaultsPastTheHostsRamOnARangeCard) {
  const std::string card = nvidiaCard(uint64_t{24} << 30, R"(, "memory": "ranges", "memory_gbps": 1008)");
  const std::string stuck = R"(, "memory": "ranges", "memory_gbps": 1008, )"
                            R"("faults": [{"kind": "stuck_bit", "address": 21474836480, "bit": 5, "value": 1}])";
  VramRun faulty = runVram({nvidiaCard(uint64_t{24} << 30, stuck)});
  EXPECT_EQ(faulty.program.exit_code, 2) << faulty.program.err;
  ASSERT_EQ(faulty.cards.size(), 1u);
  EXPECT_EQ(faulty.cards[0]["status"], "Fail");
  // The claim's word index of the cell: its byte address less the counters' 1 KiB before the claim.
  const uint64_t word = (uint64_t{20} << 30) / 8 - 128;
  EXPECT_NE(text(faulty.cards[0]).find("[word " + std::to_string(word) + " got "), std::string::npos)
      << text(faulty.cards[0]);

  VramRun injected = runVram({card}, {{"XK_VRAM_INJECT", "0x80000000:ff00"}});
  EXPECT_EQ(injected.program.exit_code, 2) << injected.program.err;
  ASSERT_EQ(injected.cards.size(), 1u);
  EXPECT_EQ(text(injected.cards[0]).rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u)
      << text(injected.cards[0]);
  EXPECT_EQ(injected.cards[0]["mismatches"][0]["index"], 0x80000000);
}

}  // namespace
}  // namespace xk::vram_command_test

namespace xk::vram_command_test {
namespace {

// The card of the march, retention and static-read runs: 128 MiB at 2 GB/s (its host link at 0.4),
// so that a whole sweep takes seconds of its clock, run 100 times as fast as the host's. A static
// read repeats its pass for as long as it is asked to: at a quarter of the speed (`slower`), the
// host emulates a quarter of the reads.
std::string slowCard(const std::string& faults = "", bool slower = false) {
  std::string card = R"({"vendor": "nvidia", "vram_bytes": 134217728, "free_bytes": 134217728, )";
  card += slower ? R"("memory_gbps": 0.5, "host_gbps": 0.1)" : R"("memory_gbps": 2, "host_gbps": 0.4)";
  if (!faults.empty()) card += R"(, "faults": [)" + faults + "]";
  return card + "}";
}

TEST(VramCommand, TheMarchOnACleanCard) {
  VramRun run = runVram({slowCard()}, {}, {}, 100);
  EXPECT_EQ(run.program.exit_code, 0) << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  EXPECT_EQ(run.cards[0]["metrics"]["vram_march_elements_count"], 5);
  EXPECT_EQ(run.cards[0]["metrics"]["vram_march_mismatches_count"], 0);
}

// Byte lane 2 flipped in one word: every pattern and every reading march element sees it; the fail
// bits name the lane, the localiser one partition, so one chip.
TEST(VramCommand, AStuckByteLaneIsOneChip) {
  VramRun run = runVram({slowCard()}, {{"XK_VRAM_INJECT", "1048576:ff0000"}}, {"--retention", "5"}, 100);
  EXPECT_EQ(run.program.exit_code, 2) << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  const json& m = run.cards[0]["metrics"];
  const std::string t = text(run.cards[0]);
  EXPECT_EQ(m["vram_march_mismatches_count"], 5);
  EXPECT_EQ(m["vram_fail_stuck_byte_lane_code"], 2);
  EXPECT_NE(t.find("fail-bits: byte lane 2 (DQ 16-23) stuck in "), std::string::npos) << t;
  EXPECT_EQ(m["vram_fault_class_code"], 1);
  EXPECT_NE(t.find("repair: single-chip -- "), std::string::npos) << t;
  EXPECT_EQ(m["vram_retention_mismatches_count"], 1);
  EXPECT_NE(t.find("retention(5s) 1 word(s) changed, first [word 1048576 got "), std::string::npos) << t;
}

TEST(VramCommand, ACellThatForgetsAfterThreeSeconds) {
  const std::string decay = R"({"kind": "decay", "address": 1048576, "bit": 3, "after_s": 3})";
  VramRun retention = runVram({slowCard(decay)}, {}, {"--retention", "5"}, 100);
  EXPECT_EQ(retention.program.exit_code, 2) << retention.program.err;
  ASSERT_EQ(retention.cards.size(), 1u);
  EXPECT_EQ(retention.cards[0]["metrics"]["vram_retention_mismatches_count"], 1);

  VramRun observed = runVram({slowCard(decay, true)}, {}, {"--vram-static", "10"}, 100);
  EXPECT_EQ(observed.program.exit_code, 0) << observed.program.err;
  ASSERT_EQ(observed.cards.size(), 1u);
  const json& m = observed.cards[0]["metrics"];
  EXPECT_NEAR(m["vram_static_first_fail_s_floor"].get<double>(), 3.0, 0.7);
  EXPECT_NE(text(observed.cards[0]).find("static-read (observation, not part of the verdict): "), std::string::npos)
      << text(observed.cards[0]);
}

// Two stuck cells 4 KiB apart: two of the card's eight partitions.
TEST(VramCommand, StuckCellsInTwoPartitions) {
  VramRun run = runVram({slowCard(R"({"kind": "stuck_bit", "address": 1048576, "bit": 3, "value": 1},
                                      {"kind": "stuck_bit", "address": 1052672, "bit": 3, "value": 1})")},
                        {}, {}, 100);
  EXPECT_EQ(run.program.exit_code, 2) << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  const json& m = run.cards[0]["metrics"];
  EXPECT_EQ(m["vram_partitions_n_count"], 8);
  EXPECT_EQ(m["vram_bad_partitions_n_count"], 2);
  EXPECT_EQ(m["vram_fault_class_code"], 2);
  EXPECT_NE(text(run.cards[0]).find("vram-localize: sample of 2 bad cells -> 2 of 8 memory partition(s)"),
            std::string::npos)
      << text(run.cards[0]);
}

// The memory-clock sweep on a card of 128 MiB whose telemetry lists five memory clocks.
std::string clockedCard(const std::string& telemetry, const std::string& faults = "") {
  std::string card = R"({"vendor": "nvidia", "vram_bytes": 134217728, "free_bytes": 134217728, "memory_gbps": 2, )"
                     R"("host_gbps": 0.4, "telemetry": {"memory_clocks": [10501, 405, 9501, 810, 5001])" +
                     telemetry + "}";
  if (!faults.empty()) card += R"(, "faults": [)" + faults + "]";
  return card + "}";
}

TEST(VramCommand, TheMemoryClockSweep) {
  VramRun run = runVram({clockedCard(R"(, "memory_lock_offset_mhz": 1)")}, {}, {"--mclk-sweep"}, 100);
  EXPECT_EQ(run.program.exit_code, 0) << run.program.err;
  ASSERT_EQ(run.cards.size(), 1u);
  const json& m = run.cards[0]["metrics"];
  for (const char* mhz : {"406", "811", "5002", "9502", "10502"}) {
    EXPECT_EQ(m[std::string("vram_memory_clock_errors_count_") + mhz], 0) << mhz << " " << m;
  }
  EXPECT_EQ(m["vram_memory_clock_sweep_available_flag"], 1);
  EXPECT_FALSE(run.clock_lock_marker);

  VramRun refused = runVram({clockedCard(R"(, "memory_lock": "permission_denied")")}, {}, {"--mclk-sweep"}, 100);
  EXPECT_EQ(refused.program.exit_code, 0) << refused.program.err;
  ASSERT_EQ(refused.cards.size(), 1u);
  EXPECT_EQ(refused.cards[0]["metrics"]["vram_memory_clock_sweep_needs_admin_flag"], 1);
  EXPECT_NE(text(refused.cards[0]).find("mclk-sweep needs ADMINISTRATOR/elevated to lock the memory clock -- skipped "),
            std::string::npos)
      << text(refused.cards[0]);
}

// A cell that sticks only while the memory runs locked at 9501 MHz: the stock sweep is clean, the
// locked passes are not.
TEST(VramCommand, AFaultOnlyAtALockedMemoryClock) {
  VramRun run = runVram({clockedCard("", R"({"kind": "stuck_bit", "address": 1048576, "bit": 3, "value": 0,
                                             "locked_mhz": 9501})")},
                        {}, {"--mclk-sweep"}, 100);
  ASSERT_EQ(run.cards.size(), 1u) << run.program.err;
  EXPECT_EQ(run.cards[0]["status"], "Warning");
  const json& m = run.cards[0]["metrics"];
  EXPECT_EQ(m["vram_march_mismatches_count"], 0);
  // The all-ones pass at least reads the bit stuck at 0.
  const int locked = m["vram_memory_clock_errors_count_9501"].get<int>();
  EXPECT_GE(locked, 1);
  EXPECT_EQ(m["vram_memory_clock_errors_count_5001"], 0);
  EXPECT_NE(text(run.cards[0]).find(std::to_string(locked) +
                                    " miscompare(s) appeared ONLY at a LOCKED memory clock, none at stock -- "),
            std::string::npos)
      << text(run.cards[0]);
}

// Thermal-locate on a card with a stuck cell: refused without a die temperature; with one that
// jumps 9 C every ten seconds of the machine's clock, stopped by the fast rise.
TEST(VramCommand, ThermalLocateOnAFailingCard) {
  const std::string stuck = R"({"kind": "stuck_bit", "address": 1048576, "bit": 3, "value": 1})";
  VramRun refused = runVram({clockedCard(R"(, "temperature_c": null)", stuck)}, {}, {"--thermal-locate"}, 100);
  EXPECT_EQ(refused.program.exit_code, 2) << refused.program.err;
  ASSERT_EQ(refused.cards.size(), 1u);
  EXPECT_EQ(refused.cards[0]["metrics"]["vram_thermal_locate_flag"], 0);
  EXPECT_NE(text(refused.cards[0]).find("thermal-locate REFUSED: no temperature telemetry -- unsafe with the heatsink "
                                        "off "),
            std::string::npos)
      << text(refused.cards[0]);

  std::string script;
  for (int s = 0; s < 1000; s += 5) {
    const int c = s % 10 == 0 ? 50 : 59;
    script += (script.empty() ? "" : ", ") + std::string(R"({"at_s": )") + std::to_string(s) +
              R"(, "temperature_c": )" + std::to_string(c) + R"(, "plateau_c": )" + std::to_string(c) + "}";
  }
  VramRun rising = runVram({clockedCard(R"(, "script": [)" + script + "]", stuck)}, {}, {"--thermal-locate"}, 100);
  EXPECT_EQ(rising.program.exit_code, 2) << rising.program.err;
  ASSERT_EQ(rising.cards.size(), 1u);
  const json& m = rising.cards[0]["metrics"];
  EXPECT_EQ(m["vram_thermal_locate_flag"], 1);
  EXPECT_EQ(m["vram_thermal_level_code"], 1);
  EXPECT_EQ(m["vram_thermal_edge_c_peak"], 59);
  EXPECT_NE(text(rising.cards[0]).find("thermal-locate: hammered 1 faulty cell(s) at level 1 (stopped: fast rise "
                                       "(safety)) -- "),
            std::string::npos)
      << text(rising.cards[0]);
  EXPECT_NE(rising.program.out.find("thermal-locate: HEATSINK OFF -- gently hammering 1 faulty cell(s) at level 1."),
            std::string::npos)
      << rising.program.out;
}

}  // namespace
}  // namespace xk::vram_command_test

namespace xk::vram_command_test {
namespace {

std::string amdCard(const std::string& extra = "", uint64_t vram_bytes = 1073741824) {
  return R"({"vendor": "amd", "vram_bytes": )" + std::to_string(vram_bytes) + extra + "}";
}

// The same sweep through the HIP runtime: no march, no localiser; the fault class rests on the
// byte lanes.
TEST(VramCommand, AnAmdCard) {
  // An AMD card answers the clock operations not supported, whatever its description lists.
  VramRun clean = runVram({amdCard(R"(, "telemetry": {"memory_clocks": [405, 810]})", 256 * kCommandMiB)}, {},
                          {"--mclk-sweep"});
  EXPECT_EQ(clean.program.exit_code, 0) << clean.program.err;
  ASSERT_EQ(clean.cards.size(), 1u);
  EXPECT_EQ(clean.cards[0]["status"], "Pass");
  EXPECT_FALSE(clean.cards[0]["metrics"].contains("vram_march_elements_count"));
  EXPECT_EQ(clean.cards[0]["metrics"]["vram_memory_clock_sweep_available_flag"], 0);
  EXPECT_NE(text(clean.cards[0]).find("mclk-sweep: memory-clock control not supported on this GPU/driver "),
            std::string::npos)
      << text(clean.cards[0]);
  EXPECT_EQ(text(clean.cards[0]).find("vram-localize"), std::string::npos);

  VramRun injected = runVram({amdCard("", 256 * kCommandMiB)}, {{"XK_VRAM_INJECT", "1048576:ff0000"}});
  EXPECT_EQ(injected.program.exit_code, 2) << injected.program.err;
  ASSERT_EQ(injected.cards.size(), 1u);
  const std::string t = text(injected.cards[0]);
  EXPECT_EQ(t.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u) << t;
  EXPECT_EQ(injected.cards[0]["metrics"]["vram_fault_class_code"], 1);
  EXPECT_FALSE(injected.cards[0]["metrics"].contains("vram_partitions_n_count"));
  EXPECT_EQ(t.find("vram-localize"), std::string::npos) << t;

  VramRun refused = runVram({amdCard(R"(, "faults": [{"kind": "call_fails", "call": "hipSetDevice", "status": 101, "nth": 0, "sticky": true}])")});
  ASSERT_EQ(refused.cards.size(), 1u) << refused.program.err;
  EXPECT_EQ(refused.cards[0]["status"], "Inconclusive");
  EXPECT_EQ(refused.cards[0]["failure"]["context"].get<std::string>().rfind("cudaSetDevice(cudaOrdinal(gpu)): ", 0), 0u)
      << refused.cards[0];
}

}  // namespace
}  // namespace xk::vram_command_test
