/*
 * Checks what a telemetry backend answers when it implements no more than the interface demands,
 * and how reading states and throttle masks are interpreted. A minimal backend overrides the
 * required operations, so the optional calls in the first test land on the base class defaults.
 * Those defaults pair an empty value with a state, and the state is what tells "no reading" from a
 * measured zero. The other two tests call the free helper functions directly and need no backend.
 */
#include "hal/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace xk::telemetry_test {
namespace {

constexpr ReadingState kNs = ReadingState::not_supported;

// A backend that offers only the operations every backend must implement.
class RequiredOnly : public IGpuTelemetry {
 public:
  Result<DeviceProps> identity() override { return DeviceProps{}; }
  Result<MemoryInfo> memory() override { return MemoryInfo{}; }
  // The one override with a distinctive value: the end of the first test reads 40 back, which a
  // default Reading would not give.
  Reading temperature() override { return {40.0f, ReadingState::collected}; }
  PowerReading power() override { return {}; }
  ClockReading clocks() override { return {}; }
  UtilizationReading utilization() override { return {}; }
  ThrottleReasons throttleReasons() override { return {}; }
  EccCounters eccCounters() override { return {}; }
  RowRemapReading rowRemap() override { return {}; }
  SramEccReading sramEcc() override { return {}; }
  RetiredPagesReading retiredPages() override { return {}; }
  XidEvents xidEvents() override { return {}; }
  NvLinkReading nvlink() override { return {}; }
};

// A counter without a reading must be zero in both number and time and say not_supported, so a
// caller cannot take the zero for "never throttled".
void expectNoValue(const ViolationTime& t) {
  EXPECT_EQ(t.violation_ns, 0u);
  EXPECT_EQ(t.state, kNs);
  EXPECT_EQ(t.reference_time, 0u);
}

// An optional operation added to the interface with a default belongs here too, since a backend
// that does not override it hands that default to its callers.
TEST(TelemetryInterface, RequiredOnlyBackendAnswersEveryDefault) {
  RequiredOnly t;
  EXPECT_EQ(t.auxLibrary(), AuxLibrary::none);

  const ViolationTimes v = t.violationTimes();
  EXPECT_EQ(v.reference_time, 0u);
  EXPECT_EQ(v.reference_state, kNs);
  EXPECT_EQ(v.state, kNs);
  for (const ViolationTime* e : {&v.power, &v.thermal, &v.sync_boost, &v.board_limit, &v.low_utilization,
                                 &v.reliability, &v.total_app_clocks, &v.total_base_clocks})
    expectNoValue(*e);

  const RunningProcesses p = t.runningProcesses();
  EXPECT_TRUE(p.compute.empty());
  EXPECT_TRUE(p.graphics.empty());
  EXPECT_EQ(p.compute_state, kNs);
  EXPECT_EQ(p.graphics_state, kNs);
  EXPECT_EQ(p.state, kNs);

  const GpuModes m = t.modes();
  EXPECT_FALSE(m.hasAny());
  EXPECT_EQ(m.state, kNs);

  const DeclaredMemory d = t.declaredMemory();
  EXPECT_EQ(d.type_code, 0);
  // The vendor code defaults to -1 while the type code defaults to 0, so here 0 does not mean
  // absent.
  EXPECT_EQ(d.vendor_code, -1);
  EXPECT_EQ(d.state, kNs);

  const ModulePowerReading mp = t.modulePower();
  for (const Reading& r : {mp.average_w, mp.current_limit_w, mp.default_limit_w}) {
    EXPECT_EQ(r.value, 0.0f);
    EXPECT_EQ(r.state, kNs);
  }
  EXPECT_EQ(mp.state, kNs);

  const UintReading action = t.recoveryAction();
  EXPECT_EQ(action.value, 0u);
  EXPECT_EQ(action.state, kNs);

  const RepairStatus rs = t.repairStatus();
  EXPECT_FALSE(rs.channel_repair_pending);
  EXPECT_FALSE(rs.tpc_repair_pending);
  EXPECT_EQ(rs.state, kNs);

  const FanReading f = t.fanSpeed();
  // Summing checks several fields in one go; a failure shows the total, not which field was
  // nonzero.
  EXPECT_EQ(f.fan_count + f.percent + f.rpm + f.min_rpm + f.rpm_fans, 0u);
  EXPECT_EQ(f.rpm_state, kNs);
  EXPECT_EQ(f.percent_state, kNs);
  EXPECT_EQ(f.state, kNs);

  const TemperatureThresholds th = t.temperatureThresholds();
  EXPECT_EQ(th.slowdown_c + th.shutdown_c + th.gpu_max_c + th.memory_max_c + th.acoustic_min_c +
                th.acoustic_current_c + th.acoustic_max_c,
            0u);
  for (ReadingState s : {th.shutdown_state, th.gpu_max_state, th.memory_max_state, th.acoustic_state, th.state})
    EXPECT_EQ(s, kNs);

  const EccMode em = t.eccMode();
  EXPECT_FALSE(em.enabled || em.pending_enabled || em.change_pending);
  EXPECT_EQ(em.state, kNs);

  for (const Reading& r : {t.hotspotTemperature(), t.memoryTemperature(), t.preciseEdgeTemperature()}) {
    EXPECT_EQ(r.value, 0.0f);
    EXPECT_EQ(r.state, kNs);
  }
  // The exception among these defaults: the library's state is collected although auxLibrary()
  // answers none. Having no auxiliary library is not an error state.
  EXPECT_EQ(t.auxLibraryState(), ReadingState::collected);

  const UintReading mv = t.coreVoltage();
  EXPECT_EQ(mv.value, 0u);
  EXPECT_EQ(mv.state, kNs);

  const ClockReading mc = t.maxClocks();
  EXPECT_EQ(mc.graphics_mhz + mc.sm_mhz + mc.memory_mhz + mc.video_mhz, 0u);
  for (ReadingState s : {mc.sm_state, mc.memory_state, mc.video_state, mc.state}) EXPECT_EQ(s, kNs);

  const PcieLinkReading pl = t.pcieLink();
  EXPECT_EQ(pl.current_gen + pl.max_gen + pl.current_width + pl.max_width + pl.counter_mask, 0u);
  for (uint64_t c : pl.counters) EXPECT_EQ(c, 0u);
  EXPECT_EQ(pl.unsupported_requests + pl.lcrc_errors, 0u);
  EXPECT_TRUE(pl.lane_errors.empty());
  for (ReadingState s :
       {pl.current_gen_state, pl.current_width_state, pl.link_state, pl.counters_state, pl.state})
    EXPECT_EQ(s, kNs);

  const SupportedClocks sc = t.supportedMemoryClocks();
  EXPECT_TRUE(sc.mhz.empty());
  EXPECT_EQ(sc.state, kNs);

  // Locking reports through its return value that there is no control. The reset returns nothing
  // to check, so the test just shows that it can be called without a lock, and that the required
  // temperature still answers afterwards.
  EXPECT_EQ(t.lockMemoryClocks(7000), kNs);
  t.resetMemoryClocks();
  EXPECT_EQ(t.temperature().value, 40.0f);
}

// Going through raw integers lets the table include 6 and -1, which match no named state: they
// must give "unknown" and count as unusable. Of the named states, collected and estimated are
// usable; stale is not.
TEST(TelemetryInterface, StateNamesAndUsability) {
  struct Case {
    int32_t value;
    const char* name;
    bool usable;
  };
  const Case cases[] = {
      {0, "collected", true},  {1, "not_supported", false}, {2, "permission_denied", false},
      {3, "unavailable", false}, {4, "stale", false},       {5, "estimated", true},
      {6, "unknown", false},   {-1, "unknown", false},
  };
  for (const Case& c : cases) {
    const auto state = static_cast<ReadingState>(c.value);
    EXPECT_STREQ(readingStateName(state), c.name) << c.value;
    EXPECT_EQ(readingUsable(state), c.usable) << c.value;
    // The Reading overload must decide by the state alone: the value is 1.0 in each case, whether
    // usable or not.
    EXPECT_EQ(readingUsable(Reading{1.0f, state}), c.usable) << c.value;
  }
  EXPECT_FALSE(readingUsable(Reading{}));
}

// The first argument holds the active reasons, the second the reasons the driver supports. 0x1ff
// covers the nine low bits and leaves out the extended pair, 0x200 and 0x400, so known is true but
// extended_known is false.
TEST(TelemetryInterface, ThrottleReasonsFromMask) {
  const ThrottleReasons idle = throttleReasonsFromMask(kThrottleGpuIdle, 0x1ff);
  EXPECT_TRUE(idle.gpu_idle);
  EXPECT_TRUE(idle.known);
  EXPECT_FALSE(idle.extended_known);
  EXPECT_EQ(idle.state, ReadingState::collected);

  // 0x7ff sets eleven bits, one for each of the eleven reasons listed; extended_known follows from
  // the supported mask.
  const ThrottleReasons all = throttleReasonsFromMask(0x7ff, 0x7ff);
  for (bool b : {all.gpu_idle, all.applications_clocks, all.sw_power_cap, all.hw_slowdown, all.sync_boost,
                 all.sw_thermal, all.hw_thermal, all.hw_power_brake, all.display_clock, all.reliability,
                 all.board_limit, all.extended_known})
    EXPECT_TRUE(b);

  // Only one of the two extended bits supported: they do not count.
  EXPECT_FALSE(throttleReasonsFromMask(kThrottleReliability, kThrottleReliability).extended_known);
  // The supported mask 0x600 holds just the extended pair, yet the brake is still reported: active
  // bits are not filtered by the mask. The brake does not imply hw_slowdown either.
  const ThrottleReasons brake = throttleReasonsFromMask(kThrottleHwPowerBrake | kThrottleBoardLimit, 0x600);
  EXPECT_TRUE(brake.hw_power_brake);
  EXPECT_TRUE(brake.board_limit);
  EXPECT_FALSE(brake.reliability);
  EXPECT_FALSE(brake.hw_slowdown);
  EXPECT_TRUE(brake.extended_known);
}

}  // namespace
}  // namespace xk::telemetry_test
