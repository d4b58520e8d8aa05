// The chunked claim on a simulated card (whose allocations cost no host memory until written), the
// slow-chunk finding and the residency verdict's texts.
#include "modules/memory/vram_claim.h"

#include <gtest/gtest.h>

#include "hal/sim/sim_runtime.h"

namespace xk::vram_claim_test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct ClaimCard {
  explicit ClaimCard(uint64_t free_bytes) : machine(spec(free_bytes)), rt(machine.runtime(Vendor::NVIDIA)) { rt.setDevice(0); }
  static SimMachineSpec spec(uint64_t free_bytes) {
    SimMachineSpec m;
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.vram_bytes = uint64_t{2} << 30;
    card.free_bytes = free_bytes;
    m.cards.push_back(card);
    return m;
  }
  SimMachine machine;
  GpuRuntime& rt;
};

TEST(VramClaim, PiecesAndTheRemainderUnder64MiB) {
  ClaimCard card(1024 * kMiB);
  VramClaim claim(card.rt);
  EXPECT_EQ(claim.add(5 * 128 * kMiB + 100 * kMiB, 128 * kMiB), 5 * 128 * kMiB + 100 * kMiB);
  EXPECT_EQ(claim.sizes, (std::vector<uint64_t>{16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 100 * kMiB / 8}));
  VramClaim short_claim(card.rt);
  EXPECT_EQ(short_claim.add(2 * 64 * kMiB + 40 * kMiB, 64 * kMiB), 2 * 64 * kMiB);
}

TEST(VramClaim, AFailedPieceIsHalved) {
  ClaimCard card(600 * kMiB);
  VramClaim claim(card.rt);
  // 1 GiB fails, 512 MiB fits, then only a 64 MiB piece; the last 24 MiB are never tried.
  EXPECT_EQ(claim.add(1024 * kMiB, 1024 * kMiB), 576 * kMiB);
  EXPECT_EQ(claim.sizes, (std::vector<uint64_t>{64 * kMiB, 8 * kMiB}));
  ClaimCard tiny(60 * kMiB);
  VramClaim none(tiny.rt);
  EXPECT_EQ(none.add(512 * kMiB, 1024 * kMiB), 0u);
  EXPECT_EQ(none.chunks(), 0u);
}

TEST(VramClaim, ReleaseGivesLaterChunksNewIndices) {
  ClaimCard card(1024 * kMiB);
  VramClaim claim(card.rt);
  claim.add(64 * kMiB, 64 * kMiB);
  claim.add(64 * kMiB, 64 * kMiB);
  claim.add(128 * kMiB, 128 * kMiB);
  claim.release({1});
  EXPECT_EQ(claim.base, (std::vector<uint64_t>{0, 8 * kMiB}));
  EXPECT_EQ(claim.total, 24 * kMiB);
  EXPECT_EQ(claim.chunkOf(8 * kMiB + 5), 1);
  EXPECT_EQ(claim.chunkOf(24 * kMiB), -1);
}

TEST(VramClaim, SlowChunksAgainstTheFastestOfTheLargest) {
  auto found = findSlowChunks({100, 20, 90, 400}, {8, 8, 8, 4}, 0.25);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reference, 0u);
  EXPECT_EQ(found->slow, std::vector<uint64_t>{1});
  EXPECT_FALSE(findSlowChunks({100, 0}, {8, 8}, 0.25));
}

TEST(ResidencyVerdict, Texts) {
  ResidencyScreen s;
  s.opening = SlowChunks{{}, 10e9, 0};
  s.host_fill_rate = 3e9;
  EXPECT_EQ(residencyVerdict(s, 0.25),
            "residency not proven: a buffer of host memory filled at 3.0 GB/s against the card's 10.0, so the screen "
            "could not tell a chunk in system memory from the card's ");
  s.host_fill_rate = 2.4e9;
  EXPECT_EQ(residencyVerdict(s, 0.25), "");

  s.opening->reference_rate = 400e9;
  s.closing_requested = true;
  s.closing = SlowChunks{{}, 90e9, 0};
  EXPECT_EQ(residencyVerdict(s, 0.25),
            "residency not held: the fastest chunk filled at 90.0 GB/s at the end against 400.0 at the start -- the "
            "claim may have moved to system memory during the sweep ");
  s.closing = SlowChunks{{3, 7}, 120e9, 0};
  s.chunks = 12;
  EXPECT_EQ(residencyVerdict(s, 0.25),
            "residency not held: 2 of 12 chunks filled under 30.0 GB/s at the end, against the card's 120.0 -- moved "
            "to system memory during the sweep ");
  s.closing.reset();
  EXPECT_EQ(residencyVerdict(s, 0.25).rfind("closing residency screen did not run", 0), 0u);
  EXPECT_EQ(residencyVerdict(ResidencyScreen{}, 0.25).rfind("residency screen did not run", 0), 0u);
}

TEST(ResidencyVerdict, OnlyCardsWithMemoryOfTheirOwnAreScreened) {
  EXPECT_TRUE(residencyScreenApplies(std::nullopt, false));
  EXPECT_TRUE(residencyScreenApplies(false, false));
  EXPECT_FALSE(residencyScreenApplies(true, false));
  EXPECT_FALSE(residencyScreenApplies(std::nullopt, true));
}

}  // namespace
}  // namespace xk::vram_claim_test
