// discover on the machine's own cards: here, with no GPU, the no-card path, and simulated machines
// (XK_SIM_GPUS) going through the same enumeration, binding and runtime self-test.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::discover_machine_test {
namespace {

using test::ProgramRun;

constexpr const char* kKernelRan =
    "CUDA runtime: a kernel ran on native SASS (this build runs on this driver; not a check of the card)\n";

// Runs the real program with its data directory inside a temp folder. GoogleTest builds a new
// fixture for each test, so the machine files and records of one test are not shared with the
// next.
class DiscoverMachine : public ::testing::Test {
 protected:
  // An environment entry of std::nullopt names the variable without a value, so a sim of
  // std::nullopt asks for no simulated machine. Otherwise sim is either the short form, such as
  // "nvidia:2", or the path of a JSON description.
  ProgramRun run(const std::vector<std::string>& args, std::optional<std::string> sim,
                 std::optional<std::string> vendor = std::nullopt) {
    return test::runProgram(args, {{"XK_DATA_DIR", m_dir.path()},
                                   {"XK_SIM_GPUS", sim},
                                   {"XK_VENDOR", vendor},
                                   {"HSA_OVERRIDE_GFX_VERSION", std::nullopt}});
  }
  test::TempDir m_dir;
};

// Here --nvidia narrows the search, so an AMD line in the error would mean the filter was ignored.
// The summary still goes to standard output although the exit code is 3.
TEST_F(DiscoverMachine, NoCardEndsThroughTheNoAcceleratorPath) {
  ProgramRun r = run({"--nvidia", "discover"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.rfind("error: no supported accelerator found.\n  NVIDIA (NVML): ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("AMD:"), std::string::npos);
  EXPECT_NE(r.out.find("Summary: no accelerators enumerated (inventory only -- nothing was tested)\n"), std::string::npos);
}

TEST_F(DiscoverMachine, SimulatedCardsAreListedBoundAndSaySo) {
  ProgramRun r = run({"discover"}, "nvidia:2");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2 accelerator(s)\n"), std::string::npos);
  EXPECT_NE(r.out.find("GPU 1 - NVIDIA GeForce RTX 4090\n"), std::string::npos);
  // A card of the short form is a current model: compared with its reference row.
  EXPECT_NE(r.out.find("GPU 1 SKU conformance: matches\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  pcie        v4 x16 (max) @ x16 gen4 (16.0 GT/s now)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  arch        Ada (sm_89)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  pci         00000000:02:00.0"), std::string::npos);
  EXPECT_NE(r.out.find(kKernelRan), std::string::npos);
  EXPECT_NE(r.out.find("Simulated machine (XK_SIM_GPUS)"), std::string::npos);
  EXPECT_NE(r.out.find("Summary: 2 GPU(s) enumerated (inventory only -- nothing was tested)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Two vendors present"), std::string::npos);
}

TEST_F(DiscoverMachine, ACardThatMiscomputesShowsInTheRuntimeLine) {
  // The self-test adds 2 and 2. XOR with 1 flips the lowest bit of the result, so 4 (binary 100)
  // becomes 5 (binary 101), which is the sum the runtime line reports.
  std::string machine = m_dir.write("machine.json", R"({"cards": [{"vendor": "nvidia", "faults": [
      {"kind": "wrong_word", "kernel": "addKernel", "word": 0, "xor": 1}]}]})");
  ProgramRun r = run({"discover"}, machine);
  // A failed self-test shows in the text only: discover is an inventory, so it still exits 0.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("CUDA runtime: no kernel ran - self-test miscompute: 2+2=5\n"), std::string::npos) << r.out;
}

TEST_F(DiscoverMachine, TwoVendorsAddTheNoteAndTheVendorFilterNarrowsTheList) {
  // Cards are numbered across vendors, here in the order of the description: the NVIDIA card is
  // GPU 0 and the AMD card GPU 1.
  ProgramRun both = run({"discover"}, "nvidia:1,amd:1");
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_NE(both.out.find("GPU 1 - AMD Radeon RX 7900 XTX\n"), std::string::npos);
  EXPECT_NE(both.out.find("\nTwo vendors present -- collect/burnin test ONE card"), std::string::npos);

  // The filtered list is numbered afresh, so the same AMD card is now GPU 0. With no NVIDIA card
  // listed, the CUDA line has to be absent too.
  ProgramRun amd = run({"discover"}, "nvidia:1,amd:1", "AMD");
  ASSERT_EQ(amd.exit_code, 0) << amd.err;
  EXPECT_NE(amd.out.find("1 accelerator(s)\n"), std::string::npos);
  EXPECT_NE(amd.out.find("GPU 0 - AMD Radeon RX 7900 XTX\n"), std::string::npos);
  EXPECT_EQ(amd.out.find("CUDA runtime:"), std::string::npos);

  // The vendor name is accepted in mixed case and shortened, as Nv shows.
  ProgramRun nv = run({"discover"}, "nvidia:1,amd:1", "Nv");
  EXPECT_NE(nv.out.find("1 accelerator(s)\n"), std::string::npos);
  EXPECT_NE(nv.out.find("GPU 0 - NVIDIA GeForce RTX 4090\n"), std::string::npos);
}

// The RMA signs block says what the card's own records hold: the firmware's remap-failure flag as a
// sign found, and on a healthy card where the tool looked.
TEST_F(DiscoverMachine, RmaSignsNameTheFirmwaresFlagOrWhereTheToolLooked) {
  const std::string machine = m_dir.write("remap.json", R"({"cards": [
      {"vendor": "nvidia", "vram_bytes": 67108864, "telemetry": {"remap_failure": true}}]})");
  ProgramRun flagged = run({"discover"}, machine);
  ASSERT_EQ(flagged.exit_code, 0) << flagged.err;
  EXPECT_NE(flagged.out.find("\n  rma signs   found:\n    - [vendor flag] "), std::string::npos) << flagged.out;
  ProgramRun healthy = run({"discover"}, "nvidia:1");
  ASSERT_EQ(healthy.exit_code, 0) << healthy.err;
  // A GeForce card keeps no SRAM ECC counters: every record there is was read.
  EXPECT_NE(healthy.out.find("\n  rma signs   none found (read: ecc, row_remap, driver log)\n"), std::string::npos)
      << healthy.out;
  // The healthy line reads "none found", so this shorter text with its colon matches only a block
  // that lists signs.
  EXPECT_EQ(healthy.out.find("rma signs   found:"), std::string::npos);
}

// The cases cover different refusals: numbers outside a range, a wrong type, a misspelt key, two
// fields that contradict each other and JSON cut short. 4294967304 is 2^32 + 8, so a reader that
// narrowed it to 32 bits before the range check would see an acceptable 8. The cut text has 50
// characters, so its error is at column 51, one past the end.
TEST_F(DiscoverMachine, ABadMachineDescriptionIsOneLineAndExitThreeBeforeAnyCardIsSought) {
  struct Case {
    std::string sim;
    // The expected message without the error prefix and the final newline, which the loop adds.
    std::string line;
  } cases[] = {
      {"nvidia:0", "XK_SIM_GPUS: the count in \"nvidia:0\" is not a number from 1 to 64"},
      {m_dir.write("slow.json", R"({"cards": [{"vendor": "nvidia", "clock_mhz": -100}]})"),
       "XK_SIM_GPUS: card 0: clock_mhz must be a whole number from 1 to 100000"},
      {m_dir.write("l2.json", R"({"cards": [{"vendor": "nvidia", "l2_bytes": -1}]})"),
       "XK_SIM_GPUS: card 0: l2_bytes must be a whole number from 0 to 1073741824"},
      {m_dir.write("sms.json", R"({"cards": [{"vendor": "nvidia", "sm_count": 4294967304}]})"),
       "XK_SIM_GPUS: card 0: sm_count must be a whole number from 1 to 1024"},
      {m_dir.write("ecc.json", R"({"cards": [{"vendor": "amd", "ecc": "on"}]})"),
       "XK_SIM_GPUS: card 0: ecc must be true or false"},
      {m_dir.write("typo.json", R"({"cards": [{"vendor": "nvidia", "sm_counv": 4}]})"),
       "XK_SIM_GPUS: card 0: unknown key \"sm_counv\" (the nearest known key is \"sm_count\")"},
      {m_dir.write("free.json", R"({"cards": [{"vendor": "nvidia", "vram_bytes": 67108864, "free_bytes": 67108865}]})"),
       "XK_SIM_GPUS: card 0: free_bytes must be at most the card's vram_bytes (67108864)"},
      {m_dir.write("cut.json", "{\"cards\": [{\"vendor\": \"nvidia\", \"vram_bytes\": 6710"),
       "XK_SIM_GPUS: the machine description is not valid JSON: line 1, column 51: syntax error while parsing "
       "object - unexpected end of input; expected '}'"},
  };
  // Both commands have to stop at the same message, the listing one and the one that would test
  // cards and write files. The output folder of collect is the test's own, so the search after the
  // loop would find a diagnostic document there.
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"discover"}, std::vector<std::string>{"--yes", "collect", "--out-dir", m_dir.path()}}) {
      ProgramRun r = run(args, c.sim);
      EXPECT_EQ(r.exit_code, 3) << c.sim << " " << args[0];
      // Comparing both streams whole, not searching in them, proves that no second line, banner or
      // card list was printed.
      EXPECT_EQ(r.err, "error: " + c.line + "\n") << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    }
  }
  // No diagnostic document was written for it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path()))
    EXPECT_EQ(entry.path().string().find(".diag"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace xk::discover_machine_test
