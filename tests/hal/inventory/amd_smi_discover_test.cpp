// discover (and collect) through the real AMD session: without the management library, against the scripted
// stand-in found by its soname through the library search path, and in-process over a fixture
// sysfs tree that supplies the bad-page list and the PCIe link.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/cli_options.h"
#include "cli/discover_command.h"
#include "tests/support/amd_sysfs_tree.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_amd_smi.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_library.h"
#include "tests/support/temp_dir.h"

namespace xk::amd_smi_discover_test {
namespace {

using test::ProgramRun;

constexpr const char* kTwoCards = R"({"sockets": [[0], [1]], "cards": {
  "0": {"board": {"product_name": "AMD Radeon RX 7900 XTX", "product_serial": "PX7900A1"},
        "asic": {"market_name": "Navi 31", "device_id": 29772, "compute_units": 96, "gfx_version": 110000},
        "uuid": "1eff744c-0000-1000-80ff-ffffffffffff", "bdf": 768, "driver": {"version": "6.8.5"},
        "vram": {"type": 22, "size_mb": 24576}, "temps": {"0": 52, "1": 68, "2": 74},
        "power": {"current": 500, "average": 210, "limit": 355000000}, "power_cap": {"default": 355, "max": 402},
        "clocks": {"0": 2482, "4": 1249}, "activity": {"gfx": 99, "umc": 45, "mm": 0},
        "fans": [1650, 1620], "ecc_count": {"correctable": 0, "uncorrectable": 0}, "ecc_enabled": 0},
  "1": {"asic": {"market_name": "AMD Instinct MI210", "device_id": 29903, "compute_units": 104, "gfx_version": 90010},
        "bdf": 1792, "vram": {"type": 3, "size_mb": 65520}, "temps": {"0": 0, "1": 61},
        "power": {"current": 0, "average": 0, "socket": 88}, "ecc_count": {"correctable": 4, "uncorrectable": 1},
        "ecc_enabled": 7}}})";

class AmdSmiDiscover : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args, std::optional<std::string> library_dir) {
    return test::runWithScriptedLibrary(m_dir, "XK_FAKE_AMDSMI_SCRIPT", kTwoCards, args, library_dir);
  }
  test::TempDir m_dir;
};

TEST_F(AmdSmiDiscover, WithoutTheLibraryNoAmdCardIsUsable) {
  ProgramRun r = run({"--amd", "discover"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("error: no supported accelerator found.\n  AMD: no usable AMD GPU"), std::string::npos) << r.err;
}

TEST_F(AmdSmiDiscover, CollectWithoutTheLibraryNamesWhy) {
  ProgramRun r = run({"--amd", "--yes", "collect"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find(std::string("\n  AMD (ROCm/amdsmi): ") + kAmdSmiNotFound + "\n"), std::string::npos) << r.err;
}

TEST_F(AmdSmiDiscover, ListsTheScriptedCardsWithTheirReadings) {
  const std::string library_dir = std::filesystem::path(XK_FAKE_AMDSMI).parent_path().string();
  ProgramRun r = run({"--amd", "discover"}, library_dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* line : {"driver 6.8.5\n", "2 accelerator(s)\n", "GPU 0 - AMD Radeon RX 7900 XTX\n",
                           "GPU 1 - AMD Instinct MI210\n", "  arch        gfx1100\n", "  arch        gfx90a\n",
                           "  memory      24576 MiB\n", "  uuid        1eff744c-0000-1000-80ff-ffffffffffff\n",
                           "  pci         00000000:03:00.0  (device id 0x744c1002)\n",
                           "  pci         00000000:07:00.0  (device id 0x74cf1002)\n", "  temp        52 C\n",
                           "  power       210.0 W draw / 355.0 W limit\n", "  power       88.0 W draw\n",
                           "  clocks      gfx 2482 MHz  mem 1249 MHz\n", "  util        gpu 99%  mem 45%\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

TEST(AmdSmiDiscoverInProcess, TheSysfsTreeSuppliesTheBadPagesAndTheLink) {
  ::unsetenv("XK_SIM_GPUS");
  ::setenv("XK_VENDOR", "amd", 1);
  test::TempDir data;
  ::setenv("XK_DATA_DIR", data.path().c_str(), 1);
  test::AmdSysfsTree tree;
  test::AmdSysfsTree::Link root_port{"0x8086", "0x060400", "16.0 GT/s PCIe", "16", "16.0 GT/s PCIe", "16"};
  tree.addDevice({"0000:00:01.0"}, root_port);
  const auto card = tree.addDevice({"0000:00:01.0", "0000:03:00.0"}, test::AmdSysfsTree::Link{});
  tree.write(card / "ras", "gpu_vram_bad_pages", "0x00000001 : 0x00001000 : R\n");
  test::FakeAmdSmi fake;
  fake.script(R"({"sockets": [[0]], "cards": {"0": {"asic": {"market_name": "AMD Radeon PRO W7900",
      "device_id": 29768, "gfx_version": 110000}, "bdf": 768, "vram": {"type": 22, "size_mb": 49152},
      "ecc_enabled": 1}}})");

  CliOptions options;
  testing::internal::CaptureStdout();
  const int code = runDiscover(options, false, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("GPU 0 - AMD Radeon PRO W7900\n"), std::string::npos) << out;
  const size_t collected = out.find("    collected         :");
  ASSERT_NE(collected, std::string::npos) << out;
  const std::string line = out.substr(collected, out.find('\n', collected) - collected);
  EXPECT_NE(line.find(" retired_pages"), std::string::npos) << line;
  EXPECT_NE(line.find(" pcie_link"), std::string::npos) << line;
}

}  // namespace
}  // namespace xk::amd_smi_discover_test
