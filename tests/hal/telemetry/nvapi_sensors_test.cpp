/*
 * Checks the readings taken through nvapi (hotspot, memory temperature, precise edge, core
 * voltage) against a scripted fake driver. Apart from the absent-library case, a test scripts JSON
 * into the fake, opens the library and queries it by PCI bus number. The GPU list with its sensor
 * masks is kept in the opened object, while sensor values come from the script in force at the
 * time of the query. That is why a test can rescript between queries without opening again.
 */
#include "hal/telemetry/nvapi_sensors.h"

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/fake_nvml.h"
#include "tests/support/reading_states.h"

namespace xk::nvapi_sensors_test {
namespace {

using test::kNotSupported;
using test::kEstimated;
using test::FakeNvml;

TEST(NvapiSensors, AbsentLibraryAnswersNothing) {
  nvidiaLibraryNames().nvapi.clear();
  // Even with no library name to try, the result can be dereferenced; absence shows up as a state
  // and not as a null handle.
  auto nvapi = openNvapiLibrary();
  EXPECT_EQ(nvapiState(*nvapi), kNotSupported);
  EXPECT_EQ(nvapiHotspot(*nvapi, 1).state, kNotSupported);
  EXPECT_EQ(nvapiMemoryTemperature(*nvapi, 1).state, kNotSupported);
  EXPECT_EQ(nvapiPreciseEdge(*nvapi, 1, 60.0f, 2.0f).state, kNotSupported);
  EXPECT_EQ(nvapiCoreVoltage(*nvapi, 1).state, kNotSupported);
  EXPECT_EQ(nvapiDump(*nvapi), "nvapi: lib=ABSENT getThermals=no ready=no gpus=0\n");
}

TEST(NvapiSensors, RefusedInitialisationIsNeverUnloaded) {
  FakeNvml fake(XK_FAKE_NVML, true);
  fake.script(R"({"nvapi": {"init": -1, "gpus": [{"bus": 1}]}})");
  {
    // The inner scope destroys the handle before the unload count is read, so an unload made on
    // destruction would be counted.
    auto nvapi = openNvapiLibrary();
    EXPECT_EQ(nvapiState(*nvapi), ReadingState::unavailable);
    EXPECT_EQ(nvapiHotspot(*nvapi, 1).state, kNotSupported);
  }
  EXPECT_EQ(fake.calls("nvapi.unload"), 0);
  fake.script(R"({"nvapi": {"init": 0}})");
  // The returned handle is a temporary that dies at the end of this statement, so the successful
  // init is paired with its unload at once.
  openNvapiLibrary();
  EXPECT_EQ(fake.calls("nvapi.unload"), 1);
}

TEST(NvapiSensors, SensorMaskStopsAtTheFirstRefusedBit) {
  FakeNvml fake(XK_FAKE_NVML, true);
  fake.script(R"({"nvapi": {"gpus": [{"bus": 3, "fail_bit": 10, "sensors": {"9": 19200}},
                                     {"bus": 4, "fail_bit": 0, "sensors": {"9": 19200}}]}})");
  auto nvapi = openNvapiLibrary();
  ASSERT_EQ(nvapi->gpus.size(), 2u);
  // Bits 0 to 9 are accepted and bit 10 is refused, which leaves ten low bits: 0x3FF.
  EXPECT_EQ(nvapi->gpus[0].sensor_mask, 0x3FFu);
  EXPECT_EQ(nvapi->gpus[1].sensor_mask, 0u);
  // An empty mask does not block the query: it is sent with mask 0, and raw 19200 / 256 gives
  // 75.0.
  EXPECT_EQ(nvapiHotspot(*nvapi, 4), (Reading{75.0f, kEstimated}));
  EXPECT_EQ(fake.lastNvapiMask(), 0u);
  EXPECT_EQ(nvapiHotspot(*nvapi, 5).state, kNotSupported);  // no GPU on that bus
  EXPECT_EQ(nvapiDump(*nvapi),
            "nvapi: lib=loaded getThermals=yes ready=yes gpus=2\n"
            "  gpu bus=0x03 valid_mask=0x000003ff:\n"
            "    values[9] = 75.00 C (raw 19200)\n"
            "  gpu bus=0x04 valid_mask=0x00000000:\n"
            "    values[9] = 75.00 C (raw 19200)\n");
}

TEST(NvapiSensors, ReadingsPassOnlyTheirRanges) {
  struct Case {
    const char* sensors;
    Reading hotspot;
    Reading precise_edge;  // against an edge of 60.0
  };
  // Raw values are 1/256 degree, so 25600 is 100.0. The hotspot comes from sensor 9, and the
  // precise edge must lie within 2.0 of 60.0: in the last row 62.5 and 57.0 are 2.5 and 3.0 away,
  // so neither passes.
  const Case cases[] = {
      {R"({"9": 65280})", {0, kNotSupported}, {0, kNotSupported}},  // 255.0 is not a temperature
      {R"({"9": 25600, "15": 20480})", {100.0f, kEstimated}, {0, kNotSupported}},
      // 61.5, 58.5 and 60.4: the closest; 61.5 and 58.5 tie, and a tie goes to the later sensor.
      {R"({"0": 15744, "1": 14976, "2": 15462})", {0, kNotSupported}, {15462 / 256.0f, kEstimated}},
      {R"({"0": 15744, "1": 14976})", {0, kNotSupported}, {58.5f, kEstimated}},
      {R"({"0": 16000, "1": 14592})", {0, kNotSupported}, {0, kNotSupported}},  // 62.5 and 57.0
  };
  FakeNvml fake(XK_FAKE_NVML, true);
  fake.script(R"({"nvapi": {"gpus": [{"bus": 1}]}})");
  auto nvapi = openNvapiLibrary();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sensors);
    fake.script(std::string(R"({"nvapi": {"gpus": [{"bus": 1, "sensors": )") + c.sensors + "}]}}");
    EXPECT_EQ(nvapiHotspot(*nvapi, 1), c.hotspot);
    EXPECT_EQ(nvapiPreciseEdge(*nvapi, 1, 60.0f, 2.0f), c.precise_edge);
  }
  // A failing thermal call gives unavailable, unlike an out-of-range value, which gives not
  // supported.
  fake.script(R"({"nvapi": {"gpus": [{"bus": 1, "thermal_status": -5}]}})");
  EXPECT_EQ(nvapiMemoryTemperature(*nvapi, 1).state, ReadingState::unavailable);
}

TEST(NvapiSensors, CoreVoltageBounds) {
  // The bounds apply to whole millivolts after a truncating division: 1500999 becomes 1500 and
  // passes, 1501000 becomes 1501 and fails, 299999 becomes 299 and fails.
  const std::pair<uint32_t, UintReading> cases[] = {
      {1500999, {1500, kEstimated}},
      {1501000, {0, kNotSupported}},
      {300000, {300, kEstimated}},
      {299999, {0, kNotSupported}},
  };
  FakeNvml fake(XK_FAKE_NVML, true);
  fake.script(R"({"nvapi": {"gpus": [{"bus": 1}]}})");
  auto nvapi = openNvapiLibrary();
  for (const auto& [microvolts, expected] : cases) {
    fake.script(R"({"nvapi": {"gpus": [{"bus": 1, "microvolts": )" + std::to_string(microvolts) + "}]}}");
    EXPECT_EQ(nvapiCoreVoltage(*nvapi, 1), expected) << microvolts;
  }
}

}  // namespace
}  // namespace xk::nvapi_sensors_test
