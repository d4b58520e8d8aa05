#include "hal/sim/sim_card.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A card of 64 MiB whose share of this computer's memory, and so the memory it keeps when freed,
// is its first 16 MiB. Its memory is held as ranges, so the share does not cut what it may allocate.
struct KeepingCard {
  KeepingCard() : machine(test::machineOf(spec())), rt(machine.runtime(Vendor::NVIDIA)) {
    machine.card(0).setMemoryBudget(kKept);
  }
  static SimCardSpec spec() {
    SimCardSpec c = simCardDefaults(Vendor::NVIDIA, 0);
    c.vram_bytes = 64 * kMiB;
    c.memory_ranges = true;
    return c;
  }
  // Whether the host holds the page at `offset` bytes into `p`.
  static bool resident(void* p, size_t offset) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    unsigned char held = 0;
    EXPECT_EQ(mincore(static_cast<char*>(p) + offset / page * page, page, &held), 0);
    return (held & 1) != 0;
  }
  uint32_t word(void* p, size_t offset) {
    uint32_t w = 0;
    EXPECT_EQ(rt.memcpy(&w, static_cast<char*>(p) + offset, 4, CopyKind::DeviceToHost), 0);
    return w;
  }

  static constexpr uint64_t kKept = 16 * kMiB;
  SimMachine machine;
  GpuRuntime& rt;
};

TEST(SimCard, FreedMemoryWithinTheHostsShareIsKeptAsItWasAndTheRestGoesBack) {
  KeepingCard k;
  EXPECT_EQ(k.machine.card(0).keptBytes(), KeepingCard::kKept);
  void* a = nullptr;
  ASSERT_EQ(k.rt.malloc(&a, 32 * kMiB), 0);
  ASSERT_EQ(k.rt.memset(a, 0x5a, 32 * kMiB), 0);
  ASSERT_EQ(k.rt.free(a), 0);

  // The pages below the share stay with the card; those beyond are this computer's again.
  for (size_t at : {size_t{0}, 8 * kMiB, 16 * kMiB - 4}) EXPECT_TRUE(KeepingCard::resident(a, at)) << at;
  for (size_t at : {16 * kMiB, 24 * kMiB, 32 * kMiB - 4}) EXPECT_FALSE(KeepingCard::resident(a, at)) << at;

  // An allocation in the same place finds the kept bytes uncleared, and zeros where pages went back.
  void* b = nullptr;
  ASSERT_EQ(k.rt.malloc(&b, 32 * kMiB), 0);
  ASSERT_EQ(b, a);
  for (size_t at : {size_t{0}, 8 * kMiB, 16 * kMiB - 4}) EXPECT_EQ(k.word(b, at), 0x5a5a5a5au) << at;
  for (size_t at : {16 * kMiB, 24 * kMiB, 32 * kMiB - 4}) EXPECT_EQ(k.word(b, at), 0u) << at;
  EXPECT_EQ(k.rt.free(b), 0);
}

TEST(SimCard, ClearingToZeroGivesWholePagesBackKeptOnesToo) {
  KeepingCard k;
  void* a = nullptr;
  ASSERT_EQ(k.rt.malloc(&a, 32 * kMiB), 0);
  ASSERT_EQ(k.rt.memset(a, 0x5a, 32 * kMiB), 0);
  // From a byte that starts no page to one that ends none: the partial pages are cleared in place.
  const size_t from = 4 * kMiB + 100;
  const size_t to = 28 * kMiB + 100;
  ASSERT_EQ(k.rt.memset(static_cast<char*>(a) + from, 0, to - from), 0);

  struct Case {
    size_t at;
    uint32_t word;
    bool resident;
  };
  const std::vector<Case> cases = {
      {from - 4, 0x5a5a5a5au, true},  // before the cleared bytes, on the first page they reach
      {from, 0u, true},
      {12 * kMiB, 0u, false},  // a whole page within the share: it goes back all the same
      {24 * kMiB, 0u, false},  // beyond the share
      {to - 4, 0u, true},      // the last page's cleared bytes, beside bytes it keeps
      {to, 0x5a5a5a5au, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at));
    EXPECT_EQ(KeepingCard::resident(a, c.at), c.resident);
    EXPECT_EQ(k.word(a, c.at), c.word);
  }
  EXPECT_EQ(k.rt.free(a), 0);
}

}  // namespace
}  // namespace xk
