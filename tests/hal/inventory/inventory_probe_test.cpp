#include "hal/inventory/inventory_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hal/inventory/kernel_log.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/temp_dir.h"

namespace xk::inventory_probe_test {
namespace {

namespace fs = std::filesystem;

constexpr ReadingState kCollected = ReadingState::collected;
constexpr ReadingState kNotSupported = ReadingState::not_supported;

const char* const kCapabilityOrder[] = {
    "identity",      "unit_id",   "max_clocks",   "memory",      "declared_memory", "modes",        "vram_type",
    "temperature",   "power",     "clocks",       "utilization", "throttle",        "ecc",          "ecc_mode",
    "row_remap",     "sram_ecc",  "retired_pages", "recent_xids", "xid_log",        "pcie_link",    "nvlink",
    "fan_speed",     "temp_thresholds", "sensor_library", "hotspot_temp", "memory_temp"};

HostInfo mockHost(Vendor vendor = Vendor::NVIDIA) {
  HostInfo host;
  host.vendor = vendor;
  host.mock_host = true;
  return host;
}

// A mock card whose hotspot sensor answers a script and whose health readings change after a run.
class ScriptedTelemetry : public MockTelemetry {
 public:
  explicit ScriptedTelemetry(MockCard card) : MockTelemetry(card), m_after(std::move(card)) {}

  Reading hotspotTemperature() override {
    ++hotspot_reads;
    size_t i = std::min(static_cast<size_t>(hotspot_reads - 1), hotspot_script.size() - 1);
    return hotspot_script[i];
  }
  RowRemapReading rowRemap() override { return m_ran ? m_after.row_remap : MockTelemetry::rowRemap(); }
  UintReading recoveryAction() override { return m_ran ? m_after.recovery_action : MockTelemetry::recoveryAction(); }
  RepairStatus repairStatus() override { return m_ran ? m_after.repair_status : MockTelemetry::repairStatus(); }
  RetiredPagesReading retiredPages() override { return m_ran ? m_after.retired_pages : MockTelemetry::retiredPages(); }
  EccCounters eccCounters() override { return m_ran ? m_after.ecc_counters : MockTelemetry::eccCounters(); }

  // From now on answers what `after` holds.
  void afterRun(MockCard after) {
    m_after = std::move(after);
    m_ran = true;
  }

  std::vector<Reading> hotspot_script{{0, kNotSupported}};
  int hotspot_reads = 0;

 private:
  MockCard m_after;
  bool m_ran = false;
};

GpuInfo probeOne(const MockCard& card, const HostInfo& host = mockHost()) {
  TelemetryDevices devices;
  devices.push_back(std::make_unique<MockTelemetry>(card));
  Inventory inventory = probeInventory(devices, host);
  return inventory.gpus.at(0);  // the pointer into devices is not used after this
}

ReadingState capabilityState(const GpuInfo& card, const std::string& name) {
  for (const Capability& c : card.capabilities) {
    if (c.name == name) return c.state;
  }
  ADD_FAILURE() << "no capability " << name;
  return ReadingState::stale;
}

TEST(InventoryProbe, MockCardsInDeviceOrder) {
  TelemetryDevices devices = createMockTelemetry(2, Vendor::NVIDIA);
  Inventory inventory = probeInventory(devices, mockHost());
  ASSERT_EQ(inventory.gpus.size(), 2u);
  EXPECT_TRUE(inventory.host.mock_host);
  EXPECT_EQ(inventory.host.kernel_log.state, kNotSupported);
  EXPECT_TRUE(inventory.host.os_version.empty());
  for (size_t i = 0; i < 2; ++i) {
    const GpuInfo& card = inventory.gpus[i];
    EXPECT_EQ(card.ctx.index, static_cast<int32_t>(i));
    EXPECT_EQ(card.ctx.runtime_index, -1);
    EXPECT_EQ(card.ctx.telemetry, devices[i].get());
    ASSERT_EQ(card.capabilities.size(), 26u);
    for (size_t k = 0; k < 26; ++k) EXPECT_EQ(card.capabilities[k].name, kCapabilityOrder[k]);
    EXPECT_EQ(card.ctx.props.model, "Mock Accelerator");
    EXPECT_EQ(capabilityState(card, "xid_log"), kNotSupported);
    EXPECT_FALSE(card.health.xid_log);
    EXPECT_FALSE(card.health.kernel_aer);
  }
  const GpuInfo& first = inventory.gpus[0];
  EXPECT_EQ(first.temp_c, 45.0);
  EXPECT_EQ(first.power_w, 60.0);
  EXPECT_EQ(first.power_limit_w, 170.0);
  EXPECT_EQ(first.sm_mhz, 1320.0);
  EXPECT_EQ(first.mem_mhz, 7500.0);
  EXPECT_EQ(first.hotspot_c, 55.0);
  EXPECT_EQ(first.vddc_mv, 800.0);
  EXPECT_FALSE(first.fan_pct);
  EXPECT_TRUE(first.health.remap);
  EXPECT_FALSE(first.health.sram_ecc);  // permission_denied: not stored
  EXPECT_EQ(capabilityState(first, "sram_ecc"), ReadingState::permission_denied);
  EXPECT_TRUE(first.health.ecc);
  EXPECT_TRUE(first.health.recent_xids);

  // A copy of the inventory shares the devices; destroying it leaves them alone.
  { Inventory copy = inventory; }
  EXPECT_TRUE(inventory.gpus[1].ctx.telemetry->identity().ok());
}

TEST(InventoryProbe, IdentityFailures) {
  MockCard denied = mockCard(Vendor::NVIDIA, 0);
  denied.identity = makeError(FailureKind::permission_denied, "nvmlDeviceGetName: insufficient permissions");
  GpuInfo card = probeOne(denied, mockHost(Vendor::AMD));
  EXPECT_EQ(capabilityState(card, "identity"), ReadingState::permission_denied);
  EXPECT_EQ(capabilityState(card, "unit_id"), kNotSupported);
  EXPECT_EQ(card.ctx.props.vendor, Vendor::AMD);
  EXPECT_TRUE(card.ctx.props.model.empty());
  EXPECT_EQ(card.ctx.identity_error, "nvmlDeviceGetName: insufficient permissions");
  EXPECT_EQ(card.capabilities.size(), 26u);

  MockCard serial_only = mockCard(Vendor::NVIDIA, 0);
  serial_only.identity.value().uuid.clear();
  serial_only.identity.value().serial = "1320321012345";
  EXPECT_EQ(capabilityState(probeOne(serial_only), "unit_id"), kCollected);

  MockCard timed_out = mockCard(Vendor::NVIDIA, 0);
  timed_out.identity = makeError(FailureKind::timeout, "no answer");
  EXPECT_EQ(capabilityState(probeOne(timed_out), "identity"), ReadingState::unavailable);
}

TEST(InventoryProbe, MemoryAndItsType) {
  MockCard untyped = mockCard(Vendor::NVIDIA, 0);
  untyped.memory = MemoryInfo{8ull << 30, 0, std::nullopt};
  GpuInfo card = probeOne(untyped);
  EXPECT_EQ(capabilityState(card, "memory"), kCollected);
  EXPECT_EQ(capabilityState(card, "vram_type"), kNotSupported);
  EXPECT_EQ(card.ctx.memory.total_bytes, 8ull << 30);

  MockCard unreadable = mockCard(Vendor::NVIDIA, 0);
  unreadable.memory = makeError(FailureKind::unsupported, "no memory query");
  card = probeOne(unreadable);
  EXPECT_EQ(capabilityState(card, "memory"), kNotSupported);
  EXPECT_EQ(capabilityState(card, "vram_type"), kNotSupported);
  EXPECT_EQ(card.ctx.memory.total_bytes, 0u);
}

TEST(InventoryProbe, PowerRule) {
  struct Case {
    float draw;
    ReadingState draw_state;
    ReadingState limit_state;
    LiveValue power_w;
    LiveValue rejected_w;
    const char* reason;
  };
  const Case cases[] = {
      {450, kCollected, kCollected, 450.0, std::nullopt, nullptr},
      {451, kCollected, kCollected, std::nullopt, 451.0, "over_cap"},
      {0, kCollected, kCollected, std::nullopt, 0.0, "non_positive"},
      {-3, kCollected, kNotSupported, std::nullopt, -3.0, "non_positive"},
      {451, kCollected, kNotSupported, 451.0, std::nullopt, nullptr},
      {451, ReadingState::unavailable, kCollected, std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    GpuInfo card;
    PowerReading power;
    power.power_w = c.draw;
    power.state = c.draw_state;
    power.enforced_limit_w = 300;
    power.enforced_limit_state = c.limit_state;
    applyPowerReading(card, power);
    EXPECT_EQ(card.power_w, c.power_w) << c.draw;
    EXPECT_EQ(card.power_rejected_w, c.rejected_w) << c.draw;
    EXPECT_STREQ(card.power_rejected_reason, c.reason) << c.draw;
    EXPECT_EQ(card.power_limit_w, c.limit_state == kCollected ? LiveValue(300.0) : std::nullopt) << c.draw;
  }
}

TEST(InventoryProbe, ClocksAndFans) {
  MockCard card = mockCard(Vendor::NVIDIA, 0);
  card.clocks.sm_state = ReadingState::unavailable;
  card.clocks.graphics_mhz = 1500;
  card.clocks.memory_state = kNotSupported;
  card.fan_speed.percent = 40;
  card.fan_speed.percent_state = kCollected;
  card.fan_speed.rpm = 1800;
  card.fan_speed.rpm_state = kNotSupported;
  card.fan_speed.state = kCollected;
  GpuInfo probed = probeOne(card);
  EXPECT_EQ(probed.sm_mhz, 1500.0);
  EXPECT_FALSE(probed.mem_mhz);
  EXPECT_EQ(probed.fan_pct, 40.0);
  EXPECT_FALSE(probed.fan_rpm);
}

TEST(InventoryProbe, HotspotIsAskedAgainOnlyWhileNotSupported) {
  struct Case {
    std::vector<Reading> script;
    int reads;
    ReadingState state;
    LiveValue value;
  };
  const Case cases[] = {
      {{{0, kNotSupported}}, 3, kNotSupported, std::nullopt},
      {{{0, ReadingState::unavailable}}, 1, ReadingState::unavailable, std::nullopt},
      {{{0, kNotSupported}, {71, kCollected}}, 2, kCollected, 71.0},
      {{{68, ReadingState::estimated}}, 1, ReadingState::estimated, 68.0},
  };
  for (const Case& c : cases) {
    TelemetryDevices devices;
    auto device = std::make_unique<ScriptedTelemetry>(mockCard(Vendor::NVIDIA, 0));
    device->hotspot_script = c.script;
    ScriptedTelemetry* scripted = device.get();
    devices.push_back(std::move(device));
    GpuInfo card = probeInventory(devices, mockHost()).gpus.at(0);
    EXPECT_EQ(scripted->hotspot_reads, c.reads);
    EXPECT_EQ(capabilityState(card, "hotspot_temp"), c.state);
    EXPECT_EQ(card.hotspot_c, c.value);
  }
}

// A real host's kernel log and PCI tree, both from fixtures.
class ProbeOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path root(m_dir.path());
    std::string gpu = "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
    m_dir.write("sys/devices/pci0000:00/0000:00:01.0/vendor", "0x8086\n");
    m_dir.write(gpu + "/vendor", "0x10de\n");
    m_dir.write(gpu + "/aer_dev_correctable", "RxErr 2\nTOTAL_ERR_COR 2\n");
    m_dir.write("sys/bus/pci_express/drivers/aer/0000:00:01.0:pcie002", "");
    fs::create_directories(root / "sys/bus/pci/devices");
    fs::create_directory_symlink(root / gpu, root / "sys/bus/pci/devices/0000:01:00.0");
    m_dir.write("kmsg",
                "3,7,2000000,-;NVRM: Xid (PCI:0000:01:00): 48, DBE at partition 6, subpartition 0.\n"
                "3,8,3000000,-;NVRM: Xid (PCI:0000:02:00): 79, pid=1, GPU has fallen off the bus.\n");
    m_old_root = sysfsRoot();
    m_old_log = kernelLogPath();
    setSysfsRoot((root / "sys").string());
    setKernelLogPath((root / "kmsg").string());
  }
  void TearDown() override {
    setSysfsRoot(m_old_root);
    setKernelLogPath(m_old_log);
  }

  test::TempDir m_dir;
  std::string m_old_root;
  std::string m_old_log;
};

TEST_F(ProbeOnHost, KernelLogXidsAndPortTotalsPerCard) {
  TelemetryDevices devices = createMockTelemetry(3, Vendor::NVIDIA);  // buses 00, 01, 02
  HostInfo host;
  host.vendor = Vendor::NVIDIA;
  Inventory inventory = probeInventory(devices, host);
  EXPECT_EQ(inventory.host.kernel_log.state, kCollected);
  EXPECT_EQ(inventory.host.kernel_log.lines.size(), 2u);
  EXPECT_FALSE(inventory.host.kernel.empty());

  const GpuInfo& card = inventory.gpus.at(1);
  EXPECT_EQ(capabilityState(card, "xid_log"), kCollected);
  ASSERT_TRUE(card.health.xid_log);
  ASSERT_EQ(card.health.xid_log->size(), 1u);
  EXPECT_EQ((*card.health.xid_log)[0].code, 48);
  EXPECT_EQ((*card.health.xid_log)[0].uptime_s, 2.0);
  ASSERT_TRUE((*card.health.xid_log)[0].dram);
  EXPECT_EQ((*card.health.xid_log)[0].dram->partition, 6);
  ASSERT_TRUE(card.health.kernel_aer);
  EXPECT_EQ(card.health.kernel_aer->correctable, 2u);

  EXPECT_TRUE(inventory.gpus[0].health.xid_log->empty());
  EXPECT_FALSE(inventory.gpus[0].health.kernel_aer);  // bus 00 is not in the tree
  EXPECT_EQ(inventory.gpus[2].health.xid_log->size(), 1u);

  // A later capture re-reads the log and re-matches the cards.
  inventory.captureKernelLog([](int limit) {
    EXPECT_EQ(limit, 400);
    KernelLog log;
    log.state = kCollected;
    log.lines = {"[9.5] NVRM: Xid (PCI:0000:01:00): 79, pid=1, GPU has fallen off the bus."};
    return log;
  });
  EXPECT_EQ(inventory.gpus[1].health.xid_log->at(0).code, 79);
  EXPECT_TRUE(inventory.gpus[2].health.xid_log->empty());

  // An unreadable later capture changes nothing.
  inventory.captureKernelLog([](int) { return KernelLog{}; });
  EXPECT_EQ(inventory.host.kernel_log.lines.size(), 1u);
}

TEST(InventoryProbe, AfterRunKeepsStickyFlagsAndEarlierCodes) {
  MockCard before = mockCard(Vendor::NVIDIA, 0);
  before.row_remap.failure_occurred = true;
  before.recovery_action = {1, kCollected};
  before.repair_status = {true, false, kCollected};
  before.retired_pages.state = kCollected;
  before.retired_pages.pending_state = kNotSupported;
  before.ecc_counters.volatile_corrected = 1;
  TelemetryDevices devices;
  auto device = std::make_unique<ScriptedTelemetry>(before);
  ScriptedTelemetry* scripted = device.get();
  devices.push_back(std::move(device));
  Inventory inventory = probeInventory(devices, mockHost());

  MockCard after = before;
  after.row_remap.failure_occurred = false;
  after.row_remap.pending = true;
  after.recovery_action = {0, kCollected};
  after.repair_status = {false, true, kCollected};
  after.retired_pages.pending = true;
  after.retired_pages.pending_state = kCollected;
  after.ecc_counters.volatile_corrected = 5;
  scripted->afterRun(after);
  inventory.captureHealthAfterRun();
  inventory.captureEccAfterRun();

  const GpuHealth& health = inventory.gpus[0].health;
  EXPECT_TRUE(health.remap->failure_occurred);
  EXPECT_TRUE(health.remap->pending);
  EXPECT_FALSE(health.remap_after->failure_occurred);
  EXPECT_EQ(health.recovery_action, 1);
  EXPECT_TRUE(health.repair_pending->channel_repair_pending);
  EXPECT_TRUE(health.repair_pending->tpc_repair_pending);
  EXPECT_TRUE(health.retired_pages->pending);
  EXPECT_EQ(health.retired_pages->pending_state, kCollected);
  EXPECT_EQ(health.ecc->volatile_corrected, 1u);
  EXPECT_EQ(health.ecc_after->volatile_corrected, 5u);
  EXPECT_FALSE(health.sram_ecc_after);  // not read at discovery, not read after

  after.recovery_action = {4, kCollected};
  scripted->afterRun(after);
  inventory.captureHealthAfterRun();
  inventory.refreshEccCounters();
  EXPECT_EQ(inventory.gpus[0].health.recovery_action, 4);
  EXPECT_EQ(inventory.gpus[0].health.ecc->volatile_corrected, 5u);
}

}  // namespace
}  // namespace xk::inventory_probe_test
