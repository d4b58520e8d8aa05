// The sweep kernels' bodies, as the simulated card runs them (their registered forms, compiled
// with the library), touch only the words of their chunk and the slots of their capture: the chunk
// and the capture lie between pages that cannot be read or written, so an access outside them ends
// the test process, in any build. Each launch shape and chunk length below leaves a tile, a round
// over the grid or a march segment cut short at the chunk's end.
#include "modules/memory/vram_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/guarded_memory.h"

namespace xk::vram_kernels_test {
namespace {

using test::Guarded;

struct SweepCase {
  uint64_t words;
  uint32_t blocks;
  uint32_t threads;
  uint64_t segment;  // words per thread of the march
};

// A tile is threads x 32 words and a round blocks tiles: lengths of one word, a tile and a few
// words, a round and a part, several rounds ending mid-tile; march segments that end mid-chunk.
constexpr SweepCase kSweepCases[] = {
    {1, 1, 32, 1},
    {32 * 32 + 5, 2, 32, 7},
    {2 * 32 * 64 + 64 * 3 + 1, 2, 64, 100},
    {5 * 3 * 32 * 32 - 17, 3, 32, 513},
};

constexpr uint64_t kBase = 1000;  // the claim word index of the chunk's first word
constexpr uint64_t kSeed = 0x0123456789ABCDEFull;

TEST(VramKernels, EveryAccessStaysInsideItsChunkAndItsCapture) {
  for (const SweepCase& c : kSweepCases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words, " << c.blocks << " x " << c.threads << " threads");
    Guarded<uint64_t> chunk(c.words);
    Guarded<uint64_t> walk(1);
    Guarded<uint64_t> mismatches(1);
    constexpr uint32_t kCapacity = 2;
    Guarded<BadWord> bad(kCapacity);

    walk[0] = 0;
    const VramFillArgs fill{chunk.data(), c.words, kSeed, kVramRandom, kBase, walk.data()};
    test::runThreads(kVramFillKernel, c.blocks, c.threads, &fill);
    EXPECT_EQ(walk[0], c.words);
    for (uint64_t i = 0; i < c.words; ++i) ASSERT_EQ(chunk[i], vramPatternWord(kVramRandom, kSeed, kBase + i)) << i;

    // Three wrong words, the last one the chunk's: two are captured, all three counted.
    const std::vector<uint64_t> wrong = c.words >= 3 ? std::vector<uint64_t>{0, c.words / 2, c.words - 1}
                                                     : std::vector<uint64_t>{c.words - 1};
    for (uint64_t i : wrong) chunk[i] ^= 0x10;
    walk[0] = 0;
    mismatches[0] = 0;
    const VramVerifyArgs verify{chunk.data(), c.words, kSeed, kVramRandom, mismatches.data(), bad.data(), kCapacity,
                                kBase, walk.data()};
    test::runThreads(kVramVerifyKernel, c.blocks, c.threads, &verify);
    EXPECT_EQ(walk[0], c.words);
    EXPECT_EQ(mismatches[0], wrong.size());
    for (uint32_t s = 0; s < kCapacity && s < wrong.size(); ++s) {
      EXPECT_EQ(bad[s].got ^ bad[s].expected, 0x10u) << s;
      EXPECT_EQ(bad[s].expected, vramPatternWord(kVramRandom, kSeed, bad[s].word)) << s;
    }
    for (uint64_t i : wrong) chunk[i] ^= 0x10;

    // Up, then down over the complements: every word read as expected and written once each time.
    for (int32_t descending : {0, 1}) {
      SCOPED_TRACE(descending ? "down" : "up");
      const uint64_t mask = descending ? ~uint64_t{0} : 0;
      walk[0] = 0;
      mismatches[0] = 0;
      const VramMarchArgs march{chunk.data(),      c.words,    c.segment, kSeed, mask, descending,
                                mismatches.data(), bad.data(), kCapacity, kBase, walk.data()};
      const uint64_t per_block = c.segment * c.threads;
      test::runThreads(kVramMarchKernel, static_cast<uint32_t>((c.words + per_block - 1) / per_block), c.threads, &march);
      EXPECT_EQ(walk[0], c.words);
      EXPECT_EQ(mismatches[0], 0u);
    }
    for (uint64_t i = 0; i < c.words; ++i) ASSERT_EQ(chunk[i], vramPatternWord(kVramRandom, kSeed, kBase + i)) << i;
  }
}

}  // namespace
}  // namespace xk::vram_kernels_test
