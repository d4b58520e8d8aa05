#include "modules/transfer/peer_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/gpu_owners.h"
#include "tests/support/measured_rate.h"

namespace xk::peer_copy_test {
namespace {

TEST(PeerCopy, WarmUpSettlesThenBatchesAboutFiftyMillisecondsPerSample) {
  EXPECT_TRUE(timingSettled(0.100, 0.104));
  EXPECT_FALSE(timingSettled(0.100, 0.094));
  EXPECT_FALSE(timingSettled(0.0, 0.0));
  const struct {
    int32_t copies;
    double total_s;
    bool settled;
    bool more;
  } warm[] = {
      {0, 0, false, true},      {1, 3.0, true, true},      // always two copies
      {2, 0.2, true, true},     // settled, but under 0.25 s
      {2, 0.3, true, false},    {5, 1.0, false, true},     // not settled: up to 2.5 s
      {9, 2.5, false, false},   {2, 0.0, false, false},    // copies timed at 0 end the warm-up
  };
  for (const auto& w : warm) {
    SCOPED_TRACE(w.total_s);
    EXPECT_EQ(keepWarming(w.copies, w.total_s, w.settled), w.more);
  }
  EXPECT_EQ(copiesPerSample(0.010, 16), 5);
  EXPECT_EQ(copiesPerSample(0.100, 16), 1);
  EXPECT_EQ(copiesPerSample(0.0001, 16), 16);
  EXPECT_EQ(copiesPerSample(0.010, 0), 1);  // inner_iters 0 behaves as 1
  EXPECT_EQ(copiesPerSample(0.0, 7), 7);
  // A sample's length at a simulated machine's work scale: one copy.
  EXPECT_EQ(copiesPerSample(0.010, 16, 0.05e-4), 1);
  EXPECT_EQ(copiesPerSample(0.0, 7, 0.05e-4), 7);
}

// A simulated machine's work scale shortens the warm-up's least and its cap; it still copies twice
// and compares their times, and one that does not settle still copies for a real card's least.
TEST(PeerCopy, TheWarmUpAtAWorkScale) {
  const PeerWarmUp real = peerWarmUp(1.0);
  EXPECT_DOUBLE_EQ(real.least_s, 0.25);
  EXPECT_DOUBLE_EQ(real.cap_s, 2.5);
  EXPECT_DOUBLE_EQ(peerSampleSeconds(1.0), 0.05);
  EXPECT_DOUBLE_EQ(peerSampleSeconds(1e-4), 0.05e-4);
  const PeerWarmUp scaled = peerWarmUp(1e-4);
  EXPECT_DOUBLE_EQ(scaled.least_s, 0.25e-4);
  EXPECT_DOUBLE_EQ(scaled.cap_s, 0.25);
  const struct {
    int32_t copies;
    double total_s;
    bool settled;
    bool more;
  } warm[] = {
      {1, 0.02, true, true},    // always two copies
      {2, 0.02, true, false},   // settled: the least has passed
      {2, 0.02, false, true},   {9, 0.3, false, false},  // not settled: up to a real card's least
  };
  for (const auto& w : warm) {
    SCOPED_TRACE(std::to_string(w.copies) + " copies, " + std::to_string(w.total_s) + " s");
    EXPECT_EQ(keepWarming(w.copies, w.total_s, w.settled, scaled), w.more);
  }
}

TEST(PeerCopy, ATimingThatCannotBeRightBlamesTheTiming) {
  Result<double> zero = peerSampleGbps(1 << 20, 0.0f);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(zero.error().context, "copy timed at 0.000000 ms -- the timing, not the link");
  EXPECT_FALSE(peerSampleGbps(1 << 20, -1.0f).ok());
  EXPECT_DOUBLE_EQ(*peerSampleGbps(1000000000, 1000.0f), 1.0);

  Result<double> fast = acceptPeerRate(150000);
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().context, "copy rate past the physical ceiling (150000.000000 GB/s) -- the timing, not the link");
  EXPECT_FALSE(acceptPeerRate(std::numeric_limits<double>::quiet_NaN()).ok());
  EXPECT_FALSE(acceptPeerRate(-0.5).ok());
  EXPECT_DOUBLE_EQ(*acceptPeerRate(100000), 100000);
}

TEST(PeerCopy, PairsTakeSuccessiveWindowsOfALargeBuffer) {
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    size_t a, b, n;
    uint64_t buffer;
    uint64_t window;  // in 64 MiB windows
  } cases[] = {
      {0, 1, 4, 512 * kMiB, 0}, {0, 2, 4, 512 * kMiB, 1}, {0, 3, 4, 512 * kMiB, 2}, {1, 2, 4, 512 * kMiB, 3},
      {1, 0, 4, 512 * kMiB, 5}, {3, 2, 4, 512 * kMiB, 3},  // rank 11 mod 8
      {2, 1, 3, 128 * kMiB, 1},                             // rank 5 mod 2
      {1, 1, 4, 512 * kMiB, 0}, {0, 4, 4, 512 * kMiB, 0},  // a card to itself, a position out of range
      {0, 3, 4, 64 * kMiB, 0},                              // one window only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "->" + std::to_string(c.b));
    EXPECT_EQ(peerWindowOffset(c.a, c.b, c.n, c.buffer), c.window * 64 * kMiB);
  }
  EXPECT_EQ(peerWindowOffset(1, 2, 4, 16 * kMiB), 0u);  // a buffer below 64 MiB is one window
  EXPECT_EQ(peerWindowOffset(1, 2, 4, 0), 0u);
}

// Two simulated cards with card 0's faults; the round trip of 4096 words from card 0 to card 1.
struct TripRig {
  explicit TripRig(std::vector<SimFault> faults) {
    SimMachineSpec spec;
    spec.clock_scale = 1000;
    for (int i = 0; i < 2; ++i) {
      SimCardSpec card = simCardDefaults(Vendor::NVIDIA, i);
      card.vram_bytes = 16 << 20;
      if (i == 0) card.faults = faults;
      spec.cards.push_back(card);
    }
    machine = std::make_unique<SimMachine>(spec);
    rt = &machine->runtime(Vendor::NVIDIA);
  }
  Result<CopyCheck> trip(const InjectSpec& inject) {
    DeviceBuffer<std::byte> src(*rt), dst(*rt);
    PinnedBuffer<uint64_t> host(*rt);
    StreamOwner stream(*rt);
    EXPECT_EQ(rt->setDevice(1), 0);
    EXPECT_EQ(dst.allocate(kBytes), 0);
    EXPECT_EQ(rt->setDevice(0), 0);
    EXPECT_EQ(src.allocate(kBytes), 0);
    EXPECT_EQ(host.allocate(kBytes / 8, kHostAllocPortable), 0);
    EXPECT_EQ(rt->streamCreate(&stream.s), 0);
    const std::vector<uint64_t> pattern = copyPatternWords(kBytes / 8);
    return peerCopyCheck(*rt, 0, 1, src.get(), dst.get(), kBytes, host.get(), pattern.data(), stream.s, inject);
  }
  static constexpr uint64_t kBytes = 4096 * 8;
  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
};

TEST(PeerCopy, RoundTripTellsWrongWordsFromWordsNoCopyWrote) {
  SimFault corrupt;
  corrupt.kind = SimFaultKind::peer_corrupt;
  corrupt.peer = 1;
  corrupt.word = 14;  // 32-bit words: the low half of 64-bit word 7
  corrupt.xor_mask = 0x100;
  SimFault drop;
  drop.kind = SimFaultKind::drop_copy;
  drop.copy_kind = static_cast<int>(CopyKind::DeviceToDevice);
  drop.peer = 1;

  Result<CopyCheck> clean = TripRig({}).trip(InjectSpec{});
  ASSERT_TRUE(clean.ok()) << clean.error().context;
  EXPECT_EQ(clean->words, 4096u);
  EXPECT_EQ(clean->wrong, 0u);

  Result<CopyCheck> wrong = TripRig({corrupt}).trip(InjectSpec{});
  ASSERT_TRUE(wrong.ok()) << wrong.error().context;
  EXPECT_EQ(wrong->wrong, 1u);
  EXPECT_EQ(wrong->first_word, 7);
  EXPECT_EQ(wrong->first_read ^ wrong->first_sent, 0x100u);
  EXPECT_FALSE(wrong->injected);

  Result<CopyCheck> unwritten = TripRig({drop}).trip(InjectSpec{});
  ASSERT_FALSE(unwritten.ok());
  EXPECT_EQ(unwritten.error().context,
            "the peer copy round trip left 4096 of 4096 words as no copy wrote them -- a copy of the trip did not "
            "complete, so neither the rate nor the data check is a reading");
}

TEST(PeerCopy, TheInjectedWordAlwaysCountsWrongAndAWordPastTheTripInjectsNothing) {
  // XOR'd with the complement of its pattern word, word 3 reads as one the copy back left alone.
  Result<CopyCheck> injected = TripRig({}).trip(InjectSpec{3, ~uint64_t{0}});
  ASSERT_TRUE(injected.ok()) << injected.error().context;
  EXPECT_TRUE(injected->injected);
  EXPECT_EQ(injected->wrong, 1u);
  EXPECT_EQ(injected->first_word, 3);

  testing::internal::CaptureStderr();
  Result<CopyCheck> missed = TripRig({}).trip(InjectSpec{4096, 1});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(missed.ok());
  EXPECT_FALSE(missed->injected);
  EXPECT_EQ(missed->wrong, 0u);
  EXPECT_EQ(err,
            "XK_P2P_INJECT names word 4096, and the round trip holds 4096 -- nothing was injected, so a clean result "
            "below proves nothing about the detector.\n");
}

// Two cards whose link counts one recovery per copy of 1 MiB, so card 0's count is the copies it
// sent: the scaled warm-up sends a handful where a real card's sends thousands (0.25 s of 42 us
// copies), and both time as many samples at the link's rate, a scaled sample one copy. Neither reads
// faster than the link; a scaled sample is one copy where a real one is four, so the host's gap
// beside the copy between its timing events weighs four times as much in it, and the sanitized
// build's slower host makes that gap longer: the scaled rate reads at least the real one's share
// the build's host allows.
TEST(PeerCopy, AScaledWarmUpSettlesOnAFewCopiesAndTheRateMeansTheSame) {
  struct Timed {
    PeerRate rate;
    uint64_t copies = 0;
    double link_gbps = 0;
  };
  auto timeAt = [](double work_scale) {
    auto spec = parseSimMachineJson(
        R"({"cards": [{"vendor": "nvidia", "vram_bytes": 16777216,
                        "faults": [{"kind": "nvlink_recovery", "peer": 1, "per_gib": 1024}]},
                       {"vendor": "nvidia", "vram_bytes": 16777216}]})");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    SimMachine machine(*spec);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    EXPECT_EQ(rt.setDevice(0), 0);
    EXPECT_EQ(rt.deviceEnablePeerAccess(1, 0), 0);
    TestConfig config;
    config.buffer_bytes = 1 << 20;
    config.samples = 3;
    config.inner_iters = 4;
    config.work_scale = work_scale;
    Result<PeerRate> rate = peerCopyTiming(rt, 0, 1, config, nullptr, nullptr, InjectSpec{}, 0);
    EXPECT_TRUE(rate.ok()) << rate.error().context;
    EXPECT_EQ(rt.deviceDisablePeerAccess(1), 0);
    return Timed{rate.ok() ? *rate : PeerRate{}, machine.card(0).linkRecoveries(1), machine.card(0).peerGbps(1)};
  };
  const Timed real = timeAt(1.0);
  const Timed scaled = timeAt(1e-4);
  EXPECT_EQ(real.rate.samples.size(), 3u);
  EXPECT_EQ(scaled.rate.samples.size(), 3u);
  EXPECT_EQ(real.rate.copies_per_sample, 4);
  EXPECT_EQ(scaled.rate.copies_per_sample, 1);
  EXPECT_GT(real.rate.gbps, 0);
  EXPECT_LE(real.rate.gbps, 1.01 * real.link_gbps);
  EXPECT_LE(scaled.rate.gbps, 1.01 * scaled.link_gbps);
  EXPECT_GE(scaled.rate.gbps, std::min(0.9, test::measuredRateFloor()) * real.rate.gbps);
  EXPECT_GT(real.copies, 3 * 4 + 1000);  // at least 0.25 s of copies
  EXPECT_GE(scaled.copies, 3 * 1 + 2);
  EXPECT_LT(scaled.copies, (real.copies - 3 * 4) / 10 + 3);
}

}  // namespace
}  // namespace xk::peer_copy_test
