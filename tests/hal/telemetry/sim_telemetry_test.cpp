// A simulated card's readings follow what it runs, in the machine's time.
#include "hal/telemetry/sim_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "hal/sim/sim_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk::sim_telemetry_test {
namespace {

constexpr uint64_t kSecond = 1000000000;

struct NoArgs {
  int unused;
};
void idleTwin(KernelThread&, const NoArgs&) {}
// Ten minutes of load: the checks under load are far from its end in real time too, however late
// a loaded host reads them.
constexpr double kLoadS = 600;
uint64_t tenMinutes(const void*, const LaunchShape&, const KernelRates&) { return 600 * kSecond; }
const KernelInfo kLoad = withModel(makeKernel<NoArgs, idleTwin>("loadKernel", nullptr), tenMinutes);

// One NVIDIA card of the given telemetry description, 1000 times faster than real time, with its
// telemetry device.
struct Bench {
  explicit Bench(const std::string& telemetry) {
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "clock_mhz": 2000,
        "mem_clock_mhz": 10000, "telemetry": )" + telemetry + "}]}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    devices = simulatedTelemetry(*machine, Vendor::NVIDIA);
    gpu = devices.at(0).get();
  }
  // Starts the load; the load began between `load_from` and `load_by`.
  void load() {
    GpuRuntime& rt = machine->runtime(Vendor::NVIDIA);
    LaunchShape shape;
    load_from = seconds();
    EXPECT_EQ(rt.launch(kLoad, shape, NoArgs{}), 0);
    load_by = seconds();
  }
  void at(double seconds) { machine->clock().sleepUntilNs(static_cast<uint64_t>(seconds * kSecond)); }
  // Lets the machine's clock run on to `seconds`, then holds it where it stands until the next call:
  // what is read in between is read at one moment of the machine's, however late the host reads it.
  void heldAt(double seconds) {
    held.reset();
    at(seconds);
    held = std::make_unique<SimClockHold>(machine->clock(), 0);
  }
  double seconds() const { return static_cast<double>(machine->clock().nowNs()) / kSecond; }
  // The temperature now, checked to lie between the model's values at the instants around the
  // reading (the reading takes machine time too), for a load that began between `load_from` and
  // `load_by`. `model(t, start)` is the temperature at t of a load begun at start.
  void expectTemperature(const std::function<double(double, double)>& model) {
    const double t0 = seconds();
    const float v = gpu->temperature().value;
    const double t1 = seconds();
    double low = model(t0, load_from), high = low;
    for (double t : {t0, t1}) {
      for (double start : {load_from, load_by}) {
        low = std::min(low, model(t, start));
        high = std::max(high, model(t, start));
      }
    }
    EXPECT_GE(v, low - 0.06) << "at " << t0 << " s";
    EXPECT_LE(v, high + 0.06) << "at " << t1 << " s";
  }

  std::unique_ptr<SimMachine> machine;
  double load_from = 0, load_by = 0;
  TelemetryDevices devices;
  IGpuTelemetry* gpu = nullptr;
  std::unique_ptr<SimClockHold> held;  // heldAt's, released before the machine goes
};

constexpr const char* kCool =
    R"({"temperature_c": 40, "plateau_c": 80, "thermal_tau_s": 5, "power_w": 50, "power_limit_w": 300,
        "load_power_w": 250, "graphics_mhz": 300})";

TEST(SimTelemetry, PowerAndTemperatureRiseToAPlateauUnderLoadAndFallAfter) {
  Bench b(kCool);
  EXPECT_EQ(b.gpu->utilization().gpu_pct, 0u);
  EXPECT_FLOAT_EQ(b.gpu->power().power_w, 50);
  EXPECT_FLOAT_EQ(b.gpu->temperature().value, 40);
  EXPECT_TRUE(b.gpu->throttleReasons().gpu_idle);
  EXPECT_EQ(b.gpu->clocks().graphics_mhz, 300u);

  b.load();  // ten minutes of load from about 0 s: 40 C toward 80 C with a 5 s time constant
  auto heating = [](double t, double start) { return 40 + 40 * (1 - std::exp(-(t - start) / 5)); };
  b.at(5);
  b.expectTemperature(heating);
  // Thirty seconds into the load however late it began: a loaded host may take tens of this
  // machine's seconds (milliseconds of its own) to queue it, and the card reads busy only from then.
  b.at(b.load_by + 30);
  EXPECT_EQ(b.gpu->utilization().gpu_pct, 100u);
  EXPECT_NEAR(b.gpu->power().power_w, 250, 0.5);
  // Six time constants from the load's start: the plateau.
  b.expectTemperature(heating);
  EXPECT_FALSE(b.gpu->throttleReasons().gpu_idle);
  EXPECT_EQ(b.gpu->clocks().graphics_mhz, 2000u);
  b.at(b.load_by + 50);
  EXPECT_NEAR(b.gpu->temperature().value, 80, 0.2);

  // Five seconds after the load: cooling, idle. The load ends ten minutes after it began, which a
  // loaded host may leave a few machine seconds after the machine's start at this clock scale.
  b.at(b.load_by + kLoadS + 5);
  EXPECT_EQ(b.gpu->utilization().gpu_pct, 0u);
  EXPECT_NEAR(b.gpu->power().power_w, 50, 0.5);
  b.expectTemperature([](double t, double start) {
    return 40 + 40 * (std::exp(-(t - start - kLoadS) / 5) - std::exp(-(t - start) / 5));
  });
}

// The factory limit is the model's: a short-form card does not read as one capped far above it.
TEST(SimTelemetry, AShortFormCardsFactoryPowerLimitIsItsModels) {
  struct Case {
    const char* machine;
    float enforced, factory, most;
  } cases[] = {
      {"nvidia:1", 450, 450, 600},
      {"amd:1", 355, 355, 408},
  };
  for (const Case& c : cases) {
    auto spec = parseSimGpus(c.machine);
    ASSERT_TRUE(spec.ok());
    SimMachine machine(spec.value());
    const Vendor vendor = spec->cards[0].vendor;
    TelemetryDevices devices = simulatedTelemetry(machine, vendor);
    const PowerReading p = devices.at(0)->power();
    EXPECT_EQ(p.enforced_limit_w, c.enforced) << c.machine;
    EXPECT_EQ(p.default_limit_w, c.factory) << c.machine;
    EXPECT_EQ(p.max_limit_w, c.most) << c.machine;
  }
}

// The reasons, the clocks, and the violation counters that add up the time each reason held.
TEST(SimTelemetry, CapsAndSlowdownsUnderLoadShowAsReasonsAndLowerClocks) {
  struct Case {
    const char* name;
    const char* telemetry;
    float power_w;
    bool power_cap;
    bool thermal;
    uint32_t clock_mhz;
    double cap_from_s, thermal_from_s;  // when the load first held each reason; -1: never
  };
  // The demand passes 300 W 0.31 s into the load (its lag is 0.25 s); 40 C rising toward 95 C with a
  // lag of 2 s reaches 90 C at 4.8 s.
  const Case cases[] = {
      {"within limits", kCool, 250, false, false, 2000, -1, -1},
      {"demand above the limit", R"({"power_w": 50, "power_limit_w": 300, "load_power_w": 400, "plateau_c": 70})",
       300, true, false, 1500, 0.31, -1},
      {"plateau above the slowdown temperature",
       R"({"temperature_c": 40, "plateau_c": 95, "slowdown_c": 90, "thermal_tau_s": 2, "power_w": 50,
           "power_limit_w": 300, "load_power_w": 200})",
       200, false, true, 1600, -1, 4.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(c.telemetry);
    const ViolationTimes before = b.gpu->violationTimes();
    b.load();
    // Thirty seconds into the load, however late the host queued it.
    b.at(b.load_by + 30);
    EXPECT_NEAR(b.gpu->power().power_w, c.power_w, 0.5);
    const ThrottleReasons r = b.gpu->throttleReasons();
    EXPECT_EQ(r.sw_power_cap, c.power_cap);
    EXPECT_EQ(r.hw_thermal, c.thermal);
    EXPECT_EQ(r.sw_thermal, c.thermal);
    EXPECT_EQ(b.gpu->clocks().graphics_mhz, c.clock_mhz);
    const ViolationTimes after = b.gpu->violationTimes();
    ASSERT_EQ(after.state, ReadingState::collected);
    // The counters ran from the first reading, before the load, to the last; a reason held from
    // its time into the load, which began between load_from and load_by (a loaded host's pause
    // there is many machine seconds' worth at this clock scale).
    const double elapsed_s = static_cast<double>(after.reference_time - before.reference_time) / 1e6;
    const double after_s = static_cast<double>(after.reference_time) / 1e6;
    EXPECT_GE(elapsed_s, 30);
    EXPECT_LE(elapsed_s, b.seconds());
    const auto held = [after_s](double from_s, double load_start) {
      return from_s < 0 ? 0 : after_s - load_start - from_s;
    };
    const auto expectHeld = [&](const char* what, const ViolationTime& from, const ViolationTime& to,
                                double from_s) {
      EXPECT_EQ(to.state, ReadingState::collected) << what;
      const double grew = static_cast<double>(to.violation_ns - from.violation_ns) / 1e9;
      EXPECT_GE(grew, held(from_s, b.load_by) - 0.35) << what;
      EXPECT_LE(grew, held(from_s, b.load_from) + 0.35) << what;
    };
    expectHeld("power", before.power, after.power, c.cap_from_s);
    expectHeld("thermal", before.thermal, after.thermal, c.thermal_from_s);
    const double either_from_s = c.cap_from_s < 0 ? c.thermal_from_s
                                 : c.thermal_from_s < 0 ? c.cap_from_s
                                                        : std::min(c.cap_from_s, c.thermal_from_s);
    expectHeld("either", before.total_app_clocks, after.total_app_clocks, either_from_s);
    EXPECT_EQ(after.board_limit.state, ReadingState::not_supported) << "a reason the model does not make";
  }
}

TEST(SimTelemetry, ScriptedReadingsAndHealthEventsArriveAtTheirTime) {
  // Each state is read with the machine's clock held, so that no pause of a loaded host between
  // two reads lets the next state arrive; the first is far enough from the machine's start (a
  // tenth of a second of real time) for the bench's own making.
  Bench b(R"({"ecc_corrected": 0, "xid": [{"xid": 79, "at_s": 100}, {"xid": 48, "at_s": 500}],
              "script": [{"at_s": 300, "memory_mhz": 5001, "ecc_corrected": 12, "remap_pending": true,
                          "remapped_rows_uncorrectable": 1, "retired_pages_dbe": 2}]})");
  b.heldAt(0);
  EXPECT_EQ(b.gpu->clocks().memory_mhz, 10000u);
  EXPECT_EQ(b.gpu->eccCounters().volatile_corrected, 0u);
  EXPECT_TRUE(b.gpu->xidEvents().events.empty()) << "at " << b.seconds() << " s";
  b.heldAt(102);
  const XidEvents first = b.gpu->xidEvents();
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].xid, 79);
  EXPECT_TRUE(b.gpu->xidEvents().events.empty());  // reported once
  EXPECT_EQ(b.gpu->clocks().memory_mhz, 10000u);
  EXPECT_EQ(b.gpu->rowRemap().state, ReadingState::collected);
  EXPECT_FALSE(b.gpu->rowRemap().pending);
  b.heldAt(501);
  EXPECT_EQ(b.gpu->clocks().memory_mhz, 5001u);
  EXPECT_EQ(b.gpu->eccCounters().volatile_corrected, 12u);
  EXPECT_EQ(b.gpu->eccCounters().state, ReadingState::collected);
  EXPECT_TRUE(b.gpu->rowRemap().pending);
  EXPECT_EQ(b.gpu->rowRemap().uncorrectable_rows, 1u);
  EXPECT_EQ(b.gpu->retiredPages().double_bit, 2u);
  const XidEvents second = b.gpu->xidEvents();
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].xid, 48);
}

// An Xid raised while a step runs comes after the described ones due by then, stamped with the
// machine's time it was raised at, and is reported once.
TEST(SimTelemetry, AnXidRaisedNowIsReportedOnceAtTheMachinesTime) {
  Bench b(R"({"xid": [{"xid": 48, "at_s": 10}]})");
  b.at(20);
  const double raised_s = b.seconds();
  dynamic_cast<SimTelemetry&>(*b.gpu).raiseXid(79);
  const XidEvents first = b.gpu->xidEvents();
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0], (XidEvent{48, 10000}));
  EXPECT_EQ(first.events[1].xid, 79);
  EXPECT_GE(first.events[1].timestamp_ms, static_cast<uint64_t>(raised_s * 1000));
  EXPECT_LE(first.events[1].timestamp_ms, static_cast<uint64_t>(b.seconds() * 1000));
  EXPECT_TRUE(b.gpu->xidEvents().events.empty());
}

// NVIDIA's Linux driver gives no hotspot temperature and no core voltage: a simulated NVIDIA card
// answers them only when its description sets them.
TEST(SimTelemetry, AnNvidiaCardHasNoHotspotOrCoreVoltageUnlessItsDescriptionSetsThem) {
  const struct {
    const char* telemetry;
    ReadingState state;
    float hotspot_c;
    uint32_t core_mv;
  } cases[] = {
      {R"({"temperature_c": 40})", ReadingState::not_supported, 0, 0},
      {R"({"temperature_c": 40, "hotspot_c": 52, "core_mv": 875})", ReadingState::collected, 52, 875},
  };
  for (const auto& c : cases) {
    Bench b(c.telemetry);
    const Reading hotspot = b.gpu->hotspotTemperature();
    const UintReading core = b.gpu->coreVoltage();
    EXPECT_EQ(hotspot.state, c.state) << c.telemetry;
    EXPECT_EQ(core.state, c.state) << c.telemetry;
    if (c.state != ReadingState::collected) continue;
    EXPECT_FLOAT_EQ(hotspot.value, c.hotspot_c) << c.telemetry;
    EXPECT_EQ(core.value, c.core_mv) << c.telemetry;
  }
}

TEST(SimTelemetry, ANullKeySilencesItsReadingAndTheBrakeIsScripted) {
  Bench b(R"({"power_w": 40, "hotspot_c": 50, "core_mv": 800, "script": [{"at_s": 100, "power_brake": true},
                                       {"at_s": 300, "throttle_reasons": null, "temperature_c": null, "power_w": null,
                                        "graphics_mhz": null, "core_mv": null, "hotspot_c": null,
                                        "memory_temp_c": null}]})");
  b.heldAt(0);
  EXPECT_FALSE(b.gpu->throttleReasons().hw_power_brake);
  EXPECT_EQ(b.gpu->throttleReasons().state, ReadingState::collected);
  b.heldAt(101);
  EXPECT_TRUE(b.gpu->throttleReasons().hw_power_brake);
  EXPECT_TRUE(readLiveSample(b.gpu).has_power);
  b.heldAt(301);
  const LiveSample silent = readLiveSample(b.gpu);
  EXPECT_FALSE(silent.has_throttle);
  EXPECT_FALSE(silent.has_edge);
  EXPECT_FALSE(silent.has_power);
  EXPECT_FALSE(silent.has_sm);
  EXPECT_FALSE(silent.has_core_mv);
  EXPECT_FALSE(silent.has_hotspot);
  EXPECT_FALSE(silent.has_memory_temp);
  EXPECT_EQ(b.gpu->throttleReasons().state, ReadingState::unavailable);
}

TEST(SimTelemetry, LinkedCardsNameEachOtherAndPeerCopiesRaiseRecoveries) {
  auto spec = parseSimMachineJson(R"({"cards": [
      {"vendor": "nvidia", "vram_bytes": 67108864,
       "faults": [{"kind": "nvlink_recovery", "peer": 1, "per_gib": 3000}]},
      {"vendor": "nvidia", "vram_bytes": 67108864},
      {"vendor": "nvidia", "vram_bytes": 67108864}],
      "links": [{"a": 0, "b": 1, "count": 2}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  SimMachine machine(spec.value());
  TelemetryDevices devices = simulatedTelemetry(machine, Vendor::NVIDIA);
  const NvLinkReading zero = devices[0]->nvlink();
  const NvLinkReading one = devices[1]->nvlink();
  ASSERT_EQ(zero.links.size(), 2u);
  ASSERT_EQ(one.links.size(), 2u);
  EXPECT_EQ(zero.active_links, 2u);
  EXPECT_EQ(zero.links[0].remote_bus_id, machine.spec().cards[1].pciBusIdText());
  EXPECT_EQ(one.links[1].remote_bus_id, machine.spec().cards[0].pciBusIdText());
  EXPECT_EQ(zero.links[0].remote_type, 1);
  EXPECT_EQ(zero.recovery_total, 0u);
  EXPECT_EQ(devices[2]->nvlink().state, ReadingState::not_supported);

  // 4 MiB from card 0 to card 1 and back: 8 MiB over the link at 3000 per GiB.
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(rt.setDevice(0), 0);
  ASSERT_EQ(rt.malloc(&a, 4 << 20), 0);
  ASSERT_EQ(rt.setDevice(1), 0);
  ASSERT_EQ(rt.malloc(&b, 4 << 20), 0);
  ASSERT_EQ(rt.setDevice(0), 0);
  ASSERT_EQ(rt.memcpyPeerAsync(b, 1, a, 0, 4 << 20, nullptr), 0);
  ASSERT_EQ(rt.memcpyPeerAsync(a, 0, b, 1, 4 << 20, nullptr), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  EXPECT_EQ(devices[0]->nvlink().recovery_total, 23u);  // 3000 * 8 / 1024 = 23.4
  EXPECT_EQ(devices[0]->nvlink().links[0].recovery, 23u);
  EXPECT_EQ(devices[1]->nvlink().recovery_total, 0u);
  rt.free(a);
  rt.free(b);
}

}  // namespace
}  // namespace xk::sim_telemetry_test

namespace xk::sim_telemetry_test {
namespace {

// The memory clock control of a card that lists its clocks: a lock holds until the reset and the
// card runs its memory at the locked clock plus its offset; a fault named for a locked clock acts
// only there.
TEST(SimTelemetry, TheMemoryClockFollowsItsLock) {
  auto spec = parseSimMachineJson(R"({"cards": [
      {"vendor": "nvidia", "mem_clock_mhz": 10000,
       "telemetry": {"memory_clocks": [810, 405, 9501], "memory_lock_offset_mhz": 1},
       "faults": [{"kind": "stuck_bit", "address": 0, "bit": 0, "value": 1, "locked_mhz": 9502}]},
      {"vendor": "nvidia", "telemetry": {"memory_clocks": [810, 405], "memory_lock": "permission_denied"}},
      {"vendor": "nvidia"},
      {"vendor": "amd", "telemetry": {"memory_clocks": [810, 405]}}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  SimMachine machine(spec.value());
  TelemetryDevices nvidia = simulatedTelemetry(machine, Vendor::NVIDIA);
  TelemetryDevices amd = simulatedTelemetry(machine, Vendor::AMD);
  IGpuTelemetry& card = *nvidia.at(0);
  EXPECT_EQ(card.supportedMemoryClocks(), (SupportedClocks{{810, 405, 9501}, ReadingState::collected}));

  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  ASSERT_EQ(rt.setDevice(0), 0);
  void* p = nullptr;
  ASSERT_EQ(rt.malloc(&p, 4096), 0);
  auto firstByteAfterClearing = [&] {
    uint8_t b = 0xAA;
    EXPECT_EQ(rt.memset(p, 0, 4096), 0);
    EXPECT_EQ(rt.memcpy(&b, p, 1, CopyKind::DeviceToHost), 0);
    return b;
  };
  EXPECT_EQ(firstByteAfterClearing(), 0);
  EXPECT_EQ(card.lockMemoryClocks(405), ReadingState::collected);
  EXPECT_EQ(card.clocks().memory_mhz, 406u);
  EXPECT_EQ(firstByteAfterClearing(), 0);
  EXPECT_EQ(card.lockMemoryClocks(9501), ReadingState::collected);
  EXPECT_EQ(card.clocks().memory_mhz, 9502u);
  EXPECT_EQ(firstByteAfterClearing(), 1);
  card.resetMemoryClocks();
  EXPECT_EQ(card.clocks().memory_mhz, 10000u);
  EXPECT_EQ(firstByteAfterClearing(), 0);
  EXPECT_EQ(rt.free(p), 0);

  EXPECT_EQ(nvidia.at(1)->lockMemoryClocks(405), ReadingState::permission_denied);
  EXPECT_EQ(nvidia.at(2)->supportedMemoryClocks().state, ReadingState::not_supported);
  EXPECT_EQ(nvidia.at(2)->lockMemoryClocks(405), ReadingState::not_supported);
  EXPECT_EQ(amd.at(0)->supportedMemoryClocks().state, ReadingState::not_supported);
  EXPECT_EQ(amd.at(0)->lockMemoryClocks(405), ReadingState::not_supported);
}

}  // namespace
}  // namespace xk::sim_telemetry_test
