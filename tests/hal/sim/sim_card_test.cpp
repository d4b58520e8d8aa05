#include "hal/sim/sim_card.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A card of 128 MiB whose share of this computer's memory, and so the memory it keeps when freed,
// is its first 16 MiB. Its memory is held as ranges, so the share does not cut what it may allocate.
struct KeepingCard {
  KeepingCard() : machine(test::machineOf(spec())), rt(machine.runtime(Vendor::NVIDIA)) {
    machine.card(0).setMemoryBudget(kKept);
  }
  static SimCardSpec spec() {
    SimCardSpec c = simCardDefaults(Vendor::NVIDIA, 0);
    c.vram_bytes = 128 * kMiB;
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

// The bandwidth step's sequence: a buffer set to a pattern, a host buffer of zeros (here with two
// written places) copied over it, then the card's buffer copied to another and back to the host.
// The zero pages the copies leave go back to the host; the written ones hold their bytes.
TEST(SimCard, CopiedZerosLeaveZeroPagesAndWrittenBytesStay) {
  KeepingCard k;
  constexpr size_t kBytes = 32 * kMiB;  // large enough to be copied by several host threads
  void* src = nullptr;
  void* dst = nullptr;
  ASSERT_EQ(k.rt.malloc(&src, kBytes), 0);
  ASSERT_EQ(k.rt.malloc(&dst, kBytes), 0);
  ASSERT_EQ(k.rt.memset(src, 0x5a, kBytes), 0);
  ASSERT_EQ(k.rt.memset(dst, 0x33, kBytes), 0);
  std::vector<uint8_t> host(kBytes, 0);
  std::fill(host.begin() + 8 * kMiB, host.begin() + 9 * kMiB, uint8_t{0x77});
  std::fill(host.begin() + 20 * kMiB + 100, host.begin() + 20 * kMiB + 108, uint8_t{0x11});
  ASSERT_EQ(k.rt.memcpy(src, host.data(), kBytes, CopyKind::HostToDevice), 0);

  struct Case {
    size_t at;
    uint32_t word;
    bool resident;
  };
  const std::vector<Case> cases = {
      {0, 0u, false},
      {8 * kMiB - 4, 0u, false},
      {8 * kMiB, 0x77777777u, true},
      {9 * kMiB - 4, 0x77777777u, true},
      {9 * kMiB, 0u, false},
      {20 * kMiB + 100, 0x11111111u, true},  // a few bytes: the pages around them are copied as they are
      {kBytes - 4, 0u, false},
  };
  // Each buffer is looked at before anything reads it whole (a read maps the host's shared zero
  // page, which the host counts as present though it costs no memory).
  auto expect = [&](void* buffer, const char* name) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.at));
      EXPECT_EQ(KeepingCard::resident(buffer, c.at), c.resident);
      EXPECT_EQ(k.word(buffer, c.at), c.word);
    }
  };
  expect(src, "source");
  ASSERT_EQ(k.rt.memcpy(dst, src, kBytes, CopyKind::DeviceToDevice), 0);
  expect(dst, "copy");
  std::vector<uint8_t> back(kBytes, 0xee);
  ASSERT_EQ(k.rt.memcpy(back.data(), dst, kBytes, CopyKind::DeviceToHost), 0);
  EXPECT_TRUE(back == host);
  EXPECT_EQ(k.rt.free(src), 0);
  EXPECT_EQ(k.rt.free(dst), 0);
}

}  // namespace
}  // namespace xk
