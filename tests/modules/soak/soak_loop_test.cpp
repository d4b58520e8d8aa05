// Whole soak windows on simulated JSON cards of a few SMs, at a clock_scale at which a window of a
// minute lasts a few seconds: the samples, the hot verify and its coverage, the hot memory region,
// the codec tail, the injectors and the faults that reach the window's status.
#include "modules/soak/soak_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/silicon/sm_check_module.h"
#include "modules/soak/soak_loop_sample.h"
#include "tests/support/build_paths.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::soak_loop_test {
namespace {

using nlohmann::json;

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(m_name); }
  const char* m_name;
};

// One JSON card on a machine at `clock_scale` (20 unless asked), its telemetry, the soak's runtime
// and clock.
struct SoakCard {
  explicit SoakCard(const std::string& card_fields, int clock_scale = 20)
      : machine(*parseSimMachineJson(R"({"clock_scale": )" + std::to_string(clock_scale) +
                                     R"(, "cards": [{"vendor": "nv", )" + card_fields + "}]}")),
        process_clock(machine.clock()),
        scoped(process_clock),
        telemetry(simulatedTelemetry(machine, Vendor::NVIDIA)) {
    overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
    card.index = 0;
    card.runtime = &machine.runtime(Vendor::NVIDIA);
    card.telemetry = telemetry.empty() ? nullptr : telemetry[0].get();
  }
  ~SoakCard() { overrideGpuRuntime(Vendor::NVIDIA, nullptr); }

  TestConfig window(int32_t seconds, const char* name) const {
    TestConfig cfg;
    cfg.soak_seconds = seconds;
    cfg.selftest_iters = 64;
    cfg.cap_source = name;
    return cfg;
  }

  SimMachine machine;
  SimProcessClock process_clock;
  test::ScopedClock scoped;
  TelemetryDevices telemetry;
  GpuContext card;
};

double metric(const GpuModuleResult& r, const char* name) {
  auto it = r.metrics.find(name);
  return it == r.metrics.end() ? -1 : it->second.v;
}

TEST(SoakLoop, AMinuteOnAFourSmCardPassesWithItsSamplesAndCodecNote) {
  test::TempDir dir;
  const std::string path = dir.path() + "/trace.cbor";
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4)");
  {
    TelemetryWriter writer(path, "run");
    Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(60, "any"), &writer, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    EXPECT_EQ(r->status, Status::Pass) << r->evidence;
    EXPECT_EQ(metric(*r, "verify_compute_units_covered_count"), 4);
    EXPECT_EQ(metric(*r, "soak_vram_mismatches_count"), 0);
    EXPECT_EQ(metric(*r, "soak_vram_coverage_bytes"), 268435456.0);
    EXPECT_NE(r->evidence.find("hot JPEG codec check did not run (the nvJPEG library libnvjpeg.so.13 could not be "
                               "loaded), so the media engine was not exercised while hot"),
              std::string::npos)
        << r->evidence;
  }
  const json items = test::decodeCborSequence(path);
  ASSERT_FALSE(items.is_discarded());
  int samples = 0;
  double last_t = -1;
  std::vector<double> gaps;
  bool recipe_marked = false;
  for (const json& item : items) {
    const json& rec = item["rec"];
    if (rec.value("rec", "") == "mark" && rec.value("kind", "") == "mma_heater" &&
        rec.value("name", "") == "GPU 0: setting up the die recipe")
      recipe_marked = true;
    if (rec.value("rec", "") != "sample") continue;
    ++samples;
    EXPECT_TRUE(rec.contains("iteration"));
    const double t = rec["t_seconds"].get<double>();
    if (last_t >= 0) gaps.push_back(t - last_t);
    last_t = t;
  }
  EXPECT_TRUE(recipe_marked);
  // One sample every 200 ms of the card's time, never sooner. A host thread held up by other work
  // shows as a longer gap on the sped-up machine clock, so only the typical gap is held to 200 ms
  // (and not in the sanitized build, whose host code runs several times slower). A sample carries
  // the time its turn was decided, so no two stand closer than 200 ms, however slow the host.
  EXPECT_LE(samples, 301);
  ASSERT_FALSE(gaps.empty());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps.front(), 0.2 - 1e-9);
  if (!test::libraryUnderAddressSanitizer()) {
    EXPECT_GE(samples, 150);
    EXPECT_LT(gaps[gaps.size() / 2], 0.25);
  }
  EXPECT_TRUE(c.machine.leakReport().empty());
}

TEST(SoakLoop, AFailedAllocationOfTheSetUpEndsTheWindowWithoutLeaks) {
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4, "faults": [)"
             R"({"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 3}])");
  Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(10, "any"), nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(r.error().context.rfind("fail.allocate(static_cast<size_t>(sm_slots)): ", 0), 0u) << r.error().context;
  EXPECT_TRUE(c.machine.leakReport().empty());
}

TEST(SoakLoop, TheVerifyInjectorActsOnlyWhereItsSmRan) {
  ScopedEnv env("XK_SOAK_VERIFY_INJECT", "5");
  {
    // The verify runs in the window's hot tail, its last 5 s: at 5 times real time a second of the
    // host's, so a loaded host that holds the loop back for a moment still sees it.
    SoakCard c(R"("compute_capability": "8.9", "sm_count": 8)", 5);
    Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(12, "any"), nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    EXPECT_EQ(r->status, Status::Fail);
    EXPECT_EQ(metric(*r, "verify_injected_flag"), 1);
    EXPECT_NE(r->evidence.find("block(s) on SM 5 was XOR'd with 0x1 before the comparison, in the only window "
                               "(XK_SOAK_VERIFY_INJECT)"),
              std::string::npos)
        << r->evidence;
  }
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4)");
  testing::internal::CaptureStderr();
  Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(12, "any"), nullptr, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, Status::Pass) << r->evidence;
  EXPECT_NE(err.find("XK_SOAK_VERIFY_INJECT names SM 5, and no block of this window's verify ran on it on GPU 0"),
            std::string::npos)
      << err;
}

TEST(SoakLoop, TheStopInjectorWithholdsRefillsAndTheStallIsCounted) {
  ScopedEnv stop("XK_SOAK_STOP_INJECT", "any:20:10");
  ScopedEnv vram("XK_SOAK_VRAM_INJECT", "1000");
  test::TempDir dir;
  const std::string path = dir.path() + "/trace.cbor";
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4)");
  {
    TelemetryWriter writer(path, "run");
    Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(40, "any"), &writer, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    EXPECT_EQ(metric(*r, "soak_stall_injected_flag"), 1);
    EXPECT_GE(metric(*r, "soak_stall_count"), 1);
    EXPECT_NE(r->evidence.find("no refill of the heaters for 10.0 s from 20.0 s into the only window "
                               "(XK_SOAK_STOP_INJECT)"),
              std::string::npos)
        << r->evidence;
    EXPECT_EQ(metric(*r, "soak_vram_mismatches_count"), 1);
    EXPECT_EQ(metric(*r, "vram_verify_injected_flag"), 1);
    EXPECT_NE(r->evidence.find("word 1000 of the soak's hot memory region was XOR'd with 0x1"), std::string::npos);
    EXPECT_NE(r->evidence.find("in the only window (XK_SOAK_VRAM_INJECT)"), std::string::npos);
  }
  bool marked = false;
  for (const json& item : test::decodeCborSequence(path)) {
    const json& rec = item["rec"];
    marked |= rec.value("kind", "") == "stop_injected" && rec.value("name", "") == "GPU 0: any:20:10";
  }
  EXPECT_TRUE(marked);
}

TEST(SoakLoop, CardFaultsReachTheWindowsStatus) {
  {
    SoakCard c(R"("compute_capability": "8.9", "sm_count": 4, "faults": [{"kind": "sm_miscompute", "sm": 2}])");
    Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(12, "any"), nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    EXPECT_EQ(r->status, Status::Fail);
    EXPECT_GT(metric(*r, "verify_threads_failed_count"), 0);
  }
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4, "unreached_sms": [3])");
  Result<GpuModuleResult> r = runSoakLoop(c.card, c.window(12, "power"), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, Status::Inconclusive);
  ASSERT_TRUE(r->failure.has_value());
  EXPECT_NE(r->failure->context.find("3 of 4"), std::string::npos) << r->failure->context;
  EXPECT_NE(r->failure->context.find("power"), std::string::npos) << r->failure->context;
}

// A simulated machine's window: its hot tail and codec tail at their floors, the verify still
// reaching every SM twice and still catching the injected fault, as on a real card.
TEST(SoakLoop, AScaledWindowKeepsItsVerifyAndFailsAnInjectedSm) {
  ScopedEnv env("XK_SOAK_VERIFY_INJECT", "1");
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4)");
  TestConfig cfg = c.window(8, "any");
  cfg.work_scale = 1e-4;
  Result<GpuModuleResult> r = runSoakLoop(c.card, cfg, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, Status::Fail) << r->evidence;
  EXPECT_EQ(metric(*r, "verify_compute_units_covered_count"), 4);
  EXPECT_EQ(metric(*r, "verify_injected_flag"), 1);
  EXPECT_NE(r->evidence.find("hot verify: wrong words on SM 1 ("), std::string::npos) << r->evidence;
  // The window lasts its plan; how far past it its last pass came is the host's lateness times the
  // fast clock, which the window does not decide.
  EXPECT_GE(metric(*r, "soak_s_sum"), 8);
}

// An exact check beside the heater that runs until the window's own clock reads 10 s, 2 s past its
// 8 s (however long the host took to open it). A scaled tail queues its verify's floor in one refill
// and no more pass while the window waits for the check; a real card's tail verifies on through
// the same wait, past that floor. The graphics heat this card alone (from a child), so the default
// stream runs nothing but the verify and its launches are the window's iterations.
// No child runs here: the card's own readings show it idle through the window, which is therefore
// not a pass but an under-powered one.
TEST(SoakLoop, AScaledTailVerifiesItsFloorAndNoMoreWhileTheWindowWaitsForTheCheck) {
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 2)");
  double scaled_iterations = -1;
  for (const double scale : {1e-4, 1.0}) {
    SCOPED_TRACE(scale);
    TestConfig cfg = c.window(8, "any");
    cfg.work_scale = scale;
    cfg.load_gfx = true;
    cfg.gfx_subprocess = true;
    cfg.hot_check_long_s = 10;
    bool started = false;
    std::atomic<double> window_s{0};
    cfg.on_soak_clock = [&](double elapsed_s, double) { window_s = elapsed_s; };
    cfg.hot_check_start = [&](int, const std::string&, const HotTailReadings&) { started = true; };
    cfg.hot_check_running = [&](int) { return started && window_s.load() < 10; };
    Result<GpuModuleResult> r = runSoakLoop(c.card, cfg, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().context;
    EXPECT_EQ(r->status, Status::Warning) << r->evidence;
    EXPECT_EQ(metric(*r, "window_under_powered_flag"), 1);
    EXPECT_EQ(metric(*r, "verify_compute_units_covered_count"), 2);
    EXPECT_GE(metric(*r, "soak_s_sum"), 9.9);  // the wait for the check, the heater heating
    EXPECT_NE(r->evidence.find("the window's end waited"), std::string::npos) << r->evidence;
    if (scale < 1) {
      scaled_iterations = metric(*r, "soak_heater_iterations_count");
      EXPECT_EQ(scaled_iterations, cfg.heat_refill_depth);
    } else {
      EXPECT_GT(metric(*r, "soak_heater_iterations_count"), scaled_iterations);
    }
  }
  EXPECT_TRUE(c.machine.leakReport().empty());
}

// An SM that miscomputes only once the card is hot: the cold per-SM check passes the card, the
// scaled soak heats it past the fault's temperature and fails it, naming the SM.
TEST(SoakLoop, ASmThatMiscomputesOnlyWhenHotFailsInTheSoakAndNotCold) {
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 4,
                "faults": [{"kind": "sm_miscompute", "sm": 3, "kernel": "smCheckKernel", "above_c": 50}])");
  TestConfig cold = c.window(0, "any");
  Result<GpuModuleResult> check = runSmCheck(c.machine.runtime(Vendor::NVIDIA), c.card, cold, InjectSpec{}, InjectSpec{});
  ASSERT_TRUE(check.ok()) << check.error().context;
  EXPECT_EQ(check->status, Status::Pass) << check->evidence;
  TestConfig cfg = c.window(8, "any");
  cfg.work_scale = 1e-4;
  Result<GpuModuleResult> r = runSoakLoop(c.card, cfg, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(r->status, Status::Fail) << r->evidence;
  EXPECT_GT(metric(*r, "verify_threads_failed_count"), 0);
  EXPECT_NE(r->evidence.find("hot verify: wrong words on SM 3 ("), std::string::npos) << r->evidence;
  EXPECT_EQ(r->evidence.find("SM 0 ("), std::string::npos) << r->evidence;
}

TEST(SoakLoop, AWindowOfNoSecondsOrStoppedAtOnceStillEnds) {
  SoakCard c(R"("compute_capability": "8.9", "sm_count": 2)");
  int stops = 0;
  TestConfig cfg = c.window(0, "any");
  cfg.hot_check_stop = [&](int) { ++stops; };
  Result<GpuModuleResult> r = runSoakLoop(c.card, cfg, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_EQ(stops, 2);  // at the window's end and on the way out
  cfg = c.window(30, "any");
  cfg.should_stop = [] { return true; };
  r = runSoakLoop(c.card, cfg, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().context;
  EXPECT_TRUE(c.machine.leakReport().empty());
}

TEST(SoakLoopSample, PeaksAlwaysSumsOnlyWhenScored) {
  SoakWindowStats st;
  LiveSample a;
  a.has_edge = true, a.edge_c = 70;
  a.fan_rpm_count = 2, a.fan_min_rpm = 1200;
  accumulateSoakSample(st, 1.9, a, false);
  LiveSample b;
  b.has_edge = true, b.edge_c = 60;
  b.fan_rpm_count = 1, b.fan_min_rpm = 900;
  accumulateSoakSample(st, 2.1, b, true);
  EXPECT_EQ(st.edge_c_peak, 70);
  EXPECT_EQ(st.edge_c_samples, 1u);
  EXPECT_EQ(st.edge_c_sum, 60);
  EXPECT_EQ(st.fan_rpm_read_count, 2u);
  EXPECT_EQ(st.fan_rpm_slowest_peak, 1200u);
  EXPECT_EQ(st.core_clock_mhz_floor, kNoneRead);

  // Throttle reasons without the extended ones: six flags, not the extended two; none without reasons.
  LiveSample t;
  t.has_throttle = true;
  const SampleValues v = soakTraceSample(t, 7);
  EXPECT_EQ(v.at("iteration"), 7);
  EXPECT_EQ(v.count("thr_hw_slowdown_flag"), 1u);
  EXPECT_EQ(v.count("thr_reliability_flag"), 0u);
  const SampleValues bare = soakTraceSample(LiveSample{}, 0);
  EXPECT_EQ(bare.size(), 1u);
}

}  // namespace
}  // namespace xk::soak_loop_test
