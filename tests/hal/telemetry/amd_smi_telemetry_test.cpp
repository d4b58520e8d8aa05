#include "hal/telemetry/amd_smi_telemetry.h"

#include <gtest/gtest.h>

#include "tests/support/amd_sysfs_tree.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_amd_smi.h"

namespace xk::amd_smi_telemetry_test {
namespace {

namespace fs = std::filesystem;
using test::AmdSysfsTree;
using test::FakeAmdSmi;

constexpr const char* kAddress = "0000:03:00.0";  // bdf 0x300

// One scripted card at 0000:03:00.0 over a sysfs tree that holds its folder.
class AmdSmiCard : public ::testing::Test {
 protected:
  void SetUp() override { m_card_dir = m_tree.addCard(kAddress); }

  IGpuTelemetry& open(const std::string& card_json, const char* library = XK_FAKE_AMDSMI) {
    m_fake = std::make_unique<FakeAmdSmi>(library);
    m_fake->script(R"({"sockets": [[0]], "cards": {"0": null}})");
    m_fake->script(R"({"cards": {"0": )" + card_json + "}}");
    auto session = openAmdSmiTelemetry();
    EXPECT_TRUE(session) << session.error().context;
    m_session = std::move(*session);
    return *m_session.devices.at(0);
  }
  void patch(const std::string& card_json) { m_fake->script(R"({"cards": {"0": )" + card_json + "}}"); }
  void file(const std::string& name, const std::string& text) { m_tree.write(m_card_dir, name, text); }

  AmdSysfsTree m_tree;
  fs::path m_card_dir;
  std::unique_ptr<FakeAmdSmi> m_fake;
  AmdSmiSession m_session;
};

TEST(AmdSmiNames, GraphicsVersionNames) {
  struct Case {
    uint64_t version;
    const char* name;
  };
  const Case cases[] = {{110000, "gfx1100"}, {90402, "gfx942"}, {100300, "gfx1030"}, {0x1100, "gfx1100"},
                        {0x90a, "gfx90a"},   {0, ""},           {~uint64_t{0}, ""}};
  for (const Case& c : cases) EXPECT_EQ(gfxNameOfVersion(c.version), c.name) << c.version;
}

TEST(AmdSmiNames, PciAddressForms) {
  const uint64_t bdf = (uint64_t{0x1} << 32) | (0xc3 << 8) | (0x1f << 3) | 0x5;
  EXPECT_EQ(shortPciAddress(bdf), "0001:c3:1f.5");
  EXPECT_EQ(longPciAddress(bdf), "00000001:c3:1f.5");
}

TEST_F(AmdSmiCard, SessionHoldsOneDevicePerProcessorAndTheDriverVersion) {
  FakeAmdSmi fake;
  fake.script(R"({"sockets": [[0, 1]], "cards": {"0": {"driver": {"version": "6.8.5"}}, "1": {}}})");
  auto session = openAmdSmiTelemetry();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->devices.size(), 2u);
  EXPECT_EQ(session->host.vendor, Vendor::AMD);
  EXPECT_EQ(session->host.driver_version, "6.8.5");

  fake.script(R"({"cards": {"0": {"driver": {"version": ""}}}})");
  EXPECT_EQ(openAmdSmiTelemetry()->host.driver_version, "amdsmi");
}

TEST_F(AmdSmiCard, IdentityFromBoardAsicUuidAndAddress) {
  IGpuTelemetry& card = open(R"({
      "board": {"product_name": "Radeon RX 7900 XTX", "product_serial": "SN123"},
      "asic": {"market_name": "Navi 31", "device_id": 29772, "compute_units": 96, "gfx_version": 110000},
      "uuid": "1eff744c-0000-1000-80ff-ffffffffffff", "bdf": 768})");
  auto id = card.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, Vendor::AMD);
  EXPECT_EQ(id->model, "Radeon RX 7900 XTX");
  EXPECT_EQ(id->serial, "SN123");
  EXPECT_EQ(id->pci_device_id, 0x744C1002u);
  EXPECT_EQ(id->arch, "gfx1100");
  EXPECT_EQ(id->sm_count, 96);
  EXPECT_EQ(id->uuid, "1eff744c-0000-1000-80ff-ffffffffffff");
  EXPECT_EQ(id->pci_bus_id, "00000000:03:00.0");
}

TEST_F(AmdSmiCard, IdentityFallsBackToMarketNameSysfsDeviceIdTableArchAndEfuse) {
  file("device", "0x73bf\n");
  file("unique_id", "a1b2c3d4e5f60718\n");
  IGpuTelemetry& card = open(R"({"asic": {"market_name": "AMD Radeon RX 6800", "device_id": 0,
                                          "compute_units": 4294967295}, "bdf": 768})");
  auto id = card.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->model, "AMD Radeon RX 6800");
  EXPECT_EQ(id->pci_device_id, 0x73BF1002u);
  EXPECT_EQ(id->arch, "gfx1030");
  EXPECT_EQ(id->sm_count, 0);
  EXPECT_EQ(id->uuid, "efuse-a1b2c3d4e5f60718");

  file("unique_id", "0x0000000000000000\n");  // a blank fuse is no identity
  EXPECT_EQ(card.identity()->uuid, "");
}

TEST_F(AmdSmiCard, WithoutAnAddressNothingIsReadFromSysfs) {
  file("unique_id", "a1b2c3d4\n");
  IGpuTelemetry& card = open(R"({"status": {"amdsmi_get_gpu_bdf_id": 1}})");
  auto id = card.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pci_bus_id, "");
  EXPECT_EQ(id->uuid, "");
  EXPECT_EQ(card.retiredPages().state, ReadingState::unavailable);
  EXPECT_EQ(card.pcieLink().state, ReadingState::unavailable);
  EXPECT_EQ(card.memory().error().context, "amdsmi vram info unavailable");
}

TEST_F(AmdSmiCard, MemoryTypesSizesAndTheSysfsTotal) {
  IGpuTelemetry& card = open(R"({"bdf": 768})");
  struct Case {
    int amd_type;
    VramType type;
  };
  const Case cases[] = {{2, VramType::HBM2}, {3, VramType::HBM2e}, {4, VramType::HBM3}, {22, VramType::GDDR6},
                        {23, VramType::unknown}};
  for (const Case& c : cases) {
    patch(R"({"vram": {"type": )" + std::to_string(c.amd_type) + R"(, "size_mb": 24576}})");
    auto memory = card.memory();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->total_bytes, 24576ull * 1048576);
    EXPECT_EQ(memory->vram_type, static_cast<int32_t>(c.type)) << c.amd_type;
    EXPECT_FALSE(memory->free_bytes);
  }

  patch(R"({"vram": {"type": 22, "size_mb": 0}})");
  file("mem_info_vram_total", "17163091968\n");
  auto from_sysfs = card.memory();
  ASSERT_TRUE(from_sysfs);
  EXPECT_EQ(from_sysfs->total_bytes, 17163091968ull);
  EXPECT_EQ(from_sysfs->vram_type, 0);

  file("mem_info_vram_total", "0\n");
  auto none = card.memory();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailureKind::driver_error);
  EXPECT_EQ(none.error().context, "amdsmi vram info unavailable");
}

TEST_F(AmdSmiCard, TemperatureTakesTheHotspotAsAnEstimateOnlyWhenTheEdgeIsMissing) {
  IGpuTelemetry& card = open(R"({"temps": {"0": 0, "1": 65, "2": 70}})");
  EXPECT_EQ(card.temperature(), (Reading{65, ReadingState::estimated}));
  EXPECT_EQ(card.hotspotTemperature(), (Reading{65, ReadingState::collected}));
  EXPECT_EQ(card.memoryTemperature(), (Reading{70, ReadingState::collected}));

  patch(R"({"temps": {"0": 48}})");
  EXPECT_EQ(card.temperature(), (Reading{48, ReadingState::collected}));

  patch(R"({"temps": {"0": -5, "1": 0, "2": null}})");
  EXPECT_EQ(card.temperature(), (Reading{0, ReadingState::unavailable}));
  EXPECT_EQ(card.memoryTemperature(), (Reading{0, ReadingState::unavailable}));
}

TEST_F(AmdSmiCard, PowerPrefersCurrentUnlessItSpikesAboveTheAverage) {
  IGpuTelemetry& card = open(R"({"bdf": 768})");
  struct Case {
    const char* power;
    float watts;
  };
  const Case cases[] = {
      {R"({"current": 500, "average": 200})", 200},  // 500 > 2 * 200 + 40
      {R"({"current": 430, "average": 200})", 430},
      {R"({"current": 0, "average": 200})", 200},
      {R"({"current": 4001, "average": 0, "socket": 180})", 180},
  };
  for (const Case& c : cases) {
    patch(std::string(R"({"power": null})"));
    patch(std::string(R"({"power": )") + c.power + "}");
    PowerReading r = card.power();
    EXPECT_EQ(r.state, ReadingState::collected) << c.power;
    EXPECT_FLOAT_EQ(r.power_w, c.watts) << c.power;
  }
}

TEST_F(AmdSmiCard, PowerLimitsInWattsOrMicrowatts) {
  IGpuTelemetry& card = open(R"({"bdf": 768, "power": {"current": 250, "limit": 300000000},
                                 "power_cap": {"default": 300, "max": 400000000}})");
  PowerReading r = card.power();
  EXPECT_FLOAT_EQ(r.enforced_limit_w, 300);
  EXPECT_EQ(r.enforced_limit_state, ReadingState::collected);
  EXPECT_FLOAT_EQ(r.default_limit_w, 300);
  EXPECT_FLOAT_EQ(r.max_limit_w, 400);
  EXPECT_EQ(r.max_limit_state, ReadingState::collected);
  EXPECT_EQ(r.limit_ratio_state, ReadingState::not_supported);

  patch(R"({"power": {"limit": 300}, "power_cap": {"default": 4294967295, "max": 65535}})");
  r = card.power();
  EXPECT_FLOAT_EQ(r.enforced_limit_w, 300);
  EXPECT_EQ(r.default_limit_state, ReadingState::not_supported);
  EXPECT_EQ(r.max_limit_state, ReadingState::not_supported);
}

TEST_F(AmdSmiCard, PowerFallsBackToTheFirstHwmonEntryWithPowerOrCap) {
  const fs::path hwmon = m_card_dir / "hwmon";
  m_tree.write(hwmon / "hwmon3", "name", "amdgpu\n");  // no power figures: skipped
  m_tree.write(hwmon / "hwmon4", "power1_input", "212000000\n");
  m_tree.write(hwmon / "hwmon4", "power1_average", "0\n");
  m_tree.write(hwmon / "hwmon4", "power1_cap", "263000000\n");
  m_tree.write(hwmon / "hwmon4", "power1_cap_default", "not a number\n");
  m_tree.write(hwmon / "hwmon4", "power1_cap_max", "303000000\n");
  IGpuTelemetry& card = open(R"({"bdf": 768, "status": {"amdsmi_get_power_info": 1}})");

  PowerReading r = card.power();
  EXPECT_EQ(r.state, ReadingState::collected);
  EXPECT_FLOAT_EQ(r.power_w, 212);
  EXPECT_FLOAT_EQ(r.enforced_limit_w, 263);
  EXPECT_EQ(r.default_limit_state, ReadingState::not_supported);
  EXPECT_FLOAT_EQ(r.max_limit_w, 303);

  m_tree.write(hwmon / "hwmon4", "power1_average", "198000000\n");
  EXPECT_FLOAT_EQ(card.power().power_w, 198);

  fs::remove_all(hwmon);  // no power anywhere: the whole reading is not supported
  EXPECT_EQ(card.power(), PowerReading{});
}

TEST_F(AmdSmiCard, ClocksActivityAndEccCounts) {
  IGpuTelemetry& card = open(R"({"clocks": {"0": 2450, "4": 1250},
                                 "activity": {"gfx": 97, "umc": 40, "mm": 3},
                                 "ecc_count": {"correctable": 5, "uncorrectable": 1}})");
  ClockReading clocks = card.clocks();
  EXPECT_EQ(clocks.graphics_mhz, 2450u);
  EXPECT_EQ(clocks.memory_mhz, 1250u);
  EXPECT_EQ(clocks.memory_state, ReadingState::collected);
  EXPECT_EQ(clocks.sm_state, ReadingState::not_supported);
  EXPECT_EQ(clocks.state, ReadingState::collected);

  UtilizationReading use = card.utilization();
  EXPECT_EQ(use.gpu_pct, 97u);
  EXPECT_EQ(use.memory_pct, 40u);
  EXPECT_EQ(use.codec_pct, 3u);
  EXPECT_EQ(use.codec_state, ReadingState::collected);

  EccCounters ecc = card.eccCounters();
  EXPECT_EQ(ecc.volatile_corrected, 5u);
  EXPECT_EQ(ecc.volatile_uncorrected, 1u);
  EXPECT_EQ(ecc.aggregate_state, ReadingState::not_supported);
  EXPECT_EQ(ecc.state, ReadingState::collected);

  patch(R"({"clocks": {"4": null}, "status": {"amdsmi_get_gpu_activity": 1, "amdsmi_get_gpu_total_ecc_count": 1}})");
  EXPECT_EQ(card.clocks().memory_state, ReadingState::not_supported);
  EXPECT_EQ(card.utilization().state, ReadingState::unavailable);
  EXPECT_EQ(card.eccCounters().state, ReadingState::unavailable);
  patch(R"({"status": {"amdsmi_get_clock_info": 1}})");
  EXPECT_EQ(card.clocks().state, ReadingState::unavailable);
}

TEST_F(AmdSmiCard, FansUpToTheFirstFailure) {
  IGpuTelemetry& card = open(R"({"fans": [1500, 1200, 1800, {"status": 1}]})");
  FanReading fans = card.fanSpeed();
  EXPECT_EQ(fans.fan_count, 3u);
  EXPECT_EQ(fans.rpm, 1500u);
  EXPECT_EQ(fans.min_rpm, 1200u);
  EXPECT_EQ(fans.rpm_fans, 3u);
  EXPECT_EQ(fans.percent_state, ReadingState::not_supported);
  EXPECT_EQ(fans.state, ReadingState::collected);

  struct Case {
    const char* fans;
    ReadingState state;
  };
  const Case cases[] = {{R"([{"status": 2}])", ReadingState::not_supported},
                        {R"([{"status": 10}])", ReadingState::permission_denied},
                        {R"([{"status": 5}])", ReadingState::unavailable},
                        {R"([-1, 1500])", ReadingState::unavailable}};
  for (const Case& c : cases) {
    patch(std::string(R"({"fans": )") + c.fans + "}");
    fans = card.fanSpeed();
    EXPECT_EQ(fans.state, c.state) << c.fans;
    EXPECT_EQ(fans.fan_count, 0u) << c.fans;
  }
}

TEST_F(AmdSmiCard, EccModeStatusRule) {
  IGpuTelemetry& card = open(R"({"ecc_enabled": 7})");
  EXPECT_EQ(card.eccMode(), (EccMode{true, true, false, ReadingState::collected}));
  patch(R"({"ecc_enabled": 0})");
  EXPECT_EQ(card.eccMode(), (EccMode{false, false, false, ReadingState::collected}));
  patch(R"({"status": {"amdsmi_get_gpu_ecc_enabled": 10}})");
  EXPECT_EQ(card.eccMode().state, ReadingState::permission_denied);
  patch(R"({"status": {"amdsmi_get_gpu_ecc_enabled": 2}})");
  EXPECT_EQ(card.eccMode().state, ReadingState::not_supported);
  patch(R"({"status": {"amdsmi_get_gpu_ecc_enabled": 1}})");
  EXPECT_EQ(card.eccMode().state, ReadingState::unavailable);
}

TEST_F(AmdSmiCard, WithoutOptionalEntryPointsEveryReadingIsNotSupported) {
  IGpuTelemetry& card = open("{}", XK_FAKE_AMDSMI_REQUIRED_ONLY);
  auto id = card.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, Vendor::AMD);
  EXPECT_EQ(id->model, "");
  EXPECT_FALSE(card.memory());
  EXPECT_EQ(card.temperature().state, ReadingState::not_supported);
  EXPECT_EQ(card.power().state, ReadingState::not_supported);
  EXPECT_EQ(card.clocks().state, ReadingState::not_supported);
  EXPECT_EQ(card.utilization().state, ReadingState::not_supported);
  EXPECT_EQ(card.eccCounters().state, ReadingState::not_supported);
  EXPECT_EQ(card.fanSpeed().state, ReadingState::not_supported);
  EXPECT_EQ(card.eccMode().state, ReadingState::not_supported);
  EXPECT_EQ(card.throttleReasons(), (ThrottleReasons{.known = true}));
  EXPECT_EQ(card.rowRemap(), RowRemapReading{});
  EXPECT_EQ(card.xidEvents(), XidEvents{});
  EXPECT_EQ(card.coreVoltage().state, ReadingState::not_supported);
  EXPECT_EQ(m_session.host.driver_version, "amdsmi");
}

}  // namespace
}  // namespace xk::amd_smi_telemetry_test
