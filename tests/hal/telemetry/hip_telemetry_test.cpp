#include "hal/telemetry/hip_telemetry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "hal/runtime/hip_device.h"
#include "hal/runtime/unavailable_gpu_runtime.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/fake_adlx.h"
#include "tests/support/manual_clock.h"

namespace xk::hip_telemetry_test {
namespace {

using adlx::Metric;
using test::fakeAdlxDriver;
using test::fakeAdlxGpu;
using test::FakeAdlxScript;

constexpr const char* kName = "AMD Radeon RX 7900 XTX";

DeviceProperties navi31() {
  DeviceProperties p;
  std::snprintf(p.name, sizeof p.name, "%s", kName);
  std::snprintf(p.gcn_arch_name, sizeof p.gcn_arch_name, "gfx1100:sramecc-:xnack-");
  const uint8_t uuid[16] = {0x1e, 0xff, 0x74, 0x4c, 0, 0, 0x10, 0, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  std::copy(uuid, uuid + 16, p.uuid);
  p.total_global_mem = 24ull << 30;
  p.multi_processor_count = 48;
  p.clock_rate_khz = 2498000;
  p.memory_clock_rate_khz = 1250000;
  p.l2_cache_size = 6 << 20;
  p.memory_bus_width = 384;
  p.pci_domain_id = 0;
  p.pci_bus_id = 0x2d;
  p.pci_device_id = 0;
  p.large_bar = 1;
  return p;
}

// One HIP device whose properties a test sets, with live values from a scripted ADLX session.
class HipCard : public ::testing::Test {
 protected:
  HipCard() {
    m_script->gpus = {m_gpu};
    m_gpu->ids = {{"vendor", "1002"}, {"device", "744C"}, {"subsystem_vendor", "1043"}, {"subsystem", "0471"}};
    m_gpu->vram_type = "GDDR6";
    m_gpu->bios_version = "022.001.002.008";
  }
  HipTelemetry card() {
    return HipTelemetry(
        [this](int32_t, DeviceProperties& out) {
          ++m_property_calls;
          if (m_properties_fail) return 1;
          out = m_props;
          return 0;
        },
        0, m_adlx);
  }

  test::ManualClock m_clock;
  test::ScopedClock m_installed{m_clock};
  DeviceProperties m_props = navi31();
  bool m_properties_fail = false;
  int m_property_calls = 0;
  std::shared_ptr<test::FakeAdlxGpu> m_gpu = fakeAdlxGpu(kName);
  std::shared_ptr<FakeAdlxScript> m_script = std::make_shared<FakeAdlxScript>();
  AdlxSession m_adlx{fakeAdlxDriver(m_script)};
};

TEST(HipUuid, NeedsEightDistinctBytes) {
  uint8_t same[16];
  std::fill(same, same + 16, 0x41);
  EXPECT_EQ(hipUuidText(same), "");
  const uint8_t seven[16] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};
  EXPECT_EQ(hipUuidText(seven), "");
  const uint8_t eight[16] = {1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 0xab, 1};
  EXPECT_EQ(hipUuidText(eight), "01020304-0506-0708-0808-08080808ab01");
}

TEST_F(HipCard, IdentityFromTheRuntimeWithTheAdlxAdditions) {
  HipTelemetry hip = card();
  auto id = hip.identity();
  ASSERT_TRUE(id) << id.error().context;
  EXPECT_EQ(id->vendor, Vendor::AMD);
  EXPECT_EQ(id->model, kName);
  EXPECT_EQ(id->arch, "gfx1100");
  EXPECT_EQ(id->pci_bus_id, "00000000:2d:00.0");
  EXPECT_EQ(id->uuid, "1eff744c-0000-1000-8012-3456789abcde");
  EXPECT_EQ(id->sm_count, 48);
  EXPECT_EQ(id->cuda_cores, 6144u);
  EXPECT_EQ(id->tensor_cores, 192u);
  EXPECT_EQ(id->rt_cores, 96u);
  EXPECT_EQ(id->tmu_count, 384u);
  EXPECT_EQ(id->rop_count, 0u);
  EXPECT_TRUE(id->unit_counts_known);
  EXPECT_EQ(id->max_graphics_mhz, 2498u);
  EXPECT_EQ(id->max_sm_mhz, 2498u);
  EXPECT_EQ(id->max_mem_mhz, 1250u);
  EXPECT_EQ(id->l2_cache_bytes, 6u << 20);
  EXPECT_EQ(id->mem_bus_bits, 384u);
  EXPECT_EQ(id->resizable_bar, true);
  EXPECT_EQ(id->pci_device_id, 0x744C1002u);
  EXPECT_EQ(id->pci_subsystem_id, 0x04711043u);
  EXPECT_EQ(id->board_subvendor, "ASUS");
  EXPECT_EQ(id->vbios_version, "022.001.002.008");
  EXPECT_EQ(id->die, "Navi 31");
  EXPECT_EQ(hip.auxLibrary(), AuxLibrary::adlx);
}

TEST_F(HipCard, UnitCountsOnlyForGfx11AndLaterAndWideSubsystemIdsKeptWhole) {
  std::snprintf(m_props.gcn_arch_name, sizeof m_props.gcn_arch_name, "gfx1030");
  m_gpu->ids["subsystem"] = "12345678";
  m_gpu->ids["device"] = "7422";
  auto id = card().identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->arch, "gfx1030");
  EXPECT_EQ(id->cuda_cores, 0u);
  EXPECT_FALSE(id->unit_counts_known);
  EXPECT_EQ(id->pci_subsystem_id, 0x12345678u);
  EXPECT_EQ(id->die, "");
}

TEST_F(HipCard, WithoutAdlxIdentityAndMemoryComeFromTheRuntimeAlone) {
  AdlxSession absent(nullptr);
  HipTelemetry hip([this](int32_t, DeviceProperties& out) { return out = m_props, 0; }, 0, absent);
  auto id = hip.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pci_device_id, 0u);
  EXPECT_EQ(id->board_subvendor, "");
  EXPECT_EQ(id->die, "");
  EXPECT_EQ(hip.memory()->vram_type, 0);
  EXPECT_EQ(hip.auxLibrary(), AuxLibrary::none);
  EXPECT_EQ(hip.auxLibraryState(), ReadingState::not_supported);
  EXPECT_EQ(hip.temperature(), Reading{});
  EXPECT_EQ(hip.power(), PowerReading{});
  EXPECT_EQ(hip.fanSpeed(), FanReading{});
  EXPECT_EQ(hip.pcieLink(), PcieLinkReading{});
}

TEST_F(HipCard, MemoryWithTheAdlxTypeAndIntegratedCardsRefused) {
  HipTelemetry hip = card();
  auto memory = hip.memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 24ull << 30);
  EXPECT_EQ(memory->vram_type, static_cast<int32_t>(VramType::GDDR6));
  EXPECT_FALSE(memory->free_bytes);

  m_props.integrated = 1;
  auto integrated = hip.memory();
  ASSERT_FALSE(integrated);
  EXPECT_EQ(integrated.error().kind, FailureKind::unsupported);
  EXPECT_EQ(integrated.error().context,
            "integrated GPU: no dedicated framebuffer -- totalGlobalMem is a share of host memory");

  m_properties_fail = true;
  EXPECT_EQ(hip.memory().error().context, "hipGetDeviceProperties failed");
  EXPECT_EQ(hip.identity().error().kind, FailureKind::driver_error);
}

TEST_F(HipCard, TheAdlxIdentityIsReadOnce) {
  HipTelemetry hip = card();
  EXPECT_EQ(hip.identity()->die, "Navi 31");
  m_gpu->ids["device"] = "73BF";
  EXPECT_EQ(hip.identity()->die, "Navi 31");
  EXPECT_EQ(hip.memory()->vram_type, static_cast<int32_t>(VramType::GDDR6));
}

TEST_F(HipCard, BoardPowerIsCollectedAndChipPowerAnEstimate) {
  m_gpu->metrics = {{Metric::total_board_power, 0}, {Metric::power, 45}};
  m_gpu->board_power_range = {{0, 355}};
  m_gpu->power_limit = 10;
  m_gpu->power_default = 0;
  HipTelemetry hip = card();
  PowerReading r = hip.power();
  EXPECT_FLOAT_EQ(r.power_w, 45);
  EXPECT_EQ(r.state, ReadingState::estimated);
  EXPECT_FLOAT_EQ(r.enforced_limit_w, 355);
  EXPECT_FLOAT_EQ(r.limit_ratio, 1.1f);
  EXPECT_EQ(r.limit_ratio_state, ReadingState::collected);
  EXPECT_EQ(r.default_limit_state, ReadingState::not_supported);

  m_gpu->metrics[Metric::total_board_power] = 310;
  r = hip.power();
  EXPECT_FLOAT_EQ(r.power_w, 310);
  EXPECT_EQ(r.state, ReadingState::collected);

  m_gpu->metrics.clear();
  EXPECT_EQ(hip.power(), PowerReading{});
}

TEST_F(HipCard, TheLimitRatioIsReusedForFiveSeconds) {
  m_gpu->metrics = {{Metric::total_board_power, 300}};
  m_gpu->power_limit = 10;
  m_gpu->power_default = 0;
  HipTelemetry hip = card();
  hip.temperature();  // past the session's first-snapshot wait, so only the test moves the clock
  EXPECT_FLOAT_EQ(hip.power().limit_ratio, 1.1f);

  m_gpu->power_limit = -20;
  m_clock.advance(4900);
  EXPECT_FLOAT_EQ(hip.power().limit_ratio, 1.1f);
  m_clock.advance(100);
  EXPECT_FLOAT_EQ(hip.power().limit_ratio, 0.8f);

  m_gpu->power_default = -100;  // no division by a zero default limit
  m_clock.advance(5000);
  PowerReading r = hip.power();
  EXPECT_EQ(r.limit_ratio_state, ReadingState::not_supported);
  EXPECT_EQ(r.state, ReadingState::collected);
}

TEST_F(HipCard, LiveValuesFromOneSnapshotEach) {
  m_gpu->metrics = {{Metric::temperature, 58},   {Metric::hotspot_temperature, 77}, {Metric::memory_temperature, 66},
                    {Metric::gpu_clock, 2400},   {Metric::vram_clock, 1249},         {Metric::gpu_usage, 98.7},
                    {Metric::fan_speed, 1650},   {Metric::fan_duty, 41},             {Metric::voltage, 1050}};
  HipTelemetry hip = card();
  EXPECT_EQ(hip.temperature(), (Reading{58, ReadingState::collected}));
  EXPECT_EQ(hip.hotspotTemperature(), (Reading{77, ReadingState::collected}));
  EXPECT_EQ(hip.memoryTemperature(), (Reading{66, ReadingState::collected}));
  EXPECT_EQ(hip.coreVoltage(), (UintReading{1050, ReadingState::collected}));
  UtilizationReading use = hip.utilization();
  EXPECT_EQ(use.gpu_pct, 98u);
  EXPECT_EQ(use.memory_state, ReadingState::not_supported);
  ClockReading clocks = hip.clocks();
  EXPECT_EQ(clocks.graphics_mhz, 2400u);
  EXPECT_EQ(clocks.sm_mhz, 2400u);
  EXPECT_EQ(clocks.memory_mhz, 1249u);
  EXPECT_EQ(clocks.video_state, ReadingState::not_supported);
  FanReading fan = hip.fanSpeed();
  EXPECT_EQ(fan.fan_count, 1u);
  EXPECT_EQ(fan.rpm, 1650u);
  EXPECT_EQ(fan.min_rpm, 1650u);
  EXPECT_EQ(fan.percent, 41u);
  EXPECT_EQ(fan.state, ReadingState::collected);

  m_gpu->metrics = {{Metric::vram_clock, 1249}, {Metric::fan_duty, 30}};
  clocks = hip.clocks();
  EXPECT_EQ(clocks.graphics_mhz, 0u);
  EXPECT_EQ(clocks.sm_state, ReadingState::not_supported);
  EXPECT_EQ(clocks.state, ReadingState::collected);
  fan = hip.fanSpeed();
  EXPECT_EQ(fan.rpm_state, ReadingState::not_supported);
  EXPECT_EQ(fan.rpm_fans, 0u);
  EXPECT_EQ(fan.percent_state, ReadingState::collected);
}

TEST_F(HipCard, ReliabilityCountersAreNotOnThisPath) {
  HipTelemetry hip = card();
  EXPECT_EQ(hip.eccCounters(), EccCounters{});
  EXPECT_EQ(hip.eccMode(), EccMode{});
  RetiredPagesReading pages = hip.retiredPages();
  EXPECT_EQ(pages.state, ReadingState::unavailable);
  EXPECT_TRUE(pages.retirement_counts);
  EXPECT_FALSE(pages.has_threshold);
  EXPECT_EQ(hip.throttleReasons(), (ThrottleReasons{.known = true}));
}

TEST_F(HipCard, PcieLinkFromTheAdlxBusFacts) {
  m_gpu->bus_type = 7;
  m_gpu->lane_width = 0;
  PcieLinkReading link = card().pcieLink();
  EXPECT_EQ(link.current_gen, 5u);
  EXPECT_EQ(link.current_gen_state, ReadingState::collected);
  EXPECT_EQ(link.current_width_state, ReadingState::not_supported);
  EXPECT_EQ(link.max_gen, 0u);
  EXPECT_EQ(link.link_state, ReadingState::collected);
  EXPECT_EQ(link.counters_state, ReadingState::not_supported);
  EXPECT_EQ(link.state, ReadingState::collected);
}

TEST_F(HipCard, TwoCardsWithOneAmbiguousNameGetNoLiveValues) {
  auto twin = fakeAdlxGpu(kName);
  m_gpu->metrics = twin->metrics = {{Metric::temperature, 50}};
  m_script->gpus = {m_gpu, twin};
  AdlxSession two(fakeAdlxDriver(m_script));
  HipTelemetry hip([this](int32_t, DeviceProperties& out) { return out = m_props, 0; }, 0, two);
  EXPECT_EQ(hip.temperature().state, ReadingState::not_supported);
  EXPECT_EQ(hip.identity()->die, "");
}

TEST_F(HipCard, AFailedPropertiesCallLeavesTheNameEmptyAndTheOnlyGpuIsTaken) {
  m_gpu->metrics = {{Metric::temperature, 50}};
  m_properties_fail = true;
  HipTelemetry hip = card();
  EXPECT_EQ(hip.temperature(), (Reading{50, ReadingState::collected}));
  m_properties_fail = false;
  hip.temperature();
  const int calls = m_property_calls;
  hip.temperature();
  EXPECT_EQ(m_property_calls, calls);  // the name, once read, is kept
}

TEST(HipTelemetry, TheSessionNotesWhatTheRuntimeSaw) {
  unsetenv(kHsaOverrideVariable);
  auto zero = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 0, "");
  std::string note;
  EXPECT_TRUE(openHipTelemetry(&note, *zero).devices.empty());
  EXPECT_EQ(note, "hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=<unset>)");
  setenv(kHsaOverrideVariable, "10.3.0", 1);
  openHipTelemetry(&note, *zero);
  EXPECT_EQ(note, "hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=10.3.0)");
  unsetenv(kHsaOverrideVariable);

  auto missing = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 35, "the HIP runtime library is gone");
  openHipTelemetry(&note, *missing);
  EXPECT_EQ(note, "hipGetDeviceCount failed: hipErrorInsufficientDriver -- the HIP runtime library is gone");

  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = "gfx1031";
  card.vram_bytes = 16 << 20;
  card.pci_bus = 0x21;
  SimMachineSpec spec;
  spec.cards = {card};
  SimMachine m(spec);
  AmdSmiSession s = openHipTelemetry(&note, m.runtime(Vendor::AMD));
  EXPECT_EQ(note, "1 HIP device(s)");
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.host.vendor, Vendor::AMD);
  EXPECT_FALSE(s.host.driver_version.empty());
  auto id = s.devices[0]->identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->pci_bus_id, "00000000:21:00.0");
  EXPECT_EQ(id->arch, "gfx1031");
}

}  // namespace
}  // namespace xk::hip_telemetry_test
