/*
 * Checks the path from choosing a launch's length, through a series of timed windows, to a
 * precision's rate or the text that explains its absence. The first tests pass lambdas in place of
 * the device, so probe times and window results are exact. The last two run measurePrecision on a
 * simulated card and then read perfThreadNote(), the shared record in which a measurement leaves
 * its failure text, code and last series. It has to be read before the next measurement.
 */
#include "modules/silicon/peak_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "modules/check_toolkit.h"
#include "tests/support/host_rate_share.h"
#include "tests/support/sim_timed_card.h"

namespace xk::peak_rate_test {
namespace {

TEST(RateSeries, CalibrationAimsAtTenMillisecondsALaunch) {
  struct Case {
    double seconds_per_256;  // a probe's time scales with its iterations; negative: it fails
    int probes;
    int32_t iterations;
    double launch_s;
  } const cases[] = {
      {0.002, 1, 1280, 0.01},                            // 256 x 0.01 / 0.002
      {0.0001, 3, 25600, 0.01},                          // 0.1 ms, 0.8 ms, then 6.4 ms at 16384
      {1e-12, 7, 2147483647, 2147483647 * 1e-12 / 256},  // never reaches 1.25 ms: 67108864 scaled, capped
      {-1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> probed;
    double launch_s = 0;
    const int32_t iterations = calibrateFromProbes(
        [&](int32_t n) {
          probed.push_back(n);
          return c.seconds_per_256 < 0 ? -1 : c.seconds_per_256 * n / 256;
        },
        launch_s);
    EXPECT_EQ(static_cast<int>(probed.size()), c.probes) << c.seconds_per_256;
    EXPECT_EQ(iterations, c.iterations) << c.seconds_per_256;
    // The launch time belongs to the iterations returned, so the capped row expects about 8.4
    // microseconds, not 10 ms.
    EXPECT_NEAR(launch_s, c.launch_s, 1e-12) << c.seconds_per_256;
  }
}

// A probe that reads zero time is not a failure, but it never reaches the threshold either. The
// limit on probes ends the loop: 256 x 8^6 = 67108864, the seventh.
TEST(RateSeries, TheLargestProbeIs67108864Iterations) {
  std::vector<int32_t> probed;
  double launch_s = 0;
  calibrateFromProbes(
      [&](int32_t n) {
        probed.push_back(n);
        return 0.0;
      },
      launch_s);
  ASSERT_EQ(probed.size(), 7u);
  EXPECT_EQ(probed.back(), 67108864);
}

TEST(RateSeries, ARefusedLaunchInTheThirdWindowIsTheNote) {
  WindowFailures failures;
  int window = 0;
  // The series wants five good windows. The third fails and does not count towards them, so a
  // sixth is tried.
  const RateSeries s = runRateSeries(5, 9, 0.03, [&] {
    if (++window == 3) {
      failures.note("a timed launch was refused (no kernel image)", 0, true);
      return 0.0;
    }
    // Only good windows are counted here, because note() with true as its last argument counts the
    // failed one itself: 5 + 1 = 6.
    ++failures.windows;
    return 100.0;
  });
  EXPECT_EQ(s.windows_tried, 6);
  EXPECT_EQ(failures.summary(), "1 of its 6 timed windows failed -- the first: a timed launch was refused (no kernel image)");

  WindowFailures mixed;
  // With false the failure came before the timed loop, so it adds no timed window, and on its own
  // the summary is just its text.
  mixed.note("its buffers could not be allocated (x)", 1, false);
  EXPECT_EQ(mixed.summary(), "its buffers could not be allocated (x)");
  mixed.note("a batch sync faulted (y)", 0, true);  // code 0 wins over a kept code 1
  mixed.note("a batch sync faulted (z)", 0, true);
  EXPECT_EQ(mixed.summary(),
            "2 of its 2 timed windows failed -- the first device fault: a batch sync faulted (y); 1 window failed "
            "before reaching its timed loop");
}

TEST(RateSeries, FailureTexts) {
  EXPECT_EQ(pastCeilingText(30000, true), "a timed window read 30000 TOPS, past the physical ceiling (the kernel did not execute)");
  EXPECT_EQ(pastCeilingText(25000.4, false),
            "a timed window read 25000 TFLOP/s, past the physical ceiling (the kernel did not execute)");
  EXPECT_EQ(buffersNotAllocatedText(nullptr), "its buffers could not be allocated (unknown error)");
  // The note outlives a single test and keeps its first failure, so it is cleared before use.
  // Unlike in WindowFailures, a later code 0 does not replace a kept code 1.
  perfThreadNote() = PerfThreadNote{};
  noteFirstFailure("first", 1);
  noteFirstFailure("second", 0);
  EXPECT_EQ(perfThreadNote().text, "first");
  EXPECT_EQ(perfThreadNote().code, 1);
}

// The short form's 8.9 card with 4 SMs and round peaks.
SimCardSpec roundPeaksCard(std::vector<SimFault> faults = {}) {
  SimCardSpec card = test::simCardOf(Vendor::NVIDIA, 4, std::move(faults));
  card.fp32_tflops = 80;
  card.fp64_tflops = 1.25;
  card.fp16_tflops = 120;
  card.tensor_tflops = 160;
  return card;
}

// Returns a copy, so a caller may change its kernel without touching the plan. A name the 8.9 plan
// lacks gives an empty entry.
PerfPlanEntry entryOf(const char* name) {
  for (const PerfPlanEntry& e : perfPlan(8, 9)) {
    if (std::string(e.name) == name) return e;
  }
  return {};
}

// The expected rates derive from the card's peaks. With a tensor peak of 160, fp16 reads 160, int8
// twice that, int4 four times and tf32 half. Kernel 13 moves fp16 to the card's plain fp16 peak of
// 120.
TEST(RateSeries, RatesFollowTheCardsPeaks) {
  struct Case {
    const char* precision;
    int32_t kernel;  // -1: the plan's
    double rate;
  } cases[] = {{"fp32", -1, 80},  {"fp16", -1, 160}, {"int8", -1, 320}, {"int4", -1, 640},
               {"fp64", -1, 1.25}, {"tf32", -1, 80}, {"fp16", 13, 120},  {"int8", 14, 320}};
  test::SimTimedCard card(roundPeaksCard());
  for (const Case& c : cases) {
    PerfPlanEntry entry = entryOf(c.precision);
    if (c.kernel >= 0) entry.kernel = c.kernel;
    // Never above the modelled peak; below it only by the host's gaps between batches.
    test::expectRateHeldToHost(
        [&] {
          const double rate = measurePrecision(*card.rt, entry, 4, 0.12);
          EXPECT_TRUE(perfThreadNote().text.empty()) << c.precision << ": " << perfThreadNote().text;
          EXPECT_GE(perfThreadNote().last.rates_count, 5) << c.precision;
          return rate;
        },
        c.rate, c.precision);
  }
}

TEST(RateSeries, CardFaultsReachTheNote) {
  SimFault slow;
  slow.kind = SimFaultKind::slow_kernel;
  // Half speed is a measurement, not a failure: 80 becomes 40 and the code stays 0.
  slow.factor = 2;
  SimFault no_exec;
  no_exec.kind = SimFaultKind::no_exec;
  SimFault refused;
  refused.kind = SimFaultKind::refuse_launch;
  refused.status = 209;
  SimFault refused_later = refused;
  refused_later.nth = 12;  // the calibration's probes pass, a timed launch is refused
  SimFault no_memory;
  no_memory.kind = SimFaultKind::call_fails;
  no_memory.call = "malloc";
  no_memory.status = 2;
  no_memory.nth = 1;
  struct Case {
    SimFault fault;
    double rate;
    const char* note_begins;
    // This is the note's own code, not the runtime's status: a launch refused with 209 gives 0,
    // and an allocation that fails with 2 gives 1.
    int32_t code;
  } cases[] = {
      {slow, 40, "", 0},
      {no_exec, 0, "the warm-up left no output (the kernel did not execute)", 0},
      {refused, 0, "the warm-up launch was refused (", 0},
      {refused_later, 0, "1 of its ", 0},
      {no_memory, 0, "its buffers could not be allocated (cudaErrorMemoryAllocation)", 1},
  };
  for (const Case& c : cases) {
    test::SimTimedCard card(roundPeaksCard({c.fault}));
    test::expectRateHeldToHost(
        [&] {
          const double rate = measurePrecision(*card.rt, entryOf("fp32"), 4, 0.12);
          // Compares only the beginning of the note, since the rest can carry counts and error
          // names.
          EXPECT_EQ(perfThreadNote().text.rfind(c.note_begins, 0), 0u) << perfThreadNote().text;
          EXPECT_EQ(perfThreadNote().code, c.code) << perfThreadNote().text;
          return rate;
        },
        c.rate, c.note_begins);
  }
}

}  // namespace
}  // namespace xk::peak_rate_test
