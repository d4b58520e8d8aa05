#include "hal/telemetry/mock_telemetry.h"

#include <gtest/gtest.h>

namespace xk::mock_telemetry_test {
namespace {

constexpr ReadingState kOk = ReadingState::collected;
constexpr ReadingState kNs = ReadingState::not_supported;

TEST(MockTelemetry, SecondNvidiaLikeCard) {
  MockTelemetry t(mockCard(Vendor::NVIDIA, 1));
  EXPECT_EQ(t.temperature(), (Reading{46.0f, kOk}));
  EXPECT_EQ(t.hotspotTemperature(), (Reading{56.0f, kOk}));
  EXPECT_EQ(t.memoryTemperature(), (Reading{51.0f, kOk}));
  const Result<DeviceProps> id = t.identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->uuid, "GPU-MOCK-0000-0000-0000-1001");
  EXPECT_EQ(id->pci_bus_id, "00000000:01:00.0");
  EXPECT_EQ(id->pci_device_id, 0x250220DEu);
  EXPECT_EQ(id->compute_capability, "8.6");
  EXPECT_EQ(t.coreVoltage(), (UintReading{800, kOk}));

  const PowerReading p = t.power();
  EXPECT_EQ(p.power_w, 60.0f);
  EXPECT_EQ(p.enforced_limit_w, 170.0f);
  EXPECT_EQ(p.default_limit_w, 180.0f);
  EXPECT_EQ(p.max_limit_w, 200.0f);
  EXPECT_EQ(p.limit_ratio_state, kNs);
  EXPECT_EQ(p.state, kOk);

  const TemperatureThresholds th = t.temperatureThresholds();
  EXPECT_EQ(th.slowdown_c, 90u);
  EXPECT_EQ(th.shutdown_c, 95u);
  EXPECT_EQ(th.gpu_max_c, 88u);
  EXPECT_EQ(th.memory_max_state, kNs);
  EXPECT_EQ(th.acoustic_current_c, 83u);
  EXPECT_EQ(th.acoustic_state, kOk);
}

TEST(MockTelemetry, AnswersByMode) {
  struct Case {
    Vendor mode;
    const char* model;
    const char* uuid;
    const char* bus_id;
    const char* arch;
    uint64_t memory_bytes;  // 0: memory answers an error
    ReadingState hotspot, memory_temp, voltage, row_remap, sram, retired, xids, acoustic, thresholds;
    bool retirement_counts;
    float power_w;
    bool throttle_known;
  };
  const Case cases[] = {
      {Vendor::NVIDIA, "Mock Accelerator", "GPU-MOCK-0000-0000-0000-1000", "00000000:00:00.0", "Ampere", 8ull << 30,
       kOk, kOk, kOk, kOk, ReadingState::permission_denied, kNs, kOk, kOk, kOk, true, 60.0f, true},
      {Vendor::AMD, "AMD Instinct (mock)", "GPU-AMDMOCK-0000-0000-1000", "00000000:00:00.0", "CDNA", 64ull << 30,
       kNs, kNs, kNs, kNs, kNs, kOk, kNs, kNs, kOk, false, 60.0f, true},
      {Vendor::APPLE, "Apple M2 (mock)", "AGX-MOCK-1000", "", "AGX G14", 0,
       kOk, kNs, kNs, kNs, kNs, kNs, kNs, kNs, kNs, true, 7.4f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vendorName(c.mode));
    MockTelemetry t(mockCard(c.mode, 0));
    const Result<DeviceProps> id = t.identity();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->vendor, c.mode);
    EXPECT_EQ(id->model, c.model);
    EXPECT_EQ(id->uuid, c.uuid);
    EXPECT_EQ(id->pci_bus_id, c.bus_id);
    EXPECT_EQ(id->arch, c.arch);

    const Result<MemoryInfo> mem = t.memory();
    EXPECT_EQ(mem.ok(), c.memory_bytes != 0);
    if (mem.ok()) {
      EXPECT_EQ(mem->total_bytes, c.memory_bytes);
      EXPECT_FALSE(mem->free_bytes.has_value());
    }

    EXPECT_EQ(t.temperature(), (Reading{45.0f, kOk}));
    EXPECT_EQ(t.hotspotTemperature().state, c.hotspot);
    EXPECT_EQ(t.memoryTemperature().state, c.memory_temp);
    EXPECT_EQ(t.coreVoltage().state, c.voltage);
    EXPECT_EQ(t.rowRemap().state, c.row_remap);
    EXPECT_EQ(t.sramEcc().state, c.sram);
    EXPECT_EQ(t.retiredPages().state, c.retired);
    EXPECT_EQ(t.retiredPages().retirement_counts, c.retirement_counts);
    EXPECT_EQ(t.xidEvents().state, c.xids);
    EXPECT_EQ(t.temperatureThresholds().acoustic_state, c.acoustic);
    EXPECT_EQ(t.temperatureThresholds().state, c.thresholds);
    EXPECT_EQ(t.power().power_w, c.power_w);
    EXPECT_EQ(t.throttleReasons().known, c.throttle_known);

    // Operations the mock leaves to the interface.
    EXPECT_EQ(t.modulePower(), ModulePowerReading{});
    EXPECT_EQ(t.nvlink(), NvLinkReading{});
    EXPECT_EQ(t.fanSpeed(), FanReading{});
    EXPECT_EQ(t.declaredMemory(), DeclaredMemory{});
    EXPECT_EQ(t.auxLibraryState(), kOk);
    EXPECT_EQ(t.lockMemoryClocks(5000), kNs);
  }
}

TEST(MockTelemetry, AppleMemoryIsUnified) {
  MockTelemetry t(mockCard(Vendor::APPLE, 0));
  const Result<MemoryInfo> mem = t.memory();
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().kind, FailureKind::unsupported);
  EXPECT_EQ(mem.error().context, "unified memory: the GPU has no memory of its own");
  EXPECT_EQ(t.identity()->integrated, std::optional<bool>(true));
  const ClockReading clk = t.clocks();
  EXPECT_EQ(clk.graphics_mhz, 1398u);
  EXPECT_EQ(clk.state, kOk);
  EXPECT_EQ(clk.sm_state, kNs);
}

TEST(MockTelemetry, RepeatedCallsAgree) {
  for (Vendor mode : {Vendor::NVIDIA, Vendor::AMD, Vendor::APPLE}) {
    MockTelemetry t(mockCard(mode, 3));
    EXPECT_EQ(t.identity()->uuid, t.identity()->uuid);
    EXPECT_EQ(t.memory().ok(), t.memory().ok());
    EXPECT_EQ(t.power(), t.power());
    EXPECT_EQ(t.clocks(), t.clocks());
    EXPECT_EQ(t.eccCounters(), t.eccCounters());
    EXPECT_EQ(t.retiredPages(), t.retiredPages());
    EXPECT_EQ(t.xidEvents(), t.xidEvents());
    EXPECT_EQ(t.hotspotTemperature(), t.hotspotTemperature());
  }
}

TEST(MockTelemetry, CardDescriptionOverridesValuesAndHandsOutXidsOnce) {
  MockCard card = mockCard(Vendor::NVIDIA, 0);
  card.identity.value().model = "Simulated Card";
  card.identity.value().pci_bus_id = "00000000:3b:00.0";
  card.temperature = {71.5f, kOk};
  card.pcie_link.current_gen = 4;
  card.pcie_link.current_gen_state = kOk;
  card.pcie_link.state = kOk;
  card.xid_events.events = {{79, 1000}, {48, 0}};
  MockTelemetry t(card);

  EXPECT_EQ(t.identity()->model, "Simulated Card");
  EXPECT_EQ(t.identity()->pci_bus_id, "00000000:3b:00.0");
  EXPECT_EQ(t.temperature(), (Reading{71.5f, kOk}));
  EXPECT_EQ(t.pcieLink().current_gen, 4u);

  const XidEvents first = t.xidEvents();
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0].xid, 79);
  EXPECT_EQ(first.events[1].xid, 48);
  const XidEvents second = t.xidEvents();
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(second.state, kOk);
}

TEST(MockTelemetry, CreateMakesIndexedCards) {
  EXPECT_TRUE(createMockTelemetry(0, Vendor::NVIDIA).empty());
  EXPECT_TRUE(createMockTelemetry(-2, Vendor::NVIDIA).empty());
  const TelemetryDevices amd = createMockTelemetry(2, Vendor::AMD);
  ASSERT_EQ(amd.size(), 2u);
  EXPECT_EQ(amd[1]->identity()->uuid, "GPU-AMDMOCK-0000-0000-1001");
  EXPECT_EQ(amd[1]->temperature().value, 46.0f);
  // Bus numbers stay two hexadecimal digits past nine cards.
  EXPECT_EQ(MockTelemetry(mockCard(Vendor::NVIDIA, 12)).identity()->pci_bus_id, "00000000:0c:00.0");
}

}  // namespace
}  // namespace xk::mock_telemetry_test
