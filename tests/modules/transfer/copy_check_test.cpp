#include "modules/transfer/copy_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk {
namespace {

std::vector<uint64_t> pattern(uint64_t n) {
  std::vector<uint64_t> words(n);
  writeCopyPattern(words.data(), n);
  return words;
}

TEST(CopyCheck, PatternIsSplitMix64SeededWithTheWordIndex) {
  EXPECT_EQ(copyPatternWord(0), 0xE220A8397B1DCDAFull);
  std::vector<uint64_t> words(3);
  writeCopyComplement(words.data(), 3);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(words[i], ~copyPatternWord(i));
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
}  // namespace xk
