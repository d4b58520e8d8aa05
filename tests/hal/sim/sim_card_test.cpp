#include "hal/sim/sim_card.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hal/runtime/host_word_patterns.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk::sim_card_test {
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
  // Bytes the host sent, which the card holds in pages (a memset would be a span, holding none).
  const std::vector<uint8_t> bytes(32 * kMiB, 0x5a);
  ASSERT_EQ(k.rt.memcpy(a, bytes.data(), bytes.size(), CopyKind::HostToDevice), 0);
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

// The bandwidth step's sequence on a card held as ranges: buffers set to a byte, a pinned host
// buffer the host never wrote, timed copies of its zeros in each direction, then both card buffers
// set to the fill and one copied to the other. Nothing of it holds pages of this computer: a byte
// set is a span, a copy of a span is a span, a copy of zeros leaves zero pages (in pinned host
// memory too, which the copy back never writes), and every buffer still reads what it was given.
TEST(SimCard, TheBandwidthSequenceHoldsNoPagesOfWhatItSetOrCopied) {
  KeepingCard k;
  constexpr size_t kBytes = 32 * kMiB;
  void* src = nullptr;
  void* dst = nullptr;
  void* host_ptr = nullptr;
  ASSERT_EQ(k.rt.malloc(&src, kBytes), 0);
  ASSERT_EQ(k.rt.malloc(&dst, kBytes), 0);
  ASSERT_EQ(k.rt.hostAlloc(&host_ptr, kBytes, 0), 0);
  auto* host = static_cast<uint8_t*>(host_ptr);
  ASSERT_EQ(k.rt.memset(src, 1, kBytes), 0);
  ASSERT_EQ(k.rt.memset(dst, 0, kBytes), 0);

  struct Case {
    void* buffer;
    uint32_t word;
  };
  auto expect = [&](const char* stage, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (size_t at : {size_t{0}, 12 * kMiB, kBytes - 4}) {
        SCOPED_TRACE(std::string(stage) + (c.buffer == host ? " host" : " card") + " at " + std::to_string(at));
        EXPECT_FALSE(KeepingCard::resident(c.buffer, at));
        if (c.buffer == host) {
          uint32_t w = 0;
          std::memcpy(&w, host + at, 4);
          EXPECT_EQ(w, c.word);
        } else {
          EXPECT_EQ(k.word(c.buffer, at), c.word);
        }
      }
    }
  };
  expect("set", {{src, 0x01010101u}, {dst, 0u}});
  ASSERT_EQ(k.rt.memcpy(dst, src, kBytes, CopyKind::DeviceToDevice), 0);
  expect("copied on the card", {{dst, 0x01010101u}});
  ASSERT_EQ(k.rt.memcpy(src, host, kBytes, CopyKind::HostToDevice), 0);
  // Each buffer is looked at before a copy reads it whole (a read maps the host's shared zero
  // page, which the host counts as present though it costs no memory).
  expect("zeros sent", {{src, 0u}});
  ASSERT_EQ(k.rt.memcpy(host, src, kBytes, CopyKind::DeviceToHost), 0);
  expect("zeros back", {{host, 0u}});
  std::memset(host, 0xEE, kBytes);
  ASSERT_EQ(k.rt.memcpy(host, src, kBytes, CopyKind::DeviceToHost), 0);
  expect("zeros back over bytes the host wrote", {{host, 0u}});
  ASSERT_EQ(k.rt.memset(src, 0x5A, kBytes), 0);
  ASSERT_EQ(k.rt.memset(dst, 0x5A, kBytes), 0);
  ASSERT_EQ(k.rt.memcpy(dst, src, kBytes, CopyKind::DeviceToDevice), 0);
  expect("filled and copied", {{src, 0x5A5A5A5Au}, {dst, 0x5A5A5A5Au}});
  EXPECT_EQ(k.rt.free(src), 0);
  EXPECT_EQ(k.rt.free(dst), 0);
  EXPECT_EQ(k.rt.freeHost(host), 0);
}

// A copy from a range card into pinned host memory that held other bytes reads back exactly what
// the card held, step by step of a MiB of the host's addresses: a step of zeros no span covers is
// given back as zero pages without being written, one byte or one span in it makes it a copy of
// the card's bytes. The first and the last page lie in steps of zeros wherever the steps begin.
TEST(SimCard, PinnedMemoryReadsBackWhatTheCardHeldWhereZerosAreGivenBack) {
  constexpr size_t kBytes = 4 * kMiB;
  constexpr size_t kNone = kBytes;
  struct Case {
    const char* name;
    size_t byte_at;    // a byte of 0x7f here
    size_t span_from;  // 0x01 set over [span_from, span_from + 2 MiB)
    bool resident;     // the page at 2 MiB, or the byte's
  } cases[] = {
      {"zeros", kNone, kNone, false},
      {"one byte before 2 MiB", 2 * kMiB - 1, kNone, true},
      {"one byte at 2 MiB", 2 * kMiB, kNone, true},
      {"a span from 1 MiB", kNone, kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingCard k;
    void* card = nullptr;
    void* host_ptr = nullptr;
    ASSERT_EQ(k.rt.malloc(&card, kBytes), 0);
    ASSERT_EQ(k.rt.hostAlloc(&host_ptr, kBytes, 0), 0);
    ASSERT_EQ(k.rt.memset(card, 0, kBytes), 0);
    std::vector<uint8_t> held(kBytes, 0);
    if (c.span_from != kNone) {
      ASSERT_EQ(k.rt.memset(static_cast<char*>(card) + c.span_from, 1, 2 * kMiB), 0);
      std::fill_n(held.begin() + static_cast<ptrdiff_t>(c.span_from), 2 * kMiB, uint8_t{1});
    }
    if (c.byte_at != kNone) {
      const uint8_t b = 0x7f;
      ASSERT_EQ(k.rt.memcpy(static_cast<char*>(card) + c.byte_at, &b, 1, CopyKind::HostToDevice), 0);
      held[c.byte_at] = b;
    }
    auto* host = static_cast<uint8_t*>(host_ptr);
    std::memset(host, 0xEE, kBytes);
    ASSERT_EQ(k.rt.memcpy(host, card, kBytes, CopyKind::DeviceToHost), 0);
    EXPECT_FALSE(KeepingCard::resident(host, 0));
    EXPECT_FALSE(KeepingCard::resident(host, kBytes - 1));
    EXPECT_EQ(KeepingCard::resident(host, c.byte_at != kNone ? c.byte_at : 2 * kMiB), c.resident);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), host));
    EXPECT_EQ(k.rt.free(card), 0);
    EXPECT_EQ(k.rt.freeHost(host), 0);
  }
}

// The bandwidth step's timed copies back to the host, one after another: a copy of zeros into a
// pinned buffer whose pages were given back pages none of them in (each page brought in and given
// back again at every copy cost that step most of its time, and four cards at once most of all).
TEST(SimCard, ZerosCopiedBackAgainPageInNothing) {
  KeepingCard k;
  constexpr size_t kBytes = 32 * kMiB;  // copied by several host threads
  void* src = nullptr;
  void* host_ptr = nullptr;
  ASSERT_EQ(k.rt.malloc(&src, kBytes), 0);
  ASSERT_EQ(k.rt.hostAlloc(&host_ptr, kBytes, 0), 0);
  auto* host = static_cast<uint8_t*>(host_ptr);
  std::memset(host, 0xEE, kBytes);
  ASSERT_EQ(k.rt.memset(src, 0, kBytes), 0);
  ASSERT_EQ(k.rt.memcpy(host, src, kBytes, CopyKind::DeviceToHost), 0);
  EXPECT_FALSE(KeepingCard::resident(host, 12 * kMiB));

  auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  const long before = faults();
  ASSERT_EQ(k.rt.memcpy(host, src, kBytes, CopyKind::DeviceToHost), 0);
  const long paged_in = faults() - before;
  const long pages = static_cast<long>(kBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_LT(paged_in, pages / 4);
  for (size_t at : {size_t{0}, 12 * kMiB, kBytes - 4}) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(KeepingCard::resident(host, at));
    uint32_t w = 1;
    std::memcpy(&w, host + at, 4);
    EXPECT_EQ(w, 0u);
  }
  EXPECT_EQ(k.rt.free(src), 0);
  EXPECT_EQ(k.rt.freeHost(host), 0);
}

// A pattern host code writes, as the copy checks' is known to the card: word i is i times an odd
// number, plus one.
constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
uint64_t oddWord(int32_t, uint64_t, uint64_t i) { return i * kOdd + 1; }
uint64_t oddIndex(uint64_t w) {
  uint64_t inverse = kOdd;
  for (int k = 0; k < 6; ++k) inverse *= 2 - kOdd * inverse;
  return (w - 1) * inverse;
}
const bool kOddKnown = registerHostWordPattern(HostWordPattern{&oddWord, 0, 0, &oddIndex});

// Host words that follow a known pattern (or its complement) are held as a span of it where a
// copy sends them to a range card; a MiB of the copy with one word off it is copied as bytes, that
// word and all. Every word reads back as it was sent, on the card and copied on from there.
TEST(SimCard, HostWordsOfAKnownPatternAreKeptAsItsSpan) {
  ASSERT_TRUE(kOddKnown);
  KeepingCard k;
  constexpr size_t kBytes = 8 * kMiB, kWords = kBytes / 8;
  std::vector<uint64_t> host(kWords);
  for (size_t i = 0; i < kWords; ++i) host[i] = oddWord(0, 0, i + 1000);
  for (size_t i = 4 * kMiB / 8; i < 6 * kMiB / 8; ++i) host[i] = ~host[i];  // MiB 4 and 5: the complement
  host[7 * kMiB / 8 + 3] ^= 0x10;                                            // MiB 7: one word off
  void* card = nullptr;
  void* copy = nullptr;
  ASSERT_EQ(k.rt.malloc(&card, kBytes), 0);
  ASSERT_EQ(k.rt.malloc(&copy, kBytes), 0);
  ASSERT_EQ(k.rt.memcpy(card, host.data(), kBytes, CopyKind::HostToDevice), 0);
  ASSERT_EQ(k.rt.memcpy(copy, card, kBytes, CopyKind::DeviceToDevice), 0);
  // The copy goes in steps of a MiB of the card's addresses: the places looked at lie in steps of
  // one kind wherever the steps begin.
  const struct {
    size_t at;
    bool resident;
  } cases[] = {{2 * kMiB, false}, {5 * kMiB, false}, {7 * kMiB + 3 * 8, true}};
  for (void* buffer : {card, copy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(buffer == card ? "sent" : "copied") + " at " + std::to_string(c.at));
      EXPECT_EQ(KeepingCard::resident(buffer, c.at), c.resident);
    }
    std::vector<uint64_t> back(kWords);
    ASSERT_EQ(k.rt.memcpy(back.data(), buffer, kBytes, CopyKind::DeviceToHost), 0);
    EXPECT_TRUE(back == host);
  }
  EXPECT_EQ(k.rt.free(card), 0);
  EXPECT_EQ(k.rt.free(copy), 0);
}

// The card's busy time counts each instant once, in whatever order its spans were noted: streams
// overlap, and work is noted as each stream's launch ends, not in the order it started.
TEST(SimCard, BusyTimeIsTheUnionOfItsSpansInAnyOrder) {
  struct Span {
    uint64_t start, end;
    double load;
  };
  struct Case {
    const char* what;
    std::vector<Span> noted;
    uint64_t open_from;  // UINT64_MAX: nothing open
    uint64_t from, to, busy;
  };
  constexpr uint64_t kNone = UINT64_MAX;
  const Case cases[] = {
      {"a short span noted before the long one around it", {{10, 20, 0.5}, {0, 100, 1}}, kNone, 0, 100, 100},
      {"an earlier span noted after a later one", {{50, 60, 1}, {0, 10, 1}}, kNone, 0, 100, 20},
      {"overlapping spans of different loads", {{0, 50, 1}, {20, 70, 0.5}}, kNone, 0, 100, 70},
      {"spans cut at the window", {{0, 30, 1}, {80, 200, 0.5}}, kNone, 20, 100, 30},
      {"work open since before a closed span", {{10, 20, 1}}, 0, 0, 30, 30},
      {"work opened after the spans", {{0, 10, 1}}, 50, 0, 80, 40},
  };
  for (const Case& c : cases) {
    SimMachine machine(test::machineOf(simCardDefaults(Vendor::NVIDIA, 0)));
    SimCard& card = machine.card(0);
    for (const Span& s : c.noted) card.noteBusy(s.start, s.end, s.load);
    const int owner = 0;
    if (c.open_from != kNone) card.openBusy(&owner, c.open_from);
    EXPECT_EQ(card.busyNs(c.from, c.to), c.busy) << c.what;
  }
}

// The card's lagged load at a moment is the same number however often it is asked for, and a
// change of its busy record between two asks at that moment (a span noted, work opened or closed)
// gives the answer a card noted that way from the start gives, to the bit.
TEST(SimCard, ItsLaggedLoadAtAMomentFollowsEveryChangeOfItsBusyRecord) {
  constexpr uint64_t kMs = 1000000, kNow = 400 * kMs;
  constexpr double kPowerTau = 0.25, kHeatTau = 20;
  const int owner = 0;
  const struct Change {
    const char* what;
    void (*apply)(SimCard& card, const int* owner);
  } changes[] = {
      {"a span noted", [](SimCard& card, const int*) { card.noteBusy(250 * kMs, 300 * kMs, 0.5); }},
      {"a span noted beside the last", [](SimCard& card, const int*) { card.noteBusy(200 * kMs, 260 * kMs, 1); }},
      {"work opened", [](SimCard& card, const int* o) { card.openBusy(o, 350 * kMs); }},
      {"work opened, then closed", [](SimCard& card, const int* o) {
         card.openBusy(o, 350 * kMs);
         card.closeBusy(o);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    SimMachine asked(test::machineOf(simCardDefaults(Vendor::NVIDIA, 0)));
    SimMachine fresh(test::machineOf(simCardDefaults(Vendor::NVIDIA, 0)));
    SimCard& card = asked.card(0);
    card.noteBusy(100 * kMs, 200 * kMs, 1);
    fresh.card(0).noteBusy(100 * kMs, 200 * kMs, 1);
    const double power = card.busyResponse(kNow, kPowerTau), heat = card.busyResponse(kNow, kHeatTau);
    EXPECT_EQ(card.busyResponse(kNow, kPowerTau), power);
    EXPECT_EQ(card.busyResponse(kNow, kHeatTau), heat);
    c.apply(card, &owner);
    c.apply(fresh.card(0), &owner);
    const double power_after = card.busyResponse(kNow, kPowerTau);
    EXPECT_EQ(power_after, fresh.card(0).busyResponse(kNow, kPowerTau));
    EXPECT_EQ(card.busyResponse(kNow, kHeatTau), fresh.card(0).busyResponse(kNow, kHeatTau));
    if (std::string(c.what) != "work opened, then closed") {
      EXPECT_NE(power_after, power);
    }
    EXPECT_EQ(card.busyResponse(kNow + kMs, kPowerTau), fresh.card(0).busyResponse(kNow + kMs, kPowerTau));
  }
}

}  // namespace
}  // namespace xk::sim_card_test
