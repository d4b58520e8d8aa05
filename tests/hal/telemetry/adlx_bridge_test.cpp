#include "hal/telemetry/adlx_bridge.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fake_adlx.h"
#include "tests/support/manual_clock.h"

namespace xk::adlx_bridge_test {
namespace {

using adlx::Metric;
using test::FakeAdlxScript;
using test::fakeAdlxDriver;
using test::fakeAdlxGpu;

std::shared_ptr<FakeAdlxScript> scriptOf(std::vector<std::shared_ptr<test::FakeAdlxGpu>> gpus) {
  auto script = std::make_shared<FakeAdlxScript>();
  script->gpus = std::move(gpus);
  return script;
}

TEST(AdlxMatch, ChoosesOneGpuOrNone) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
    int32_t index;
  };
  const Case cases[] = {
      {"AMD Radeon RX 7900 XT", {"AMD Radeon RX 7900 XTX", "amd radeon rx 7900 xt"}, 1},  // exact beats partial
      {"AMD Radeon RX 7900 XT", {"AMD Radeon RX 7900 XT", "AMD Radeon RX 7900 XT"}, -1},  // two exact
      {"AMD Radeon RX 7900 XT", {"AMD Radeon RX 7900 XT", "AMD Radeon RX 7900 XT", "AMD Radeon RX 7900 XTX"}, -1},
      {"Radeon RX 6800", {"AMD Radeon RX 6800", "AMD Radeon Pro W6800"}, 0},  // one partial
      {"Radeon", {"AMD Radeon RX 6800", "AMD Radeon RX 7600"}, -1},         // two partial
      {"Something else", {"AMD Radeon RX 6800"}, 0},                          // the only GPU
      {"Something else", {"AMD Radeon RX 6800", "AMD Radeon RX 7600"}, -1},
      {"", {"AMD Radeon RX 6800", "AMD Radeon RX 7600"}, -1},
      {"", {"AMD Radeon RX 6800"}, 0},
      {"AMD Radeon RX 6800", {"", "AMD Radeon RX 6800 XT"}, 1},  // an empty name never matches
      {"x", {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(matchGpuName(c.query, c.names), c.index) << c.query;
}

TEST(AdlxSession, WithoutTheLibraryEverythingIsEmptyAndTheDumpsSaySo) {
  AdlxSession session(nullptr);
  EXPECT_FALSE(session.available());
  EXPECT_EQ(session.metricsDump("AMD Radeon RX 7900 XTX"), "adlx: dll=ABSENT available=no gpus=0\n");
  EXPECT_EQ(session.tuningDump("AMD Radeon RX 7900 XTX"), "adlx-tuning: dll=ABSENT available=no\n");
  EXPECT_FALSE(session.readMetrics("x").edge_c);
  EXPECT_FALSE(session.readIdentity("x").device_id);
  EXPECT_FALSE(session.readPowerLimit("x").current);
  EXPECT_FALSE(session.capMaxClock("x", 2000).ok);
  EXPECT_FALSE(session.resetTuning("x").ok);
}

TEST(AdlxSession, ThisPlatformHasNoDriverLibrary) {
  EXPECT_FALSE(adlxSession().available());
  EXPECT_FALSE(adlxSession().libraryLoaded());
  EXPECT_EQ(adlxMetricsDump("any"), "adlx: dll=ABSENT available=no gpus=0\n");
}

TEST(AdlxSession, EachFailedOpeningStepLeavesItUnavailable) {
  bool FakeAdlxScript::*steps[] = {&FakeAdlxScript::query_version, &FakeAdlxScript::initialize,
                                   &FakeAdlxScript::performance_services, &FakeAdlxScript::gpu_list};
  for (auto step : steps) {
    auto script = scriptOf({fakeAdlxGpu("AMD Radeon RX 7600")});
    (*script).*step = false;
    AdlxSession session(fakeAdlxDriver(script));
    EXPECT_FALSE(session.available());
    EXPECT_EQ(session.metricsDump("AMD Radeon RX 7600"), "adlx: dll=loaded available=no gpus=0\n");
    EXPECT_EQ(script->primes, 0);
  }
}

TEST(AdlxSession, OpeningPrimesEveryFetchableGpuOnce) {
  auto script = scriptOf({fakeAdlxGpu("A"), nullptr, fakeAdlxGpu("B")});
  AdlxSession session(fakeAdlxDriver(script));
  EXPECT_TRUE(session.available());
  EXPECT_EQ(script->primes, 2);
  EXPECT_EQ(session.metricsDump("C"), "adlx: dll=loaded available=yes gpus=2\n  (no GPU matched \"C\")\n");
}

TEST(AdlxSession, IdentityFromTheDriversTexts) {
  auto gpu = fakeAdlxGpu("AMD Radeon RX 7900 XTX");
  gpu->ids = {{"vendor", "1002"}, {"device", "0x744C"}, {"subsystem_vendor", "1DA2"}, {"subsystem", "471E"},
              {"revision", "C8"}};
  gpu->vram_type = "GDDR6";
  gpu->bios_version = "022.001.002.008.000001";
  gpu->bus_type = 6;
  gpu->lane_width = 16;
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu})));
  AdlxGpuIdentity id = session.readIdentity("AMD Radeon RX 7900 XTX");
  EXPECT_EQ(id.vendor_id, 0x1002);
  EXPECT_EQ(id.device_id, 0x744C);
  EXPECT_EQ(id.subsystem_vendor_id, 0x1DA2);
  EXPECT_EQ(id.subsystem_id, 0x471Eu);
  EXPECT_EQ(id.revision_id, 0xC8);
  EXPECT_EQ(id.vram_type, "GDDR6");
  EXPECT_EQ(id.vbios_version, "022.001.002.008.000001");
  EXPECT_EQ(id.pcie_gen, 4u);
  EXPECT_EQ(id.pcie_width, 16u);

  gpu->ids = {{"device", "not hex"}, {"vendor", ""}};
  gpu->vram_type.clear();
  gpu->bus_type = 2;  // not PCIe
  gpu->lane_width = 0;
  id = session.readIdentity("AMD Radeon RX 7900 XTX");
  EXPECT_FALSE(id.device_id);
  EXPECT_FALSE(id.vendor_id);
  EXPECT_FALSE(id.vram_type);
  EXPECT_FALSE(id.pcie_gen);
  EXPECT_FALSE(id.pcie_width);
}

TEST(AdlxSession, MetricsKeepOnlyValuesWithinTheirBounds) {
  auto gpu = fakeAdlxGpu("AMD Radeon RX 7800 XT");
  gpu->metrics = {{Metric::total_board_power, 0},  {Metric::power, 182.5},  {Metric::temperature, 61},
                  {Metric::hotspot_temperature, 79}, {Metric::gpu_clock, 2430}, {Metric::vram_clock, 1218},
                  {Metric::gpu_usage, 0},            {Metric::fan_speed, -1},   {Metric::fan_duty, 37},
                  {Metric::voltage, 1087},           {Metric::memory_temperature, 70}};
  gpu->board_power_range = {{0, 263}};
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu})));
  AdlxMetrics m = session.readMetrics("AMD Radeon RX 7800 XT");
  EXPECT_FALSE(m.board_power_w);  // 0 W is no reading
  EXPECT_EQ(m.board_power_max_w, 263.0f);
  EXPECT_EQ(m.gpu_power_w, 182.5f);
  EXPECT_EQ(m.edge_c, 61.0f);
  EXPECT_EQ(m.hotspot_c, 79.0f);
  EXPECT_EQ(m.graphics_mhz, 2430u);
  EXPECT_EQ(m.memory_mhz, 1218u);
  EXPECT_EQ(m.usage_pct, 0.0f);  // an idle 0 % is a reading
  EXPECT_FALSE(m.fan_rpm);
  EXPECT_EQ(m.fan_duty_pct, 37u);
  EXPECT_EQ(m.voltage_mv, 1087u);
  EXPECT_EQ(m.memory_c, 70.0f);

  gpu->metrics[Metric::temperature] = std::nan("");  // never passed on as a measurement
  gpu->metrics_v1 = false;
  gpu->metrics_v3 = false;
  m = session.readMetrics("AMD Radeon RX 7800 XT");
  EXPECT_FALSE(m.edge_c);
  EXPECT_FALSE(m.memory_c);
  EXPECT_FALSE(m.fan_duty_pct);

  gpu->metrics_services = false;
  m = session.readMetrics("AMD Radeon RX 7800 XT");
  EXPECT_FALSE(m.edge_c);
}

TEST(AdlxSession, OnlyTheFirstSnapshotWaitsForThePrimedMetrics) {
  test::ManualClock clock;
  test::ScopedClock installed(clock);
  AdlxSession session(fakeAdlxDriver(scriptOf({fakeAdlxGpu("A")})));
  const int64_t opened = clock.nowMs();
  clock.advance(150);
  session.readMetrics("A");
  EXPECT_EQ(clock.nowMs(), opened + 400);
  session.readMetrics("A");
  EXPECT_EQ(clock.nowMs(), opened + 400);
}

TEST(AdlxSession, PowerLimitOffsets) {
  auto gpu = fakeAdlxGpu("A");
  gpu->power_limit = 10;
  gpu->power_default = 0;
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu})));
  AdlxPowerLimit limit = session.readPowerLimit("A");
  EXPECT_EQ(limit.current, 10);
  EXPECT_EQ(limit.default_limit, 0);

  gpu->power_v1 = false;
  EXPECT_FALSE(session.readPowerLimit("A").default_limit);
  gpu->manual_power = false;
  EXPECT_FALSE(session.readPowerLimit("A").current);
}

TEST(AdlxTuning, TheMaximumClockIsSetOnlyWithinTheReportedRange) {
  auto gpu = fakeAdlxGpu("A");
  gpu->max_freq_range = {{500, 2600}};
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu})));

  AdlxTuningOutcome done = session.capMaxClock("A", 2000);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.refusal, "");
  for (int32_t mhz : {0, 499, 2601, -5}) {
    AdlxTuningOutcome refused = session.capMaxClock("A", mhz);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.refusal, "adlx-tuning: " + std::to_string(mhz) +
                                   " MHz is outside the maximum-clock range [500..2600] MHz of A; nothing was changed");
  }
  gpu->max_freq_range.reset();
  EXPECT_EQ(session.capMaxClock("A", 2000).refusal,
            "adlx-tuning: A reports no maximum-clock range; nothing was changed");
  EXPECT_EQ(gpu->max_freq_sets, std::vector<int32_t>{2000});
}

TEST(AdlxTuning, ResetRestoresTheFactoryValuesNotTheTopOfTheRanges) {
  auto gpu = fakeAdlxGpu("A");
  gpu->max_freq_range = {{500, 3000}};
  gpu->max_freq_default = 2525;
  gpu->power_range = {{-10, 15}};
  gpu->power_default = 0;
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu})));
  EXPECT_TRUE(session.resetTuning("A").ok);
  EXPECT_EQ(gpu->max_freq_sets, std::vector<int32_t>{2525});
  EXPECT_EQ(gpu->power_sets, std::vector<int32_t>{0});

  gpu->max_freq_default.reset();
  AdlxTuningOutcome without_factory = session.resetTuning("A");
  EXPECT_FALSE(without_factory.ok);
  EXPECT_EQ(without_factory.refusal, "adlx-tuning: A reports no factory maximum clock; the clock was left as it is");
  EXPECT_EQ(gpu->max_freq_sets.size(), 1u);
  EXPECT_EQ(gpu->power_sets, (std::vector<int32_t>{0, 0}));
}

TEST(AdlxTuning, TheClockSettingMustBeAWholeNumberOfMhz) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"2100", 2100}, {"  2100 ", 2100}, {"", std::nullopt},   {"abc", std::nullopt}, {"-100", std::nullopt},
      {"+100", std::nullopt}, {"2100MHz", std::nullopt}, {"21.5", std::nullopt}, {"0", std::nullopt},
      {"99999999999", std::nullopt}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parseAdlxMaxClock(text), value) << text;
  EXPECT_EQ(adlxMaxClockSettingRefusal("fast"),
            "adlx-tuning: XK_ADLX_SET_MAXCLK=\"fast\" is not a whole number of MHz; nothing was changed");
}

TEST(AdlxDumps, MetricsDumpShowsEachSensorsSupportAndTheJunctionEdgeGap) {
  auto gpu = fakeAdlxGpu("AMD Radeon RX 7900 XTX");
  gpu->metrics = {{Metric::temperature, 55.5}, {Metric::hotspot_temperature, 71.25}};
  gpu->failing = {Metric::intake_temperature};
  gpu->metrics_v1 = false;
  AdlxSession session(fakeAdlxDriver(scriptOf({gpu, fakeAdlxGpu("AMD Radeon RX 7600")})));
  EXPECT_EQ(session.metricsDump("AMD Radeon RX 7900 XTX"),
            "adlx: dll=loaded available=yes gpus=2\n"
            "  match: AMD Radeon RX 7900 XTX\n"
            "  GPUTemperature (edge)              supported=yes value=55.50 C\n"
            "  GPUHotspotTemperature (junction)   supported=yes value=71.25 C\n"
            "  GPUIntakeTemperature (intake air)  supported=yes value=n/a\n"
            "  GPUMemoryTemperature (VRAM)        [IADLXGPUMetrics1 QI: null on this driver]\n"
            "  concentration_index (junction-edge) = 15.75 C\n");

  gpu->metrics = {{Metric::memory_temperature, 80}};
  gpu->metrics_v1 = true;
  const std::string head = "adlx: dll=loaded available=yes gpus=2\n  match: AMD Radeon RX 7900 XTX\n";
  EXPECT_EQ(session.metricsDump("AMD Radeon RX 7900 XTX"),
            head +
            "  GPUTemperature (edge)              supported=no  value=n/a\n"
            "  GPUHotspotTemperature (junction)   supported=no  value=n/a\n"
            "  GPUIntakeTemperature (intake air)  supported=yes value=n/a\n"
            "  GPUMemoryTemperature (VRAM)        supported=yes value=80.00 C\n");
  EXPECT_EQ(session.metricsDump("Radeon"), "adlx: dll=loaded available=yes gpus=2\n  (no GPU matched \"Radeon\")\n");
}

TEST(AdlxDumps, TuningDumpShowsTheSlidersAndTheirRanges) {
  auto gpu = fakeAdlxGpu("A");
  gpu->max_freq_range = {{500, 3000}};
  gpu->max_freq = 2700;
  gpu->min_freq = 500;
  gpu->power_range = {{-10, 15}};
  gpu->power_limit = 5;
  gpu->power_default = 0;
  auto script = scriptOf({gpu});
  AdlxSession session(fakeAdlxDriver(script));
  EXPECT_EQ(session.tuningDump("A"),
            "adlx-tuning: dll=loaded available=yes\n"
            "  support: ManualGFX=yes ManualPower=yes Auto=no Preset=no\n"
            "  GFX2: maxFreq cur=2700 MHz range=[500..3000] | minFreq cur=500 | volt range=[700..1150] mV\n"
            "  Power: limit cur=5 % default=0 range=[-10..15] %\n");

  gpu->manual_graphics = false;
  gpu->power_v1 = false;
  EXPECT_EQ(session.tuningDump("A"),
            "adlx-tuning: dll=loaded available=yes\n"
            "  support: ManualGFX=no ManualPower=yes Auto=no Preset=no\n"
            "  GFX2: (ManualGFXTuning2 QI null -- SKU uses the v1 state-list shape, no direct max-freq slider)\n"
            "  Power: limit cur=5 % default=n/a range=[-10..15] %\n");
  script->tuning_services = false;
  EXPECT_EQ(session.tuningDump("A"), "adlx-tuning: dll=loaded available=yes\n  (GPUTuningServices unavailable)\n");
}

}  // namespace
}  // namespace xk::adlx_bridge_test
