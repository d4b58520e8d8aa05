/*
 * Checks NvmlTelemetry and the session around it against a fake NVML library driven by JSON
 * scripts. A later script is merged into the earlier ones and null removes a key, so tests patch
 * one part of a card and must clear what an earlier patch left. NvmlTelemetryTest opens a session
 * on one card with a matching nvapi sensor and asks the device for readings. NvmlWithoutEntries
 * builds the device directly on a loaded library, so that single entry points can be taken away.
 * Across both, a refused query becomes a state on its own part where possible, and some refusals
 * are remembered so the driver is not asked again.
 */
#include "hal/telemetry/nvml_telemetry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/fake_nvml.h"
#include "tests/support/reading_states.h"
#include "tests/support/temp_dir.h"

namespace xk::nvml_telemetry_test {
namespace {

using test::kCollected;
using test::kNotSupported;
using test::kUnavailable;
using test::kEstimated;
using test::FakeNvml;

// One RTX 3090-like card on bus 1; nvapi sees the same bus.
constexpr const char* kOneCard = R"({
  "driver_version": "550.54.14", "nvml_version": "12.550.54.14",
  "cards": {"0": {
    "name": "NVIDIA GeForce RTX 3090", "uuid": "GPU-1111", "serial": "1320121000001",
    "pci": {"bus_id": "00000000:01:00.0", "bus": 1, "device_id": 570691806, "subsystem_id": 948180066},
    "arch": 7, "brand": 5, "part_number": "900-1G136-2530-000", "inforom": "G001.0000.03.03",
    "bar1": 268435456, "vbios": "94.02.42.00.A9", "driver_model": [1, 1], "display_active": 1,
    "memory": [25769803776, 25000000000],
    "temperature": 60, "power_mw": 250500, "enforced_mw": 350000, "default_mw": 350000,
    "constraints_mw": [100000, 400000],
    "clocks": {"0": 1695, "1": 1695, "2": 9751, "3": 1515},
    "fan_percent": 45, "fan_rpm": [1500, 1450],
    "ecc": {"0:0": 3, "1:0": 0, "0:1": 12, "1:1": 1}, "ecc_mode": [1, 1]
  }},
  "nvapi": {"gpus": [{"bus": 1, "sensors": {"9": 17920}}]}
})";

// The session is declared last and so destroyed first, while the fake library it calls into and
// the temporary data folder still exist.
class NvmlTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XK_DATA_DIR", store.path().c_str(), 1);  // the session looks for leftover clock locks
    fake.script(kOneCard);
  }

  // Opens the session; the first device.
  IGpuTelemetry& open() {
    // The checks are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which this function cannot do.
    auto opened = openNvmlTelemetry();
    EXPECT_TRUE(opened) << opened.error().context;
    // Replaces any earlier session, so a reference from a previous open() must not be used after
    // this one.
    session = std::move(opened).value();
    EXPECT_FALSE(session.devices.empty());
    return *session.devices.front();
  }

  test::TempDir store;
  FakeNvml fake{XK_FAKE_NVML, true};
  NvmlSession session;
};

TEST_F(NvmlTelemetryTest, SessionCarriesTheLibraryFactsAndOneDevicePerCard) {
  IGpuTelemetry& card = open();
  EXPECT_EQ(session.host.vendor, Vendor::NVIDIA);
  EXPECT_EQ(session.host.driver_version, "550.54.14");
  EXPECT_EQ(session.host.nvml_version, "12.550.54.14");
  EXPECT_EQ(session.devices.size(), 1u);
  // The nvapi GPU is matched to the card by bus number, and both are scripted on bus 1.
  EXPECT_EQ(card.auxLibrary(), AuxLibrary::nvapi);
  EXPECT_EQ(card.auxLibraryState(), kCollected);
}

TEST_F(NvmlTelemetryTest, RefusedHandles) {
  struct Case {
    const char* script;
    size_t devices;       // when the session opens
    const char* failure;  // when it does not
  };
  // The refusal code matters. A card refused with 4 is left out, while one refused with 9 is still
  // listed. If all cards are refused with 4 the opening fails, but a count of 0 is a valid session
  // with no devices.
  const Case cases[] = {
      {R"({"cards": {"0": {"handle_status": 4}, "1": {"name": "B"}}})", 1, nullptr},
      {R"({"cards": {"0": {"handle_status": 0}, "1": {"handle_status": 9}}})", 2, nullptr},
      {R"({"cards": {"0": {"handle_status": 4}, "1": {"handle_status": 4}}})", 0,
       "nvmlDeviceGetHandleByIndex failed for all 2 device(s)"},
      {R"({"count": 0})", 0, nullptr},
      {R"({"count_status": 9})", 0, "nvmlDeviceGetCount: Driver Not Loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Clears the card from SetUp and the values of the previous case. Without this, the merge
    // would leave old cards beside the new ones and the device counts would be wrong.
    fake.script(R"({"cards": null, "count": null, "count_status": null})");
    fake.script(c.script);
    auto opened = openNvmlTelemetry();
    if (c.failure != nullptr) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, FailureKind::driver_error);
      EXPECT_EQ(opened.error().context, c.failure);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().context;
    EXPECT_EQ(opened->devices.size(), c.devices);
  }
}

TEST_F(NvmlTelemetryTest, UnopenedCardIsListedWithItsReason) {
  // Adds a second card next to the working one, so the list has to keep both and their order.
  fake.script(R"({"cards": {"1": {"handle_status": 9}}})");
  open();
  ASSERT_EQ(session.devices.size(), 2u);
  IGpuTelemetry& unopened = *session.devices[1];
  auto identity = unopened.identity();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().context, "nvmlDeviceGetHandleByIndex(1): Driver Not Loaded");
  EXPECT_EQ(unopened.memory().error().context, "nvmlDeviceGetHandleByIndex(1): Driver Not Loaded");
  // The refusal text goes to the queries that can carry an error. Sensor readings have a state
  // only and show unavailable, while readings that depend on nvapi show not_supported.
  EXPECT_EQ(unopened.temperature().state, kUnavailable);
  EXPECT_EQ(unopened.eccCounters().state, kUnavailable);
  EXPECT_TRUE(unopened.retiredPages().retirement_counts);
  EXPECT_EQ(unopened.auxLibraryState(), kNotSupported);
  EXPECT_EQ(unopened.hotspotTemperature().state, kNotSupported);
}

TEST_F(NvmlTelemetryTest, IdentityFromEveryQuery) {
  auto identity = open().identity();
  ASSERT_TRUE(identity) << identity.error().context;
  const DeviceProps& p = *identity;
  EXPECT_EQ(p.vendor, Vendor::NVIDIA);
  EXPECT_EQ(p.model, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(p.uuid, "GPU-1111");
  EXPECT_EQ(p.serial, "1320121000001");
  EXPECT_EQ(p.pci_bus_id, "00000000:01:00.0");
  // The script gives this id in decimal: 570691806 is 0x220410DE, with the device in the upper
  // half and the vendor in the lower. The subsystem id 948180066 is 0x38841462 in the same layout,
  // and its lower half selects the board maker.
  EXPECT_EQ(p.pci_device_id, 0x220410DEu);
  EXPECT_EQ(p.pci_subsystem_id, 0x38841462u);
  EXPECT_EQ(p.board_subvendor, "MSI");
  // Neither the die nor the ROP count is in the script. Both are worked out from what the card
  // reports.
  EXPECT_EQ(p.die, "GA102");
  EXPECT_EQ(p.rop_count, 112u);
  EXPECT_EQ(p.arch, "Ampere");
  EXPECT_EQ(p.brand, "GeForce");
  EXPECT_EQ(p.board_part_number, "900-1G136-2530-000");
  EXPECT_EQ(p.inforom_version, "G001.0000.03.03");
  EXPECT_EQ(p.bar1_bytes, 268435456u);
  EXPECT_EQ(p.vbios_version, "94.02.42.00.A9");
  EXPECT_FALSE(p.wddm);
  EXPECT_TRUE(p.display_active);
}

TEST_F(NvmlTelemetryTest, IdentityKeepsDefaultsForRefusedParts) {
  struct Case {
    const char* patch;
    const char* arch;
    const char* brand;
  };
  // Brand and architecture are optional parts. A refused brand stays empty and an unlisted
  // architecture number becomes Unknown, and in both cases the identity as a whole still succeeds.
  const Case cases[] = {
      {R"({"cards": {"0": {"status": {"nvmlDeviceGetBrand": 4}}}})", "Ampere", ""},
      {R"({"cards": {"0": {"arch": 11}}})", "Unknown", "GeForce"},
  };
  IGpuTelemetry& card = open();
  for (const auto& c : cases) {
    // Two steps restore the card: the base script puts the architecture back, and the null removes
    // the forced status, a key the base script does not contain and so could not overwrite.
    fake.script(kOneCard);
    fake.script(R"({"cards": {"0": {"status": null}}})");
    fake.script(c.patch);
    auto identity = card.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->arch, c.arch);
    EXPECT_EQ(identity->brand, c.brand);
  }
  // The name is the one part here whose refusal fails the whole identity, and the error names the
  // query together with the status text.
  fake.script(R"({"cards": {"0": {"status": {"nvmlDeviceGetName": 15}}}})");
  auto failed = card.identity();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FailureKind::driver_error);
  EXPECT_EQ(failed.error().context, "nvmlDeviceGetName: Unknown Error");
}

TEST_F(NvmlTelemetryTest, MemoryAndItsFailureKinds) {
  IGpuTelemetry& card = open();
  auto memory = card.memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 25769803776u);
  EXPECT_EQ(memory->free_bytes, 25000000000u);

  // The failure kind tells a caller whether the query can work at all, needs more rights or hit a
  // driver problem. An unlisted kind would fall through to none of these, so each status is tried
  // on the same open card.
  const std::pair<int, FailureKind> cases[] = {{3, FailureKind::unsupported},
                                               {4, FailureKind::permission_denied},
                                               {9, FailureKind::driver_error}};
  for (const auto& [status, kind] : cases) {
    fake.script(R"({"cards": {"0": {"status": {"nvmlDeviceGetMemoryInfo": )" + std::to_string(status) + "}}}}");
    auto failed = card.memory();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kind);
    // A search that may start only at position 0 works as a test for the beginning of the text.
    // The status wording after it is left open.
    EXPECT_EQ(failed.error().context.rfind("nvmlDeviceGetMemoryInfo: ", 0), 0u);
  }
}

TEST_F(NvmlTelemetryTest, SensorsLimitsAndClocks) {
  IGpuTelemetry& card = open();
  EXPECT_EQ(card.temperature(), (Reading{60.0f, kCollected}));

  const PowerReading power = card.power();
  EXPECT_EQ(power.state, kCollected);
  // The driver reports milliwatts, so 250500 becomes 250.5 W. The maximum limit is the upper of
  // the two constraints, 400000 mW or 400 W.
  EXPECT_FLOAT_EQ(power.power_w, 250.5f);
  EXPECT_FLOAT_EQ(power.enforced_limit_w, 350.0f);
  EXPECT_FLOAT_EQ(power.default_limit_w, 350.0f);
  EXPECT_FLOAT_EQ(power.max_limit_w, 400.0f);
  EXPECT_EQ(power.limit_ratio_state, kNotSupported);

  const ClockReading clocks = card.clocks();
  EXPECT_EQ(clocks.state, kCollected);
  // The keys of the scripted clocks are the NVML clock types: 0 is graphics, 2 memory and 3 video.
  // No maximum clocks are scripted, so that query answers not_supported.
  EXPECT_EQ(clocks.graphics_mhz, 1695u);
  EXPECT_EQ(clocks.memory_mhz, 9751u);
  EXPECT_EQ(clocks.video_mhz, 1515u);
  EXPECT_EQ(card.maxClocks().state, kNotSupported);

  // When the power draw itself is refused the limits are dropped as well, although the driver
  // would still answer for them. The reading holds nothing but the refusal.
  fake.script(R"({"cards": {"0": {"status": {"nvmlDeviceGetPowerUsage": 4}}}})");
  EXPECT_EQ(card.power(), PowerReading{.state = ReadingState::permission_denied});
}

TEST_F(NvmlTelemetryTest, HotspotDecision) {
  struct Case {
    int hotspot_c;  // the edge reads 60
    ReadingState third;
    ReadingState after_jump;  // once the sensor then reads 80
  };
  // One degree above the edge three times switches the hotspot off for good; five degrees above
  // is withheld twice, then believed from the third reading on.
  const Case cases[] = {{61, kNotSupported, kNotSupported}, {65, kEstimated, kEstimated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotspot_c);
    // The sensor value counts in 1/256 of a degree, so 61 degrees are sent as 15616, and the 20480
    // used further down means 80.
    fake.script(R"({"nvapi": {"gpus": [{"bus": 1, "sensors": {"9": )" + std::to_string(c.hotspot_c * 256) + "}}]}}");
    // A new session for each case starts the decision afresh. With the device of the first case
    // the switched-off hotspot would carry over into the second.
    IGpuTelemetry& card = open();
    EXPECT_EQ(card.hotspotTemperature().state, kNotSupported);
    EXPECT_EQ(card.hotspotTemperature().state, kNotSupported);
    EXPECT_EQ(card.hotspotTemperature().state, c.third);
    // A jump to 80 degrees would look believable on its own. It must not bring back a hotspot that
    // was already judged to be a copy of the edge, and it must not disturb one that was accepted.
    fake.script(R"({"nvapi": {"gpus": [{"bus": 1, "sensors": {"9": 20480}}]}})");
    EXPECT_EQ(card.hotspotTemperature().state, c.after_jump);
  }
}

TEST_F(NvmlTelemetryTest, FanSpeeds) {
  IGpuTelemetry& card = open();
  FanReading fan = card.fanSpeed();
  EXPECT_EQ(fan.state, kCollected);
  EXPECT_EQ(fan.percent, 45u);
  EXPECT_EQ(fan.fan_count, 2u);
  // The two fans turn at 1500 and 1450. Both are counted, and the slower one is kept apart as the
  // minimum so that a lagging fan can be noticed.
  EXPECT_EQ(fan.rpm, 1500u);
  EXPECT_EQ(fan.rpm_state, kCollected);
  EXPECT_EQ(fan.min_rpm, 1450u);
  EXPECT_EQ(fan.rpm_fans, 2u);

  // An implausible speed is no speed, but the percentage still counts.
  fake.script(R"({"cards": {"0": {"fan_rpm": [65000]}}})");
  fan = card.fanSpeed();
  EXPECT_EQ(fan.rpm_state, kUnavailable);
  EXPECT_EQ(fan.rpm, 0u);
  EXPECT_EQ(fan.rpm_fans, 0u);
  EXPECT_EQ(fan.percent_state, kCollected);
}

TEST_F(NvmlTelemetryTest, RefusedQueriesAreLatchedOff) {
  // Each field entry starts with its status, and all three power fields are refused here. If one
  // of them had succeeded there would be a reason to ask again.
  fake.script(R"({"cards": {"0": {"status": {"nvmlDeviceGetFanSpeed": 3},
                  "fields": {"185:1": [3, 1, 0], "190:1": [2, 1, 0], "189:1": [3, 1, 0]}}}})");
  IGpuTelemetry& card = open();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(card.fanSpeed(), FanReading{});
    EXPECT_EQ(card.modulePower(), ModulePowerReading{});
  }
  // Three rounds lead to one call each, so the refusal is remembered. The single field call also
  // shows that the three power fields are requested together in one batch.
  EXPECT_EQ(fake.calls("nvmlDeviceGetFanSpeed"), 1);
  EXPECT_EQ(fake.calls("nvmlDeviceGetFieldValues"), 1);
}

TEST_F(NvmlTelemetryTest, ModulePowerFromItsFields) {
  // An entry holds the status, the value type and the value in milliwatts. The three fields use
  // different integer types on purpose: 412000 becomes 412 W and 500000 becomes 500 W whatever
  // their width, and the signed type makes the negative value possible.
  fake.script(R"({"cards": {"0": {"fields": {"185:1": [0, 3, 412000], "190:1": [0, 1, 500000],
                                             "189:1": [0, 4, -5]}}}})");
  const ModulePowerReading power = open().modulePower();
  EXPECT_EQ(power.state, kCollected);
  EXPECT_EQ(power.average_w, (Reading{412.0f, kCollected}));
  EXPECT_EQ(power.current_limit_w, (Reading{500.0f, kCollected}));
  EXPECT_EQ(power.default_limit_w.state, kUnavailable);  // a negative power is no power
}

TEST_F(NvmlTelemetryTest, XidEventsAreHandedOutOnce) {
  fake.script(R"({"cards": {"0": {"events": [[8, 79], [8, 48]]}}})");
  IGpuTelemetry& card = open();
  const XidEvents first = card.xidEvents();
  EXPECT_EQ(first.state, kCollected);
  // Both waiting events arrive in one call and in the order they occurred. The next call finds
  // none, which is a good reading with an empty list and not a failure.
  EXPECT_EQ(first.events, (std::vector<XidEvent>{{79, 0}, {48, 0}}));
  const XidEvents second = card.xidEvents();
  EXPECT_EQ(second.state, kCollected);
  EXPECT_TRUE(second.events.empty());
  // The event set is kept between calls. Creating a new one each time would lose events that
  // arrive between two reads.
  EXPECT_EQ(fake.calls("nvmlEventSetCreate"), 1);
}

TEST_F(NvmlTelemetryTest, XidEventsRefusedRegistrationIsLatched) {
  fake.script(R"({"cards": {"0": {"status": {"nvmlDeviceRegisterEvents": 3}}}})");
  IGpuTelemetry& card = open();
  EXPECT_EQ(card.xidEvents(), (XidEvents{{}, kNotSupported}));
  EXPECT_EQ(card.xidEvents(), (XidEvents{{}, kNotSupported}));
  // The second call returns the remembered refusal without trying to register again. The set
  // created for the first attempt is freed at once, so the refusal leaks nothing.
  EXPECT_EQ(fake.calls("nvmlDeviceRegisterEvents"), 1);
  EXPECT_EQ(fake.calls("nvmlEventSetFree"), 1);
}

TEST_F(NvmlTelemetryTest, PcieLaneCountsAreAllOrNothing) {
  // The field order is the counter order: field 94 fills counters[0] and field 173, the ninth,
  // fills counters[8]. Thirteen fields were read, which gives the thirteen low bits of the mask
  // 0x1FFF. Fields 181 and 182 also appear under names of their own, as 7 and 2.
  std::string fields = R"("94": [0, 3, 1], "95": [0, 3, 0], "169": [0, 3, 2], "175": [0, 3, 0],
      "176": [0, 3, 0], "178": [0, 3, 0], "177": [0, 3, 0], "174": [0, 3, 0], "173": [0, 3, 5],
      "179": [0, 3, 0], "180": [0, 1, 0], "181": [0, 1, 7], "182": [0, 6, 2])";
  // Lane n is given n errors, so finding 15 at index 15 shows that the lanes keep their order and
  // that none is skipped.
  for (int lane = 0; lane < 16; ++lane) fields += ", \"183:" + std::to_string(lane) + "\": [0, 3, " + std::to_string(lane) + "]";
  fake.script(R"({"cards": {"0": {"pcie": [4, 16, 4, 16], "fields": {)" + fields + "}}}}");
  IGpuTelemetry& card = open();

  PcieLinkReading link = card.pcieLink();
  EXPECT_EQ(link.state, kCollected);
  EXPECT_EQ(link.current_gen, 4u);
  EXPECT_EQ(link.max_width, 16u);
  EXPECT_EQ(link.counters_state, kCollected);
  EXPECT_EQ(link.counters[0], 1u);
  EXPECT_EQ(link.counters[8], 5u);
  EXPECT_EQ(link.counter_mask, 0x1FFFu);
  EXPECT_EQ(link.unsupported_requests, 7u);
  EXPECT_EQ(link.lcrc_errors, 2u);
  ASSERT_EQ(link.lane_errors.size(), 16u);
  EXPECT_EQ(link.lane_errors[15], 15u);

  // A single refused lane empties the whole lane list, because a shorter list could not tell which
  // lane is missing. The counters of the link are not affected.
  fake.script(R"({"cards": {"0": {"fields": {"183:3": [15, 3, 0]}}}})");
  link = card.pcieLink();
  EXPECT_EQ(link.counters_state, kCollected);
  EXPECT_TRUE(link.lane_errors.empty());

  fake.script(R"({"cards": {"0": {"fields": {"180": [3, 3, 0]}}}})");
  EXPECT_EQ(card.pcieLink().counters_state, kNotSupported);  // ten of eleven is not the set
}

TEST_F(NvmlTelemetryTest, EccCountersAndTheirAggregateState) {
  struct Case {
    const char* statuses;  // forced statuses of the aggregate queries
    ReadingState aggregate;
    uint64_t corrected;
  };
  // The keys are error kind and scope: 0:0 is volatile corrected, 0:1 aggregate corrected and 1:1
  // aggregate uncorrected. If either aggregate query is refused, the aggregate state carries that
  // refusal, but a corrected count that was read is still kept as 12.
  const Case cases[] = {
      {R"({})", kCollected, 12},
      {R"({"1:1": 3})", kNotSupported, 12},
      {R"({"1:1": 4})", ReadingState::permission_denied, 12},
      {R"({"0:1": 3})", kNotSupported, 0},
  };
  IGpuTelemetry& card = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    // Merging an empty object changes nothing, so the forced statuses of the case before have to
    // be removed explicitly.
    fake.script(R"({"cards": {"0": {"ecc_status": null}}})");
    fake.script(R"({"cards": {"0": {"ecc_status": )" + std::string(c.statuses) + "}}}");
    const EccCounters ecc = card.eccCounters();
    EXPECT_EQ(ecc.state, kCollected);
    EXPECT_EQ(ecc.volatile_corrected, 3u);
    EXPECT_EQ(ecc.volatile_uncorrected_state, kCollected);
    EXPECT_EQ(ecc.aggregate_state, c.aggregate);
    EXPECT_EQ(ecc.aggregate_corrected, c.corrected);
  }
  const EccMode mode = card.eccMode();
  EXPECT_TRUE(mode.enabled);
  // The current and the pending mode are both 1. A change is pending only when the two differ.
  EXPECT_FALSE(mode.change_pending);
}

TEST_F(NvmlTelemetryTest, ThrottleReasonsKeepTheSupportedMaskOnceRead) {
  // 68 is 64 + 4, the bits for hardware thermal slowdown and software power cap. The supported
  // mask is refused, so the reasons are still usable but the extended ones cannot be called known.
  fake.script(R"({"cards": {"0": {"reasons": 68, "status": {"supportedReasons": 15}}}})");
  IGpuTelemetry& card = open();
  ThrottleReasons reasons = card.throttleReasons();
  EXPECT_EQ(reasons.state, kCollected);
  EXPECT_TRUE(reasons.sw_power_cap);
  EXPECT_TRUE(reasons.hw_thermal);
  EXPECT_FALSE(reasons.extended_known);

  fake.script(R"({"cards": {"0": {"supported_reasons": 2047, "status": null}}})");
  EXPECT_TRUE(card.throttleReasons().extended_known);
  EXPECT_TRUE(card.throttleReasons().extended_known);
  // One refused call and one successful one. The refusal was not remembered, so the mask was asked
  // for again, and after 2047 had been read the third reading used the kept value.
  EXPECT_EQ(fake.calls("supportedReasons"), 2);

  fake.script(R"({"cards": {"0": {"status": {"currentReasons": 9}}}})");
  reasons = card.throttleReasons();
  EXPECT_TRUE(reasons.known);
  // After a failed query the flags are cleared and not carried over from the last reading, where
  // hw_thermal was true.
  EXPECT_FALSE(reasons.hw_thermal);
  EXPECT_EQ(reasons.state, kUnavailable);
}

TEST_F(NvmlTelemetryTest, RunningProcessesWithUnknownMemory) {
  // 18446744073709551615 is the highest 64-bit value, which NVML uses when it cannot tell the
  // memory of a process. It must become an empty value, or sums over processes would be absurd.
  fake.script(R"({"cards": {"0": {"compute_processes": [[4242, 1048576], [4243, 18446744073709551615]]}}})");
  const RunningProcesses processes = open().runningProcesses();
  EXPECT_EQ(processes.state, kCollected);
  EXPECT_EQ(processes.graphics_state, kNotSupported);
  ASSERT_EQ(processes.compute.size(), 2u);
  EXPECT_EQ(processes.compute[0], (ProcessEntry{4242, 1048576u}));
  EXPECT_EQ(processes.compute[1], (ProcessEntry{4243, std::nullopt}));
}

TEST_F(NvmlTelemetryTest, MemoryClocksListLockAndReset) {
  fake.script(R"({"cards": {"0": {"memory_clocks": [9751, 9501, 5001, 810, 405]}}})");
  IGpuTelemetry& card = open();
  // The clocks are handed on in the order the driver lists them, highest first.
  EXPECT_EQ(card.supportedMemoryClocks(), (SupportedClocks{{9751, 9501, 5001, 810, 405}, kCollected}));
  EXPECT_EQ(card.lockMemoryClocks(5001), kCollected);
  card.resetMemoryClocks();
  EXPECT_EQ(fake.calls("nvmlDeviceSetMemoryLockedClocks"), 1);
  EXPECT_EQ(fake.calls("nvmlDeviceResetMemoryLockedClocks"), 1);
}

TEST_F(NvmlTelemetryTest, NvLinkCountsLinksUntilTheFirstUnknownOne) {
  fake.script(R"({"cards": {"0": {
      "nvlink": [{"state": 1, "version": 4, "counters": {"0": 2, "1": 1, "2": 3, "3": 4, "4": 0},
                  "remote_bus": "00000000:41:00.0", "remote_type": 0},
                 {"state": 0, "counters": {"0": 5}, "remote_type": 2}],
      "fields": {"215:1": [0, 3, 6]}}}})");
  // The script ends after two links, and the first unknown index ends the count. Link 1 is
  // inactive but exists, so link_count is 2 while active_links is 1.
  const NvLinkReading links = open().nvlink();
  EXPECT_EQ(links.state, kCollected);
  EXPECT_EQ(links.link_count, 2u);
  EXPECT_EQ(links.active_links, 1u);
  EXPECT_EQ(links.version, 4u);
  // The totals add up over the links, inactive ones included: replays are 2 + 5 = 7. Recoveries
  // are 1 from the counter of link 0 plus 6 from field 215 for link 1, which has no such counter.
  EXPECT_EQ(links.replay_total, 7u);
  EXPECT_EQ(links.recovery_total, 7u);  // link 1 from its field
  // Link 0 alone provides its two CRC counters, 3 + 4 = 7. crc_links says how many links stand
  // behind the total, so a low sum can be told apart from missing data.
  EXPECT_EQ(links.crc_total, 7u);
  EXPECT_EQ(links.crc_links, 1u);
  EXPECT_EQ(links.ecc_links, 1u);
  ASSERT_EQ(links.links.size(), 2u);
  EXPECT_EQ(links.links[0].remote_bus_id, "00000000:41:00.0");
  // The reported type is not the raw driver number: 0 in the script comes out as 1, while 2 stays
  // 2.
  EXPECT_EQ(links.links[0].remote_type, 1);
  EXPECT_EQ(links.links[1].remote_type, 2);
  EXPECT_EQ(links.links[1].crc_state, kNotSupported);
}

TEST(NvmlSession, MissingLibraryIsTheSessionsReason) {
  nvidiaLibraryNames().nvml = {"/nonexistent/libnvidia-ml.so.1"};
  auto opened = openNvmlTelemetry();
  // The loader's error is passed through unchanged, so the user reads about the missing library
  // and not about a failed session.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().context,
            "NVML library (libnvidia-ml.so.1) not found; is the NVIDIA driver installed?");
}

}  // namespace
}  // namespace xk::nvml_telemetry_test

namespace xk::nvml_telemetry_test {
namespace {

// A telemetry object over a library whose optional entry points the test takes away.
class NvmlWithoutEntries : public ::testing::Test {
 protected:
  // Loads the library without opening a session, which gives the test a writable table of entry
  // points. The device handle is fetched here, while the table is still complete.
  void SetUp() override {
    fake.script(R"({"cards": {"0": {"name": "A", "memory": [100, 50], "violation": {"0": [5, 7]},
      "fields": {"74": [0, 3, 900, 1234], "269": [3, 3, 0], "76": [0, 3, 5, 0], "77": [0, 0, 1.5],
                 "78": [4, 3, 0], "79": [2, 3, 0], "81": [0, 1, 40, 1300]}}}})");
    auto loaded = loadNvmlLibrary();
    ASSERT_TRUE(loaded) << loaded.error().context;
    library = std::move(loaded).value();
    ASSERT_EQ(library->nvmlDeviceGetHandleByIndex_v2(0, &device), nvml::kSuccess);
  }

  test::FakeNvml fake;
  // Declared after the fake so that it is destroyed first and its shutdown call still finds the
  // loaded library.
  std::unique_ptr<NvmlLibrary> library;
  nvml::Device device = nullptr;
};

TEST_F(NvmlWithoutEntries, ViolationTimesFromFieldsWhenThePolicyQueryIsMissing) {
  NvmlTelemetry card(*library, device, nullptr, 0);
  // The policy query gives a reference time of 5 and a violation time of 7. The field values
  // scripted for the same reason, 900 at 1234, must not be used while this query exists.
  EXPECT_EQ(card.violationTimes().power, (ViolationTime{7, kCollected, 5}));  // the policy query first

  // Cleared after the card was built, and the next call already takes the other path. The card
  // therefore looks at the shared table on each call and does not keep its own copy of the
  // pointers.
  library->nvmlDeviceGetViolationStatus = nullptr;
  const ViolationTimes times = card.violationTimes();
  EXPECT_EQ(times.state, kCollected);
  EXPECT_EQ(times.reference_state, kCollected);
  // A field entry may carry a timestamp as its fourth number. The common reference time is the one
  // of the power field, 1234, although the base clock field has a later one, 1300.
  EXPECT_EQ(times.reference_time, 1234u);
  EXPECT_EQ(times.power, (ViolationTime{900, kCollected, 1234}));
  EXPECT_EQ(times.thermal.state, kNotSupported);
  EXPECT_EQ(times.sync_boost, (ViolationTime{0, kUnavailable, 0}));  // no timestamp, no value
  EXPECT_EQ(times.board_limit.state, kUnavailable);                 // not an unsigned value
  EXPECT_EQ(times.low_utilization.state, ReadingState::permission_denied);
  EXPECT_EQ(times.reliability.state, kNotSupported);
  EXPECT_EQ(times.total_app_clocks.state, kNotSupported);  // has no field
  EXPECT_EQ(times.total_base_clocks, (ViolationTime{40, kCollected, 1300}));

  // With both sources gone nothing is left to ask, and the result equals a default-constructed
  // one.
  library->nvmlDeviceGetFieldValues = nullptr;
  EXPECT_EQ(card.violationTimes(), ViolationTimes{});
}

TEST_F(NvmlWithoutEntries, MissingEntriesAnswerNotSupported) {
  library->nvmlDeviceGetMemoryInfo = nullptr;
  // Waiting is the last step of reading events, but its absence is noticed before the first: no
  // event set is created that could not be used.
  library->nvmlEventSetWait_v2 = nullptr;
  // The null argument leaves the card without nvapi, so hotspot and core voltage, which have no
  // NVML source here, answer not_supported.
  NvmlTelemetry card(*library, device, nullptr, 0);
  auto memory = card.memory();
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().kind, FailureKind::unsupported);
  EXPECT_EQ(memory.error().context, "nvmlDeviceGetMemoryInfo symbol missing");
  EXPECT_EQ(card.xidEvents(), (XidEvents{{}, kNotSupported}));
  EXPECT_EQ(fake.calls("nvmlEventSetCreate"), 0);
  EXPECT_EQ(card.auxLibrary(), AuxLibrary::none);
  EXPECT_EQ(card.auxLibraryState(), kNotSupported);
  EXPECT_EQ(card.hotspotTemperature().state, kNotSupported);
  EXPECT_EQ(card.coreVoltage().state, kNotSupported);
}

}  // namespace
}  // namespace xk::nvml_telemetry_test
