// The range model of a simulated card's memory: spans split, merge away and materialise as the
// edge cases of a sweep need, and a comparison the model cannot answer is refused.
#include "hal/sim/sim_ranges.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace xk {
namespace {

uint64_t testWord(int32_t kind, uint64_t value, uint64_t index) { return kind == 0 ? value : value ^ (index * 7); }

WordPattern pattern(int32_t kind, uint64_t value, uint64_t index0 = 0) { return WordPattern{&testWord, kind, value, index0, 0}; }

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

TEST(SimRanges, AComparisonItCannotServeIsRefused) {
  Memory m;
  m.mem.fill(m.base, uint64_t{1} << 20, pattern(0, 0));
  std::vector<DifferingWord> out;
  std::string why;
  EXPECT_FALSE(m.mem.differing(m.base, uint64_t{1} << 20, pattern(0, 1), 1000, &out, &why));
  EXPECT_NE(why.find("more than 1000 words differ"), std::string::npos) << why;
}

}  // namespace
}  // namespace xk
