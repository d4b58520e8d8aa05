#include "gui/model/spec_sheet.h"

#include "hal/inventory/accel_discovery.h"
#include "hal/telemetry/host_info.h"
#include "hal/inventory/inventory.h"
#include "hal/reference_data.h"
#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace xk::gui::spec_sheet_test {
namespace {

std::string valueOf(const std::vector<SpecRow>& rows, const std::string& label) {
  for (const SpecRow& row : rows) {
    if (row.label == label) return row.value;
  }
  return "(none)";
}

TEST(SpecSheet, TheSimulatedCardsDataSheetLine) {
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  const std::string binary = XK_TEST_BINARY;  // its resources hold the reference rows
  setenv("XK_RESOURCE_DIR", (binary.substr(0, binary.find_last_of('/')) + "/resources").c_str(), 1);
  Result<NvidiaDiscovery> discovery = enumerateCuda();
  ASSERT_TRUE(discovery.ok()) << discovery.error().context;
  const Inventory& inventory = discovery->inventory;
  ASSERT_EQ(inventory.gpus.size(), 1u);
  const GpuInfo& card = inventory.gpus[0];
  const CardSpec spec = buildCardSpec(card, sharedReferenceData(), {});
  const auto conformance = cardConformanceMap(inventory, ToolIdentity{"0.9", "abc", "2026-01-01T00:00Z"});
  ASSERT_TRUE(conformance.count(0));
  const std::string line = specSheetLine(card.ctx.props.model, specSheetRows(card, inventory.host, spec, conformance.at(0)));
  const std::string head =
      "Card under test: NVIDIA GeForce RTX 4090 | Driver simulated  (NVML simulated) | Arch ";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_NE(line.find(" | VRAM 24 GiB GDDR6X | L2 cache 72.0 MB | Mem bus 384-bit | "), std::string::npos) << line;
  EXPECT_NE(line.find(" MHz | PCIe "), std::string::npos) << line;
  EXPECT_NE(line.find(" | PCI "), std::string::npos) << line;
  const std::string tail =
      " | Board NVIDIA (0x16f310de) | VBIOS SIM-NV | SKU conformance matches | UUID "
      "GPU-5a000000-0000-0000-0000-000000000000 | Serial SIM0";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

TEST(SpecSheet, RowsOfUnknownValuesAreLeftOut) {
  GpuInfo card;
  DeviceProps& p = card.ctx.props;
  p.vendor = Vendor::AMD;
  p.compute_capability = "11.0";
  p.board_subvendor = "Sapphire";
  p.uuid = std::string(26, 'u');
  HostInfo host;
  host.driver_version = "6.8";
  CardSpec spec;
  spec.memory_bytes = static_cast<uint64_t>(23.6 * (1ull << 30));
  spec.vram_type = static_cast<VramType>(9);
  spec.l2_bytes = 6291456;
  const auto rows = specSheetRows(card, host, spec, CardConformance{Conformance::contradicts, true});
  EXPECT_EQ(valueOf(rows, "Driver"), "6.8");
  EXPECT_EQ(valueOf(rows, "Arch"), "cc 11.0");
  EXPECT_EQ(valueOf(rows, "VRAM"), "24 GiB unknown");
  EXPECT_EQ(valueOf(rows, "L2 cache"), "6.0 MB");
  EXPECT_EQ(valueOf(rows, "Board"), "Sapphire (0x00000000)");
  EXPECT_EQ(valueOf(rows, "SKU conformance"), "differs");  // a capped contradiction
  EXPECT_EQ(valueOf(rows, "UUID"), std::string(26, 'u'));
  EXPECT_EQ(valueOf(rows, "SM count"), "(none)");
  EXPECT_EQ(valueOf(rows, "Mem bus"), "(none)");
  EXPECT_EQ(valueOf(rows, "Serial"), "(none)");

  host.driver_version.clear();
  p.arch = "gfx1100";
  p.board_subvendor.clear();
  spec.memory_bytes = (1ull << 30) * 4 / 10;
  const auto fewer = specSheetRows(card, host, spec, std::nullopt);
  EXPECT_EQ(valueOf(fewer, "Driver"), "(none)");
  EXPECT_EQ(valueOf(fewer, "Arch"), "gfx1100 cc 11.0");
  EXPECT_EQ(valueOf(fewer, "VRAM"), "(none)");
  EXPECT_EQ(valueOf(fewer, "Board"), "(none)");
  EXPECT_EQ(valueOf(fewer, "SKU conformance"), "(none)");
}

// An AMD card's units are compute units: its rows name them so, an NVIDIA card's name SMs.
TEST(SpecSheet, UnitRowsNameTheVendorsUnits) {
  struct Case {
    Vendor vendor;
    const char* count;
    const char* clock;
  } cases[] = {{Vendor::AMD, "CU count", "Max CU clock"}, {Vendor::NVIDIA, "SM count", "Max SM clock"}};
  for (const Case& c : cases) {
    GpuInfo card;
    card.ctx.props.vendor = c.vendor;
    card.ctx.props.sm_count = 48;
    card.ctx.props.max_sm_mhz = 2500;
    const auto rows = specSheetRows(card, HostInfo{}, CardSpec{}, std::nullopt);
    EXPECT_EQ(valueOf(rows, c.count), "48");
    EXPECT_EQ(valueOf(rows, c.clock), "2500 MHz");
    EXPECT_EQ(valueOf(rows, c.vendor == Vendor::AMD ? "SM count" : "CU count"), "(none)");
  }
}

TEST(SpecSheet, TheHostLinkIsNvlinkC2cOnlyForNvidiaCards) {
  GpuInfo card;
  card.ctx.props.vendor = Vendor::NVIDIA;
  card.ctx.props.integrated = false;
  card.ctx.props.pageable_host_page_tables = true;
  PcieLinkReading link;
  link.current_gen = 4;
  link.current_width = 16;
  link.current_gen_state = link.current_width_state = link.state = ReadingState::collected;
  card.health.pcie = link;
  const HostInfo host;
  EXPECT_EQ(valueOf(specSheetRows(card, host, CardSpec{}, std::nullopt), "Host link"), "NVLink-C2C");
  card.ctx.props.vendor = Vendor::AMD;
  const auto rows = specSheetRows(card, host, CardSpec{}, std::nullopt);
  EXPECT_EQ(valueOf(rows, "Host link"), "(none)");
  EXPECT_NE(valueOf(rows, "PCIe"), "(none)");
}

}  // namespace
}  // namespace xk::gui::spec_sheet_test
