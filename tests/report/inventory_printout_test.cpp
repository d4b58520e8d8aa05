#include "report/inventory_printout.h"

#include <gtest/gtest.h>

#include "hal/inventory/inventory_probe.h"
#include "hal/telemetry/mock_telemetry.h"

namespace xk::inventory_printout_test {
namespace {

using nlohmann::json;

constexpr ReadingState kCollected = ReadingState::collected;

TEST(InventoryPrintout, PcieLinkText) {
  struct Case {
    uint32_t max_gen, max_width, gen, width;
    bool gen_read, width_read;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, 3, 0, true, false, "gen3 (8.0 GT/s now)"},
      {0, 0, 6, 0, true, false, "gen6 (? GT/s now)"},
      {4, 16, 3, 8, true, true, "v4 x16 (max) @ x8 gen3 (8.0 GT/s now)"},
      {0, 16, 1, 16, true, true, "x16 (max) @ x16 gen1 (2.5 GT/s now)"},
      {5, 0, 5, 16, false, true, "v5 (max) @ x16"},
      {4, 16, 4, 16, false, false, "v4 x16 (max)"},
      {0, 0, 4, 16, false, false, ""},
  };
  for (const Case& c : cases) {
    PcieLinkReading r;
    r.max_gen = c.max_gen;
    r.max_width = c.max_width;
    r.current_gen = c.gen;
    r.current_width = c.width;
    r.current_gen_state = c.gen_read ? kCollected : ReadingState::not_supported;
    r.current_width_state = c.width_read ? kCollected : ReadingState::unavailable;
    EXPECT_EQ(formatPcieLink(r, " (max)", " now"), c.expected);
  }
}

TEST(InventoryPrintout, CapabilitiesGroupedByStateInStateOrder) {
  std::vector<Capability> caps = {{"identity", kCollected},
                                  {"ecc", ReadingState::not_supported},
                                  {"power", kCollected},
                                  {"hotspot_temp", ReadingState::estimated},
                                  {"sram_ecc", ReadingState::permission_denied},
                                  {"odd", static_cast<ReadingState>(9)}};
  EXPECT_EQ(formatCapabilities(caps),
            "  capabilities:\n"
            "    collected         : identity power\n"
            "    not_supported     : ecc\n"
            "    permission_denied : sram_ecc\n"
            "    estimated         : hotspot_temp\n");
}

TEST(InventoryPrintout, MockCardBlock) {
  TelemetryDevices devices = createMockTelemetry(1, Vendor::NVIDIA);
  HostInfo host;
  host.vendor = Vendor::NVIDIA;
  host.driver_version = "mock";
  host.nvml_version = "mock";
  host.mock_host = true;
  Inventory inventory = probeInventory(devices, host);
  EXPECT_EQ(formatInventory(inventory, json::object()),
            "\n== discover\n"
            "   what accelerators are present and which fields we can read\n"
            "NVML mock | driver mock\n"
            "1 accelerator(s)\n\n"
            "GPU 0 - Mock Accelerator\n"
            "  arch        Ampere (sm_86)\n"
            "  memory      8192 MiB\n"
            "  uuid        GPU-MOCK-0000-0000-0000-1000\n"
            "  pci         00000000:00:00.0  (device id 0x250220de)\n"
            "  temp        45 C\n"
            "  power       60.0 W draw / 170.0 W limit\n"
            "  clocks      gfx 1320 MHz  sm 1320 MHz  mem 7500 MHz\n"
            "  util        gpu 0%  mem 0%\n"
            "  capabilities:\n"
            "    collected         : identity unit_id memory vram_type temperature power clocks utilization "
            "throttle ecc row_remap recent_xids temp_thresholds sensor_library hotspot_temp memory_temp\n"
            "    not_supported     : max_clocks declared_memory modes ecc_mode retired_pages xid_log pcie_link "
            "nvlink fan_speed\n"
            "    permission_denied : sram_ecc\n"
            // A document without the card's records: no reader stands behind them.
            "  rma signs   not read by this version for this card's vendor\n"
            "\n");
}

GpuInfo describedCard() {
  GpuInfo card;
  card.ctx.index = 3;
  card.ctx.props.vendor = Vendor::NVIDIA;
  card.ctx.props.arch = "Hopper";
  card.ctx.props.compute_capability = "12.0";
  card.ctx.props.die = "GH100";
  card.ctx.props.sm_count = 132;
  card.ctx.props.cuda_cores = 16896;
  card.ctx.props.tensor_cores = 528;
  card.ctx.props.mem_bus_bits = 5120;
  card.ctx.props.l2_cache_bytes = 50ull << 20;
  card.ctx.props.max_mem_mhz = 2619;
  card.ctx.props.pci_subsystem_id = 0x16c110de;
  card.ctx.props.vbios_version = "96.00.74.00.01";
  card.ctx.identity_error = "nvmlDeviceGetName: timeout";
  NvLinkReading nv;
  nv.version = 4;
  nv.link_count = 18;
  nv.active_links = 18;
  nv.recovery_total = 7;
  nv.recovery_state = kCollected;
  nv.recovery_links = 12;
  card.health.nvlink = nv;
  return card;
}

TEST(InventoryPrintout, DescribedCardLines) {
  Inventory inventory;
  inventory.host.driver_version = "580.65";
  inventory.gpus.push_back(describedCard());
  std::string text = formatInventory(inventory, json::object());
  EXPECT_NE(text.find("NVML ? | driver 580.65\n"), std::string::npos);
  EXPECT_NE(text.find("GPU 3 - (unidentified)\n  not read    nvmlDeviceGetName: timeout\n"), std::string::npos);
  EXPECT_NE(text.find("  arch        Hopper (sm_120)\n  die         GH100\n  sm count    132\n"), std::string::npos);
  EXPECT_NE(text.find("  units       16896 shader / 528 tensor / 0 RT / 0 TMU\n"), std::string::npos);
  EXPECT_NE(text.find("  memory      size not reported by the driver, 5120-bit\n  l2 cache    50.0 MB\n"),
            std::string::npos);
  EXPECT_NE(text.find("  boost clk   0 MHz core / 2619 MHz mem (max)\n"), std::string::npos);
  EXPECT_NE(text.find("  nvlink      v4, 18 link(s), 18 active  (7 lifetime retrain(s) over 12 of 18 links -- a "
                      "lower bound)\n"),
            std::string::npos);
  EXPECT_NE(text.find("  board       (unknown vendor)  (subsystem 0x16c110de)\n"), std::string::npos);
  EXPECT_EQ(text.find("  pci "), std::string::npos);
  EXPECT_EQ(text.find("  note "), std::string::npos);

  inventory.host.driver_version.clear();
  inventory.gpus[0].health.nvlink->recovery_links = 18;
  inventory.gpus[0].ctx.props.cuda_cores = 0;
  inventory.gpus[0].ctx.props.integrated = false;
  inventory.gpus[0].ctx.props.pageable_host_page_tables = true;
  PcieLinkReading pcie;
  pcie.max_gen = 5;
  inventory.gpus[0].health.pcie = pcie;
  text = formatInventory(inventory, json::object());
  EXPECT_EQ(text.find("NVML"), std::string::npos);
  EXPECT_EQ(text.find("  units"), std::string::npos);
  EXPECT_NE(text.find("over all 18 links)\n"), std::string::npos);
  EXPECT_NE(text.find("  host link   NVLink-C2C (not PCIe)\n"), std::string::npos);
  EXPECT_EQ(text.find("  pcie"), std::string::npos);
}

TEST(InventoryPrintout, AmdCardsCarryTheNote) {
  TelemetryDevices devices = createMockTelemetry(2, Vendor::AMD);
  HostInfo host;
  host.vendor = Vendor::AMD;
  host.mock_host = true;
  std::string text = formatInventory(probeInventory(devices, host), json::object());
  // What this build reads on Linux, wrapped under the value column.
  size_t first = text.find(
      "  note        AMD on Linux: live power, temperature, hotspot, clocks, fan, voltage and load, and the\n"
      "              ECC and RMA health counters, are read through the AMD management library (AMD SMI) and\n"
      "              the amdgpu driver's sysfs files; a card only the HIP runtime sees reads\n"
      "              \"not_supported\" for its live values. Compute-correctness checks run here.\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos);
  EXPECT_NE(text.find("  note ", first + 1), std::string::npos);
  EXPECT_NE(text.find("2 accelerator(s)"), std::string::npos);
}

TEST(InventoryPrintout, SuperchipModuleLine) {
  ModulePowerReading reading;
  EXPECT_EQ(superchipModuleLine(reading), "");
  reading.state = kCollected;
  reading.average_w = {612.25f, kCollected};
  reading.current_limit_w = {1000, kCollected};
  EXPECT_EQ(superchipModuleLine(reading),
            "  module      612.2 W draw / 1000.0 W limit  (one module: this GPU, any other GPU of its superchip and "
            "the CPU)\n");
  reading.current_limit_w.state = ReadingState::unavailable;
  EXPECT_EQ(superchipModuleLine(reading).find(" W limit"), std::string::npos);
}

TEST(InventoryPrintout, AuthenticityLines) {
  json doc = {{"assessment",
               {{"authenticity",
                 json::array({{{"gpu_index", 0}, {"verified_against_reference", true}, {"conformance", "matches"}},
                              {{"gpu_index", 1}, {"verified_against_reference", false}, {"conformance", "matches"}},
                              {{"gpu_index", 2},
                               {"verified_against_reference", true},
                               {"conformance", "contradicts"},
                               {"verdict_capped", true}},
                              {{"gpu_index", 3}, {"verified_against_reference", true}, {"conformance", "contradicts"}},
                              {{"verified_against_reference", true}, {"status", "suspect"}},
                              {{"gpu_index", 5}, {"verified_against_reference", true}, {"conformance", "nothing_compared"}},
                              {{"gpu_index", 6}, {"verified_against_reference", true}, {"conformance", "bogus"}},
                              "not an object"})}}}};
  EXPECT_EQ(formatAuthenticityLines(doc),
            "GPU 0 SKU conformance: matches\n"
            "GPU 2 SKU conformance: differs\n"
            "GPU 3 SKU conformance: contradicts\n"
            "GPU -1 SKU conformance: differs\n"
            "GPU 5 SKU conformance: not checked: nothing to compare\n");
  EXPECT_EQ(formatAuthenticityLines(json::array()), "");
  EXPECT_EQ(formatAuthenticityLines(json::object()), "");
  EXPECT_EQ(readConformance({{"verified_against_reference", true}, {"status", "mismatch"}}), Conformance::contradicts);
  EXPECT_EQ(readConformance({{"verified_against_reference", "yes"}, {"conformance", "matches"}}),
            Conformance::not_checked);
}

TEST(InventoryPrintout, FindByIndex) {
  json cards = json::array({"x", {{"gpu_index", "1"}}, {{"gpu_index", 1u}, {"n", "unsigned"}},
                            {{"gpu_index", -2}, {"n", "negative"}}});
  EXPECT_EQ(findByIndex(cards, "gpu_index", 1)["n"], "unsigned");
  EXPECT_EQ(findByIndex(cards, "gpu_index", -2)["n"], "negative");
  EXPECT_EQ(findByIndex(cards, "gpu_index", 7), json::object());
  EXPECT_EQ(findByIndex(json::object({{"gpu_index", 1}}), "gpu_index", 1), json::object());
  EXPECT_TRUE(isJsonTrue({{"a", true}}, "a"));
  EXPECT_FALSE(isJsonTrue({{"a", 1}}, "a"));
  EXPECT_FALSE(isJsonTrue(json::array(), "a"));
}

}  // namespace
}  // namespace xk::inventory_printout_test
