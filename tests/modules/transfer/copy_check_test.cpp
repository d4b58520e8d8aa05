#include "modules/transfer/copy_check.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "hal/sim/sim_ranges.h"

namespace xk::copy_check_test {
namespace {

std::vector<uint64_t> pattern(uint64_t n) {
  std::vector<uint64_t> words(n);
  writeCopyPattern(words.data(), n);
  return words;
}

TEST(CopyCheck, PatternIsSplitMix64SeededWithTheWordIndex) {
  EXPECT_EQ(copyPatternWord(0), 0xE220A8397B1DCDAFull);
  std::vector<uint64_t> words = copyPatternWords(3);
  complementCopyWords(words.data(), 3);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(words[i], ~copyPatternWord(i));
}

// A word of the pattern names its index, wherever the index lies in the 64 bits.
TEST(CopyCheck, APatternWordGivesItsIndexBack) {
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{0x3FFFFFF}, uint64_t{1} << 40, ~uint64_t{0}, uint64_t{0x9E3779B97F4A7C15}}) {
    EXPECT_EQ(copyPatternIndex(copyPatternWord(i)), i) << i;
  }
}

// A card that holds its memory as ranges keeps the pattern it is sent, from any word of it and as
// its complement, as one span that reads back the bytes sent; bytes that differ from the pattern
// anywhere are not taken for it.
TEST(CopyCheck, ACardHoldingRangesKeepsThePatternItIsSentAsASpan) {
  constexpr uint64_t kBytes = uint64_t{1} << 20;
  auto* base = static_cast<std::byte*>(
      mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  SimRangeMemory card(base, kBytes);
  struct Case {
    const char* what;
    uint64_t first, words, changed;  // the pattern's words from `first`; `changed` >= words: none
    bool complement, kept;
  } cases[] = {
      {"the pattern from its first word", 0, 1000, 1000, false, true},
      {"from word 77, as the complement", 77, 333, 333, true, true},
      {"one word off the pattern at its end", 0, 1000, 999, false, false},
      {"one word off the pattern in its first run", 5, 100, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> sent(c.words);
    for (uint64_t i = 0; i < c.words; ++i) sent[i] = copyPatternWord(c.first + i) ^ (c.complement ? ~uint64_t{0} : 0);
    if (c.changed < c.words) sent[c.changed] ^= 0x100;
    const size_t spans = card.spanCount();
    EXPECT_EQ(card.fillIfPattern(base + 4096, sent.data(), c.words * 8), c.kept);
    EXPECT_EQ(card.spanCount(), spans + (c.kept ? 1 : 0));
    if (!c.kept) continue;
    std::vector<uint64_t> back(c.words);
    card.readOut(back.data(), 4096, c.words * 8);
    EXPECT_EQ(back, sent);
    card.forget(4096, c.words * 8);
  }
  munmap(base, kBytes);
}

TEST(CopyCheck, TellsWrongWordsFromUnwrittenOnes) {
  const uint64_t p2 = copyPatternWord(2);
  struct Case {
    const char* what;
    uint64_t value_at_2;
    int64_t injected;
    uint64_t wrong, unwritten;
  } cases[] = {
      {"right", p2, -1, 0, 0},
      {"complement: the copy back never reached it", ~p2, -1, 0, 1},
      {"fill: no copy wrote the device word", kCopyCheckFillWord, -1, 0, 1},
      {"any other value", p2 ^ 0x10, -1, 1, 0},
      {"the injected word became its complement", ~p2, 2, 1, 0},
      {"the injected word became the fill", kCopyCheckFillWord, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> words = pattern(4);
    words[2] = c.value_at_2;
    const CopyCheck check = compareCopyWords(words.data(), 4, c.injected);
    EXPECT_EQ(check.words, 4u);
    EXPECT_EQ(check.wrong, c.wrong);
    EXPECT_EQ(check.unwritten, c.unwritten);
    EXPECT_EQ(check.first_word, c.wrong ? 2 : -1);
    EXPECT_EQ(check.first_read, c.wrong ? c.value_at_2 : 0u);
    EXPECT_EQ(check.first_sent, c.wrong ? p2 : 0u);
    EXPECT_FALSE(check.injected);
  }
}

TEST(CopyCheck, CountsEveryWrongWordAndKeepsTheFirst) {
  std::vector<uint64_t> words = pattern(8);
  words[5] ^= 1;
  words[3] ^= 0x8000000000000000ull;
  words[6] = ~words[6];
  const CopyCheck check = compareCopyWords(words.data(), 8, -1);
  EXPECT_EQ(check.wrong, 2u);
  EXPECT_EQ(check.unwritten, 1u);
  EXPECT_EQ(check.first_word, 3);
  EXPECT_EQ(check.first_read, copyPatternWord(3) ^ 0x8000000000000000ull);
}

TEST(CopyCheck, TheMadePatternAndItsComplementInPlaceAreTheWordsWrittenOneByOne) {
  const uint64_t n = 1500;
  std::vector<uint64_t> made = copyPatternWords(n);
  EXPECT_EQ(made, pattern(n));
  complementCopyWords(made.data(), n);
  std::vector<uint64_t> complement(n);
  for (uint64_t i = 0; i < n; ++i) complement[i] = ~copyPatternWord(i);
  EXPECT_EQ(made, complement);
}

// Read against the made pattern, words right, wrong and unwritten anywhere in the trip (in a block
// of their own, beside others, at a block's edges) count as when the pattern is computed.
TEST(CopyCheck, ComparingWithTheMadePatternAnswersAsComputingIt) {
  const uint64_t n = 2000;  // three whole blocks of 512 words and a part
  const std::vector<uint64_t> made = copyPatternWords(n);
  struct Change {
    uint64_t word;
    uint64_t value;  // XOR'd into the word, or 0 to store its complement
  };
  struct Case {
    const char* what;
    std::vector<Change> changes;
    int64_t injected;
  } cases[] = {
      {"a trip that came back whole", {}, -1},
      {"the first and the last word wrong", {{0, 1}, {n - 1, 0x8000000000000000ull}}, -1},
      {"the edges of a block", {{511, 2}, {512, 0}, {1023, 4}, {1024, 8}}, -1},
      {"wrong words after unwritten ones, in a later block", {{100, 0}, {1700, 0x10}, {1999, 0}}, -1},
      {"the injected word, read as its complement", {{513, 0}, {700, 0}}, 513},
      {"an injector named past what changed", {{3, 0x20}}, 1999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> words = made;
    for (const Change& change : c.changes) {
      words[change.word] = change.value == 0 ? ~words[change.word] : words[change.word] ^ change.value;
    }
    const CopyCheck computed = compareCopyWords(words.data(), n, c.injected);
    const CopyCheck read = compareCopyWords(words.data(), made.data(), n, c.injected);
    EXPECT_EQ(read.words, n);
    EXPECT_EQ(read.wrong, computed.wrong);
    EXPECT_EQ(read.unwritten, computed.unwritten);
    EXPECT_EQ(read.first_word, computed.first_word);
    EXPECT_EQ(read.first_read, computed.first_read);
    EXPECT_EQ(read.first_sent, computed.first_sent);
    EXPECT_EQ(read.wrong + read.unwritten, c.changes.size());
  }
}

TEST(CopyCheck, InjectorCorruptsOnlyAWordInsideTheTrip) {
  struct Case {
    uint64_t n;
    int64_t word;
    bool injected;
    const char* notice;  // "" = silent
  } cases[] = {
      {4, 3, true, ""},
      {4, 4, false, "XK_BANDWIDTH_INJECT names word 4, and the round trip holds 4 -- nothing was injected, so a "
                    "clean result below proves nothing about the detector.\n"},
      {0, 0, false, "XK_BANDWIDTH_INJECT names word 0, and the round trip holds 0 -- nothing was injected"},
      {4, -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<uint64_t> words = pattern(c.n);
    testing::internal::CaptureStderr();
    const bool injected = injectCopyWord(words.data(), c.n, BandwidthInject{c.word, 0xff});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(injected, c.injected);
    if (*c.notice) {
      EXPECT_EQ(err.find(c.notice), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    const CopyCheck check = compareCopyWords(words.data(), c.n, injected ? c.word : -1);
    EXPECT_EQ(check.wrong, injected ? 1u : 0u);
    if (injected) {
      EXPECT_EQ(check.first_word, c.word);
      EXPECT_EQ(check.first_read, copyPatternWord(c.word) ^ 0xff);
    }
  }
}

TEST(CopyCheck, EvidenceTexts) {
  CopyCheck check;
  check.words = 33554432;
  check.wrong = 1;
  check.first_word = 1000;
  check.first_sent = copyPatternWord(1000);
  check.first_read = check.first_sent ^ 0x4;
  char expected[200];
  std::snprintf(expected, sizeof expected, "word 1000 read 0x%016llx, sent 0x%016llx",
                static_cast<unsigned long long>(check.first_read), static_cast<unsigned long long>(check.first_sent));
  EXPECT_EQ(copyCheckText(check, -1, 1),
            std::string("1 of 33554432 words came back wrong from the host -> GPU -> GPU -> host round trip; first: ") +
                expected +
                " -- the host's memory, the link or the card's memory, the round trip does not say which");

  check.injected = true;
  EXPECT_EQ(copyCheckText(check, 1000, 0xff),
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 1000 of the copy round trip XOR'd "
            "with 0xff after the copy back and before the comparison (XK_BANDWIDTH_INJECT)");

  EXPECT_EQ(unwrittenWordsText(4, 4),
            "the copy round trip left 4 of 4 words as no copy wrote them -- a copy of the trip did not complete, so "
            "neither the rates nor the data check are a reading");
}

}  // namespace
}  // namespace xk::copy_check_test
