// The silicon step on simulated cards: the census, windows and staircase of each kind of card, and
// the refusals a card's description provokes.
#include "modules/silicon/silicon_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/metric_catalog.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/module_registry.h"
#include "modules/silicon/latency_staircase.h"

namespace xk::silicon_module_test {
namespace {

constexpr double kScale = 1000;

// One card of the described machine with its telemetry, its runtime in place of the vendor's and
// the machine's time as the process clock.
struct Rig {
  explicit Rig(const std::string& card, double scale = kScale) {
    auto spec = parseSimMachineJson(R"({"clock_scale": )" + std::to_string(scale) + R"(, "cards": [)" + card + "]}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    start(spec.value());
  }
  // A card no description can give (the description asks for a multiprocessor count).
  explicit Rig(const SimCardSpec& card) {
    SimMachineSpec spec;
    spec.clock_scale = kScale;
    spec.cards = {card};
    start(spec);
  }
  void start(const SimMachineSpec& spec) {
    machine = std::make_unique<SimMachine>(spec);
    vendor = machine->spec().cards.at(0).vendor;
    devices = simulatedTelemetry(*machine, vendor);
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    setClock(process_clock.get());
    overrideGpuRuntime(vendor, &machine->runtime(vendor));
    gpu.index = 0;
    gpu.runtime_index = 0;
    gpu.runtime = &machine->runtime(vendor);
    gpu.telemetry = devices.at(0).get();
  }
  ~Rig() {
    overrideGpuRuntime(vendor, nullptr);
    setClock(nullptr);
    if (!context_lost) {
      EXPECT_EQ(machine->leakReport(), std::vector<std::string>{});
    }
  }
  GpuModuleResult run() {
    std::unique_ptr<ITestModule> module = lookupModule("silicon", vendor);
    EXPECT_NE(module, nullptr);
    const ModuleResult r = module->run(TestConfig{}, {gpu});
    EXPECT_EQ(r.module, "silicon");
    EXPECT_EQ(r.per_gpu.size(), 1u);
    return r.per_gpu.at(0);
  }

  std::unique_ptr<SimMachine> machine;
  // The card's context is lost (a sticky error): as on a card, it frees nothing more.
  bool context_lost = false;
  Vendor vendor = Vendor::NVIDIA;
  TelemetryDevices devices;
  std::unique_ptr<SimProcessClock> process_clock;
  GpuContext gpu;
};

// A card whose load draws well under its power limit, as an FMA window on some of its units does.
std::string nvidiaCard(const std::string& extra = "") {
  return R"({"vendor": "nvidia", "sm_count": 8, "clock_mhz": 2000, "l2_bytes": 4194304, "fp32_tflops": 4.096,
             "fp64_tflops": 0.064, "telemetry": {"power_limit_w": 300, "load_power_w": 150})" +
         extra + "}";
}

std::string amdCard(const std::string& gfx, int sms, const std::string& extra = "") {
  return R"({"vendor": "amd", "gfx": ")" + gfx + R"(", "sm_count": )" + std::to_string(sms) +
         R"(, "clock_mhz": 2000, "fp32_tflops": 8.192, "fp64_tflops": 0.256,
             "telemetry": {"power_limit_w": 300, "load_power_w": 150}, "counter_bits": 20)" +
         extra + "}";
}

double metric(const GpuModuleResult& r, uint16_t id) { return r.metrics.at(metricName(id)).v; }
bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }

// What the silicon step reads on nvidiaCard().
constexpr const char* kNvidiaEvidence =
    "census 8 compute units; core clock 2000 MHz (FP64) and 2000 MHz (FP32) in the kernel; FP64 4.00 and FP32 "
    "256.00 FLOP per clock per unit (an FMA is 2) over 2 units (valid windows 3 and 3 of 3); latency staircase: 2 cache "
    "levels, the last to 4.0 MiB at 273 cycles per load, DRAM 296 ns";

TEST(SiliconModule, NvidiaCardPassesWithCensusClockRatesAndStaircase) {
  Rig rig(nvidiaCard());
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass) << r.evidence;
  EXPECT_FALSE(r.failure.has_value());
  // 8 SMs: two FMA blocks of 512 threads, so the windows run on two units. 4.096 TFLOP/s over 8 SMs
  // at 2 GHz is 256 FP32 operations per clock and unit, 0.064 gives 4 for FP64.
  EXPECT_EQ(r.evidence, kNvidiaEvidence);
  EXPECT_EQ(metric(r, metric::silicon_compute_units_count), 8);
  EXPECT_EQ(metric(r, metric::silicon_windows_attempted_count), 3);
  EXPECT_EQ(metric(r, metric::silicon_fp32_windows_valid_count), 3);
  EXPECT_EQ(metric(r, metric::silicon_window_compute_units_count), 2);
  EXPECT_NEAR(metric(r, metric::silicon_fp32_flops_per_unit_clock_ratio_median), 256, 0.5);
  EXPECT_EQ(metric(r, metric::silicon_power_headroom_flag), 1);
  EXPECT_EQ(metric(r, metric::silicon_cache_levels_count), 2);
  EXPECT_EQ(metric(r, metric::silicon_llc_footprint_bytes), 4194304);
  EXPECT_EQ(metric(r, metric::silicon_llc_latency_cycles_median), 273);
  EXPECT_NEAR(metric(r, metric::silicon_dram_latency_ns), 295.5, 0.01);
}

// The census, clock, rates and staircase are the machine's own: with the machine's clock a hundred
// times slower or faster against the host's than in the test above (as a fast host, or a loaded one
// that runs the machine's work late, would see it) the step reads the same figures to the last digit.
TEST(SiliconModule, TheFiguresAreTheMachinesOwnAtAnyPaceOfTheHost) {
  for (const double scale : {10.0, 100000.0}) {
    Rig rig(nvidiaCard(), scale);
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Pass) << "machine time at " << scale << " x the host's";
    EXPECT_EQ(r.evidence, kNvidiaEvidence) << "machine time at " << scale << " x the host's";
  }
}

// One SM no block reaches; the card also drives a display (a kernel run-time limit), so the
// staircase warms its large footprints in slices and still reads the same levels.
TEST(SiliconModule, CensusShortOfTheDriverIsNotPublished) {
  Rig rig(nvidiaCard(R"(, "unreached_sms": [5], "exec_timeout": true)"));
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_EQ(r.evidence.rfind("census 7 compute units; ", 0), 0u) << r.evidence;
  EXPECT_NE(r.evidence.find("; latency staircase: 2 cache levels, the last to 4.0 MiB at 273 cycles per load, DRAM 296 ns"),
            std::string::npos)
      << r.evidence;
  EXPECT_TRUE(r.evidence.ends_with("; the census is not published: the driver counts 8 compute units")) << r.evidence;
  EXPECT_FALSE(has(r, metric::silicon_compute_units_count));
  EXPECT_EQ(metric(r, metric::silicon_fp32_windows_valid_count), 3);
}

TEST(SiliconModule, AmdCardsByGeneration) {
  const std::string not_read =
      "compute-unit census and per-clock rates not read: the unit id of this AMD generation (gfx%d) has not been read "
      "against a real die yet; latency staircase not read: read on NVIDIA only -- on an RX 7600 the driver moved the "
      "memory clock under a one-thread chase";
  const auto named = [&](int generation) {
    const size_t at = not_read.find("%d");
    return not_read.substr(0, at) + std::to_string(generation) + not_read.substr(at + 2);
  };
  const struct {
    std::string card;
    Status status;
    std::string evidence;  // empty: the census sentence
    int census;            // -1: not read
  } cases[] = {
      {amdCard("gfx1030", 8), Status::Inconclusive, named(10), -1},
      {amdCard("gfx1201", 8), Status::Inconclusive, named(12), -1},
      {amdCard("gfx1102", 16), Status::Pass, "", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    Rig rig(c.card);
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, c.status) << r.evidence;
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_EQ(metric(r, metric::silicon_windows_attempted_count), 3);
    EXPECT_EQ(metric(r, metric::silicon_fp64_core_clock_mhz_median), 2000);
    EXPECT_EQ(metric(r, metric::silicon_fp32_core_clock_mhz_median), 2000);
    EXPECT_FALSE(has(r, metric::silicon_cache_levels_count));
    if (c.census < 0) {
      EXPECT_EQ(r.evidence, c.evidence);
      EXPECT_FALSE(has(r, metric::silicon_compute_units_count));
      EXPECT_FALSE(has(r, metric::silicon_fp32_windows_valid_count));
      EXPECT_FALSE(has(r, metric::silicon_fp32_flops_per_unit_clock_ratio_median));
    } else {
      EXPECT_EQ(metric(r, metric::silicon_compute_units_count), c.census);
      EXPECT_EQ(metric(r, metric::silicon_window_compute_units_count), c.census);
      // 8.192 TFLOP/s over 32 compute units at 2 GHz: 128 FP32 operations per clock and unit.
      EXPECT_NEAR(metric(r, metric::silicon_fp32_flops_per_unit_clock_ratio_median), 128, 0.5);
      EXPECT_EQ(r.evidence.rfind("census 32 compute units; core clock 2000 MHz (FP64) and 2000 MHz (FP32)", 0), 0u)
          << r.evidence;
    }
  }
}

// A gfx11 card one of whose compute units no wave reaches: the census counts 31 of the driver's 32,
// so no census key and the not-published clause; the windows, held to the census's 31 units, run
// on exactly those and stay valid.
TEST(SiliconModule, Gfx11CensusShortOfTheDriverIsNotPublished) {
  Rig rig(amdCard("gfx1102", 16, R"(, "unreached_sms": [7])"));
  const GpuModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_FALSE(has(r, metric::silicon_compute_units_count));
  EXPECT_EQ(metric(r, metric::silicon_fp32_windows_valid_count), 3);
  EXPECT_EQ(metric(r, metric::silicon_window_compute_units_count), 31);
  EXPECT_EQ(r.evidence.rfind("census 31 compute units; ", 0), 0u) << r.evidence;
  EXPECT_TRUE(r.evidence.ends_with("; the census is not published: the driver counts 32 compute units")) << r.evidence;
}

TEST(SiliconModule, RefusalsBeforeAnythingIsMeasured) {
  for (Vendor vendor : {Vendor::NVIDIA, Vendor::AMD}) {
    SimCardSpec card = simCardDefaults(vendor, 0);
    card.sm_count = 0;
    Rig rig(card);
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Inconclusive);
    EXPECT_EQ(r.evidence, "nothing measured: the driver did not report the multiprocessor count");
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_FALSE(r.failure.has_value());
  }
}

TEST(SiliconModule, FailedCallsEndTheCardOrOnlyTheStaircase) {
  {
    Rig rig(nvidiaCard(R"(, "faults": [{"kind": "refuse_launch", "kernel": "traitsKernel"}])"));
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Inconclusive);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->kind, FailureKind::cuda_error);
    EXPECT_EQ(r.failure->context.rfind("cudaGetLastError(): ", 0), 0u) << r.failure->context;
    EXPECT_TRUE(r.evidence.empty());
    EXPECT_TRUE(r.metrics.empty());
  }
  {
    Rig rig(nvidiaCard(R"(, "faults": [{"kind": "refuse_launch", "kernel": "chaseKernel"}])"));
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Inconclusive);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_NE(r.evidence.find("; latency staircase not read: a GPU call failed: cudaGetLastError(): "), std::string::npos)
        << r.evidence;
    EXPECT_EQ(metric(r, metric::silicon_compute_units_count), 8);
    EXPECT_FALSE(has(r, metric::silicon_cache_levels_count));
  }
}

// A faulty bit in the chase's buffer: a chain index bent within the card leads the chase astray,
// which the staircase names and does not time (the card's status stays); one bent beyond the card's
// memory is an illegal address, which ends the staircase as a failed call and the card's context.
TEST(LatencyStaircase, AChainBentByAFaultyBitIsNamedOrEndsTheContext) {
  {
    Rig rig(nvidiaCard(R"(, "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1}])"));
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Pass) << r.evidence;
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_NE(r.evidence.find("; latency staircase not read: the chase left its cycle at the 16384-byte footprint (it "
                              "ended at word "),
              std::string::npos)
        << r.evidence;
    EXPECT_FALSE(has(r, metric::silicon_cache_levels_count));
  }
  {
    Rig rig(nvidiaCard(R"(, "faults": [{"kind": "stuck_bit", "address": 4099, "bit": 7, "value": 1}])"));
    rig.context_lost = true;
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Inconclusive);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->kind, FailureKind::cuda_error);
    EXPECT_NE(r.failure->context.find("an illegal memory access was encountered"), std::string::npos)
        << r.failure->context;
    EXPECT_EQ(metric(r, metric::silicon_compute_units_count), 8);
    EXPECT_FALSE(has(r, metric::silicon_cache_levels_count));
  }
}

// The staircase watches the memory clock: without telemetry, or with a clock that moves, it is not
// read, and that alone leaves the card's status as it was.
TEST(LatencyStaircase, MemoryClockWatchRefusals) {
  {
    Rig rig(nvidiaCard());
    rig.gpu.telemetry = nullptr;
    const GpuModuleResult r = rig.run();
    EXPECT_EQ(r.status, Status::Pass);
    EXPECT_TRUE(r.evidence.ends_with("; latency staircase not read: the memory clock could not be read through the staircase"))
        << r.evidence;
    EXPECT_FALSE(has(r, metric::silicon_power_headroom_flag));
  }
  {
    // The clock moves half a second after the machine was made, while the staircase's modelled
    // loads (about 0.8 s of machine time) are under way. Machine time runs with real time here, so
    // the staircase's first reading comes long before the move however loaded the host is (at a
    // hundred times real time, 5 ms of host lateness before it already read the moved clock).
    Rig rig(R"({"vendor": "nvidia", "sm_count": 8, "mem_clock_mhz": 10000, "telemetry": {"script": [{"at_s": 0.5, "memory_mhz": 5000}]}})",
            1);
    SiliconParams p;
    const Result<LatencyStaircase> s = measureLatencyStaircase(rig.machine->runtime(Vendor::NVIDIA), rig.gpu, p);
    ASSERT_TRUE(s.ok()) << s.error().context;
    EXPECT_EQ(s.value().refusal, "the memory clock moved during the staircase (5000-10000 MHz)");
    EXPECT_EQ(s.value().levels, 0);
  }
}

}  // namespace
}  // namespace xk::silicon_module_test
