// The range model of a simulated card's memory: spans split, merge away and materialise as the
// edge cases of a sweep need, and a comparison the model cannot answer is refused.
#include "hal/sim/sim_ranges.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace xk::sim_ranges_test {
namespace {

uint64_t testWord(int32_t kind, uint64_t value, uint64_t index) { return kind == 0 ? value : value ^ (index * 7); }

WordPattern pattern(int32_t kind, uint64_t value, uint64_t index0 = 0) {
  return WordPattern{&testWord, kind, value, index0, 0, &patternRun<&testWord>};
}

struct Memory {
  static constexpr uint64_t kSize = uint64_t{16} << 20;
  std::byte* base = static_cast<std::byte*>(
      mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  SimRangeMemory mem{base, kSize};
  ~Memory() { munmap(base, kSize); }
  uint64_t word(uint64_t index) { return mem.load(base + index * 8); }
  std::vector<DifferingWord> differing(uint64_t first, uint64_t words, const WordPattern& p) {
    std::vector<DifferingWord> out;
    std::string why;
    EXPECT_TRUE(mem.differing(base + first * 8, words, p, 1000, &out, &why)) << why;
    return out;
  }
};

TEST(SimRanges, AFillOverPartOfARangeSplitsIt) {
  Memory m;
  m.mem.fill(m.base, 4096, pattern(1, 5));
  m.mem.fill(m.base + 1000 * 8, 10, pattern(0, 9));
  EXPECT_EQ(m.mem.spanCount(), 3u);
  EXPECT_EQ(m.word(999), testWord(1, 5, 999));
  EXPECT_EQ(m.word(1000), 9u);
  EXPECT_EQ(m.word(1010), testWord(1, 5, 1010));  // the right part keeps its word indices
  EXPECT_TRUE(m.differing(1010, 3086, pattern(1, 5, 1010)).empty());
  const std::vector<DifferingWord> wrong = m.differing(0, 4096, pattern(1, 5));
  ASSERT_EQ(wrong.size(), 10u);
  EXPECT_EQ(wrong[0].offset, 1000u);
  EXPECT_EQ(wrong[0].value, 9u);
}

TEST(SimRanges, AnOverlayWordRewrittenToItsPatternDisappears) {
  Memory m;
  m.mem.fill(m.base, 1024, pattern(0, 0));
  m.mem.writeByte(8 * 100 + 2, 0x10);  // a stuck bit in word 100
  EXPECT_EQ(m.mem.overlayCount(), 1u);
  EXPECT_EQ(m.word(100), uint64_t{0x10} << 16);
  ASSERT_EQ(m.differing(0, 1024, pattern(0, 0)).size(), 1u);
  m.mem.writeByte(8 * 100 + 2, 0);
  EXPECT_EQ(m.mem.overlayCount(), 0u);
  m.mem.writeByte(8 * 200, 1);
  m.mem.fill(m.base, 1024, pattern(0, 1));  // word 200 already held 1: the fill leaves no overlay
  EXPECT_EQ(m.mem.overlayCount(), 0u);
  EXPECT_EQ(m.word(200), 1u);
}

TEST(SimRanges, ACopyIntoARangeMaterialisesOnlyThePagesItTouches) {
  Memory m;
  m.mem.fill(m.base, 8192, pattern(1, 3));  // 16 pages
  m.mem.writeByte(8 * 600, 0xEE);
  const uint64_t want600 = m.word(600);
  // 16 bytes across the first two pages' border: the two pages leave the range, the rest stays.
  m.mem.prepareOverwrite(4096 - 8, 16);
  std::memset(m.base + 4096 - 8, 0xAB, 16);
  EXPECT_EQ(m.mem.rangedBytes(0, 8192 * 8), (8192 - 1024) * 8u);
  EXPECT_EQ(m.word(600), want600);  // materialised with its overlay word
  EXPECT_EQ(m.word(511), 0xABABABABABABABABu);
  EXPECT_EQ(m.word(1023), testWord(1, 3, 1023));
  EXPECT_EQ(m.word(1024), testWord(1, 3, 1024));
  EXPECT_EQ(m.mem.overlayCount(), 0u);
  std::vector<uint64_t> out(8);
  m.mem.readOut(out.data(), 508 * 8, 64);
  EXPECT_EQ(out[3], 0xABABABABABABABABu);
  EXPECT_EQ(out[5], testWord(1, 3, 513));
}

// A read of any window of the card gives the bytes its words hold: a span's pattern, the overlay's
// words in their places and the dense bytes beside the span, from and to bytes inside words.
TEST(SimRanges, AReadOutGivesEachWindowTheBytesOfItsWords) {
  Memory m;
  m.mem.fill(m.base, 1024, pattern(1, 3));  // two pages of a pattern, then dense bytes
  std::memset(m.base + 1024 * 8, 0x42, 4096);
  for (const uint64_t word : {uint64_t{0}, uint64_t{5}, uint64_t{6}, uint64_t{700}, uint64_t{1023}})
    m.mem.writeByte(word * 8 + 3, 0xC5);
  struct Window {
    uint64_t from, bytes;
  };
  const Window windows[] = {
      {0, 1024 * 8 + 64},  // the whole span and the dense bytes after it
      {5 * 8 + 2, 4},      // inside one overlay word
      {4 * 8 + 7, 17},     // from a byte of word 4 to one of word 6, the overlay's two among them
      {699 * 8 + 1, 8},    // half of an overlay word and half of its neighbour
      {1023 * 8 + 4, 12},  // from the span's last word into the dense bytes
      {8, 7},              // a word short of its last byte
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.from);
    std::vector<uint8_t> want(w.bytes), got(w.bytes);
    for (uint64_t i = 0; i < w.bytes; ++i) {
      const uint64_t at = w.from + i, word = m.word(at / 8);
      want[i] = static_cast<uint8_t>(word >> (8 * (at % 8)));
    }
    m.mem.readOut(got.data(), w.from, w.bytes);
    EXPECT_EQ(got, want);
  }
}

// A comparison with another pattern than a span holds lists each word as the card holds it, the
// overlay's words with their own values.
TEST(SimRanges, AComparisonWithAnotherPatternListsTheOverlaysWordsAsHeld) {
  Memory m;
  m.mem.fill(m.base, 64, pattern(0, 0));
  m.mem.writeByte(8 * 10 + 2, 0x10);
  m.mem.writeByte(8 * 11, 0x01);
  const std::vector<DifferingWord> wrong = m.differing(8, 8, pattern(0, 0x01));
  ASSERT_EQ(wrong.size(), 7u);  // word 11 holds the expected 1
  EXPECT_EQ(wrong[0].offset, 0u);
  EXPECT_EQ(wrong[0].value, 0u);
  EXPECT_EQ(wrong[2].offset, 2u);
  EXPECT_EQ(wrong[2].value, uint64_t{0x10} << 16);
  EXPECT_EQ(wrong[3].offset, 4u);
}

TEST(SimRanges, AComparisonItCannotServeIsRefused) {
  Memory m;
  m.mem.fill(m.base, uint64_t{1} << 20, pattern(0, 0));
  std::vector<DifferingWord> out;
  std::string why;
  EXPECT_FALSE(m.mem.differing(m.base, uint64_t{1} << 20, pattern(0, 1), 1000, &out, &why));
  EXPECT_NE(why.find("more than 1000 words differ"), std::string::npos) << why;
}

// A memset as the card's runtime makes it: from a byte inside a word to one inside another, over
// words held as a pattern and dense ones. The whole words become one span whose pages go back to
// the host; the bytes around them keep what they held.
TEST(SimRanges, AMemsetIsOneSpanOfItsByteAndItsEndsAreSetInPlace) {
  Memory m;
  m.mem.fill(m.base, 4096, pattern(1, 3));  // the first 8 pages as a pattern, the rest dense
  std::memset(m.base + 8 * 4096, 0x11, 8 * 4096);
  const uint64_t from = 2000 * 8 + 3, to = 14 * 4096 + 5;
  m.mem.setBytes(from, to - from, 0x5A);
  EXPECT_EQ(m.mem.rangedBytes(from, to - from), (to - 5 - (from + 5)));
  std::vector<uint8_t> out(to - from + 16);
  m.mem.readOut(out.data(), from - 8, out.size());
  for (size_t i = 8; i < out.size() - 8; ++i) ASSERT_EQ(out[i], 0x5A) << i;
  // Word 2000 keeps its first 3 bytes, word 7168 (on the last page) its last 3.
  EXPECT_EQ(m.word(1999), testWord(1, 3, 1999));
  EXPECT_EQ(m.word(2000), (testWord(1, 3, 2000) & 0xFFFFFFu) | 0x5A5A5A5A5A000000ull);
  EXPECT_EQ(m.word(7168), 0x1111115A5A5A5A5Aull);
  EXPECT_EQ(m.word(7169), 0x1111111111111111ull);
  // The pages wholly inside the span hold nothing of this computer's memory.
  std::vector<unsigned char> held(16);
  ASSERT_EQ(mincore(m.base, 16 * 4096, held.data()), 0);
  for (size_t page : {size_t{4}, size_t{7}, size_t{8}, size_t{13}}) EXPECT_EQ(held[page] & 1, 0) << page;
  EXPECT_EQ(held[14] & 1, 1);
}

// A copy between two cards' memories keeps the source's spans as spans at their new place, with
// the words that differ from them; dense bytes are copied as bytes; the copy answers the source's
// bytes wherever it starts and ends within a word.
TEST(SimRanges, ACopyBetweenRangesKeepsTheSpansAndTheirOddWords) {
  Memory src;
  src.mem.fill(src.base, 2048, pattern(1, 3));                 // 4 pages of a pattern
  std::memset(src.base + 2048 * 8, 0x77, 4096);                 // a dense page of bytes
  src.mem.fill(src.base + 2560 * 8, 2048, pattern(1, 9, 100));  // another pattern
  src.mem.writeByte(8 * 3000 + 1, 0xEE);                        // a word off its span's pattern
  struct Case {
    uint64_t src_off, dst_off, bytes;
  };
  const Case cases[] = {
      {0, 0, 4608 * 8},             // all of it, in place
      {8, 4096 * 8 + 24, 4000 * 8},  // moved by whole words
      {13, 8 * 4096 + 5, 3000 * 8},  // from a byte inside a word, the same place in another word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src_off);
    Memory dst;
    ASSERT_TRUE(dst.mem.copySpans(src.mem, c.src_off, c.dst_off, c.bytes));
    std::vector<uint8_t> want(c.bytes), got(c.bytes);
    src.mem.readOut(want.data(), c.src_off, c.bytes);
    dst.mem.readOut(got.data(), c.dst_off, c.bytes);
    EXPECT_TRUE(want == got);
    EXPECT_GE(dst.mem.rangedBytes(c.dst_off, c.bytes), c.bytes - 4096 - 16);
    EXPECT_EQ(dst.mem.overlayCount(), 1u);
  }
  // At another place within a word the spans cannot move as they are: the caller copies bytes.
  Memory dst;
  EXPECT_FALSE(dst.mem.copySpans(src.mem, 0, 4, 4096));
  // A source held densely has no spans to keep.
  EXPECT_FALSE(dst.mem.copySpans(src.mem, 2048 * 8, 0, 4096));
}

}  // namespace
}  // namespace xk::sim_ranges_test
