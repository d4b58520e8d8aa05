/*
 * Checks how much of the computer's RAM may be claimed on behalf of a card. The first table
 * settles which cards draw on host memory at all; the later cases follow the claim through its
 * reserve, through unknown figures and through a process limit.
 */
#include "modules/common/host_memory_budget.h"

#include <gtest/gtest.h>

#include <optional>

namespace xk::host_memory_budget_test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Leaves the process limit and usage untouched; the limit test fills them in itself.
HostMemory host(std::optional<uint64_t> total, std::optional<uint64_t> available) {
  HostMemory h;
  h.total_bytes = total;
  h.available_bytes = available;
  return h;
}

// Unless the card is known not to be integrated, it counts as a host memory user when its own
// memory is 0 or the runtime reports over 1 GiB more than that.
TEST(HostMemoryBudget, WhichCardsUseHostMemory) {
  struct Case {
    std::optional<bool> integrated;
    uint64_t vram, runtime;
    bool uses;
  } cases[] = {
      {false, 0, 64 * kGiB, false},            // known not integrated: never
      {std::nullopt, 0, 0, true},              // no memory of its own known
      {std::nullopt, 8 * kGiB, 64 * kGiB, false},
      {true, 8 * kGiB, 9 * kGiB, false},       // exactly 1 GiB more is not more
      {true, 8 * kGiB, 9 * kGiB + 1, true},
      {true, 512 * kMiB, 16 * kGiB, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usesHostMemory(c.integrated, c.vram, c.runtime), c.uses) << c.vram << " " << c.runtime;
  }
}

// The reserve comes off the smaller of wanted and available. In the first row that is min(16, 20)
// - 8 = 8 GiB; in the last, 3 GiB is below the 4 GiB reserve, so the claim is 0 and must not wrap
// around.
TEST(HostMemoryBudget, ReserveIsTheLargerOfACappedQuarterAndATenth) {
  struct Case {
    uint64_t total, available, wanted, budget;
  } cases[] = {
      {32 * kGiB, 20 * kGiB, 16 * kGiB, 8 * kGiB},   // reserve 8 GiB (the quarter)
      {16 * kGiB, 10 * kGiB, 12 * kGiB, 6 * kGiB},   // reserve 4 GiB, available caps the claim
      {128 * kGiB, 100 * kGiB, 100 * kGiB,           // reserve 12.8 GiB (the tenth wins)
       100 * kGiB - static_cast<uint64_t>(static_cast<double>(128 * kGiB) * 0.1)},
      {16 * kGiB, 3 * kGiB, 12 * kGiB, 0},           // nothing left above the reserve
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostMemoryClaim(true, 512 * kMiB, 16 * kGiB, c.wanted, host(c.total, c.available)), c.budget)
        << c.total / kGiB << "/" << c.available / kGiB << "/" << c.wanted / kGiB;
  }
}

TEST(HostMemoryBudget, CardsWithTheirOwnMemoryGetWhatTheyWant) {
  EXPECT_EQ(hostMemoryClaim(false, 0, 0, 300 * kGiB, host(std::nullopt, std::nullopt)), 300 * kGiB);
  EXPECT_EQ(hostMemoryClaim(std::nullopt, 24 * kGiB, 24 * kGiB, 6 * kGiB, host(1 * kGiB, 1 * kGiB)), 6 * kGiB);
}

TEST(HostMemoryBudget, UnknownAvailableMemoryGivesNothing) {
  EXPECT_EQ(hostMemoryClaim(true, 0, 16 * kGiB, 4 * kGiB, host(32 * kGiB, std::nullopt)), 0u);
  // No value means unknown, which differs from a known headroom of 0.
  EXPECT_FALSE(hostMemoryAvailable(4 * kGiB, host(32 * kGiB, std::nullopt)).has_value());
}

TEST(HostMemoryBudget, AProcessLimitCapsTheClaimAndTheRam) {
  HostMemory h = host(64 * kGiB, 40 * kGiB);
  h.limit_bytes = 16 * kGiB;
  h.used_bytes = 4 * kGiB;
  // The limit leaves 16 - 4 = 12 GiB, less than both the 30 wanted and the 40 available.
  EXPECT_EQ(hostMemoryAvailable(30 * kGiB, h), 12 * kGiB);
  // RAM counted as the 16 GiB limit: reserve 4 GiB.
  EXPECT_EQ(hostMemoryClaim(true, 0, 0, 30 * kGiB, h), 8 * kGiB);
  h.used_bytes.reset();  // usage unknown: no headroom
  EXPECT_EQ(hostMemoryAvailable(30 * kGiB, h), 0u);
}

}  // namespace
}  // namespace xk::host_memory_budget_test
