// The interleaved walk answers what the walk one load at a time answers: on the staircase's cycles
// from any start and for any number of steps, and on memory that is not one such cycle (a loop that
// keeps away from the cuts, a chain that leaves the readable words, several cycles, indices of any
// grain). Neither loads a word beyond the readable ones: such an index ends the walk there, and the
// memory after them cannot be read.
#include "modules/silicon/chain_walk.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/silicon/latency_staircase.h"
#include "modules/silicon/silicon_kernels.h"

namespace xk::chain_walk_test {
namespace {

// The cycle the staircase builds over `lines` lines of 32 words.
std::vector<uint32_t> staircaseCycle(uint32_t lines, uint32_t seed) {
  std::vector<uint32_t> words(uint64_t{lines} * kChaseLineWords, 0);
  const int32_t half = chaseHalfBits(lines);
  for (uint32_t i = 0; i < lines; ++i) {
    const uint32_t p = chasePermute(i, lines, half, seed);
    const uint32_t q = chasePermute((i + 1) % lines, lines, half, seed);
    words[uint64_t{kChaseLineWords} * p] = kChaseLineWords * q;
  }
  return words;
}

// One cycle through every word, in a random order (Sattolo's shuffle).
std::vector<uint32_t> wordCycle(uint32_t count) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937 rng(7);
  for (uint32_t i = count - 1; i > 0; --i) std::swap(order[i], order[std::uniform_int_distribution<uint32_t>(0, i - 1)(rng)]);
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i) words[order[i]] = order[(i + 1) % count];
  return words;
}

// The line the cycle reaches `steps` loads after line 0.
uint32_t lineAfter(const std::vector<uint32_t>& words, uint64_t steps) {
  return walkChain(words.data(), words.size(), 0, steps).end;
}

// The first `readable` words of `words`, copied to end right where a page that cannot be read
// begins: a load past them ends the test process, in any build.
class GuardedWords {
 public:
  GuardedWords(const std::vector<uint32_t>& words, uint64_t readable) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = readable * sizeof(uint32_t);
    m_length = (bytes + page - 1) / page * page + page;
    void* map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap of the guarded words failed");
    m_map = static_cast<std::byte*>(map);
    std::byte* guard = m_map + m_length - page;
    if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect of the guard page failed");
    m_words = reinterpret_cast<uint32_t*>(guard - bytes);
    if (bytes > 0) std::memcpy(m_words, words.data(), bytes);
  }
  ~GuardedWords() { munmap(m_map, m_length); }
  GuardedWords(const GuardedWords&) = delete;
  GuardedWords& operator=(const GuardedWords&) = delete;
  const uint32_t* data() const { return m_words; }

 private:
  std::byte* m_map = nullptr;
  size_t m_length = 0;
  uint32_t* m_words = nullptr;
};

TEST(ChainWalk, InterleavedAnswersWhatOneLoadAtATimeAnswers) {
  constexpr uint32_t kLines = 1 << 16;
  constexpr uint64_t kLap = kLines + 16384;
  const std::vector<uint32_t> cycle = staircaseCycle(kLines, 0x5EED0011u);
  struct Case {
    std::string what;
    std::function<std::vector<uint32_t>()> memory;
    uint64_t readable_share_den;  // readable words: the memory's size / this (0: none)
    std::function<uint32_t(const std::vector<uint32_t>&)> start;
    uint64_t steps;
    bool leaves = false;  // the chain reaches an index beyond the readable words
  };
  const auto line0 = [](const std::vector<uint32_t>&) { return 0u; };
  const Case cases[] = {
      {"a lap and the timed loads", [&] { return cycle; }, 1, line0, kLap},
      {"part of a lap", [&] { return cycle; }, 1, line0, 40000},
      {"three laps from the middle", [&] { return cycle; }, 1,
       [](const std::vector<uint32_t>& w) { return lineAfter(w, 12345); }, 3 * kLines + 77},
      {"too few steps to cut", [&] { return cycle; }, 1, line0, 30000},
      {"no steps", [&] { return cycle; }, 1, line0, 0},
      {"nothing readable", [&] { return cycle; }, 0, line0, kLap, true},
      {"half the memory readable", [&] { return cycle; }, 2, line0, kLap, true},
      {"half the memory readable, too few steps to cut", [&] { return cycle; }, 2, line0, 30000, true},
      {"a small cycle", [] { return staircaseCycle(4096, 3); }, 1, line0, 100000},
      {"a cycle of every word", [] { return wordCycle(1 << 18); }, 1, line0, (1 << 18) + 5000},
      {"a line that loops on itself",
       [&] {
         std::vector<uint32_t> w = cycle;
         const uint32_t at = lineAfter(w, 20000);
         w[at] = at;
         return w;
       },
       1, line0, kLap},
      {"a cut that loops on itself",
       [&] {
         std::vector<uint32_t> w = cycle;
         w[64 * kChaseLineWords] = 64 * kChaseLineWords;
         return w;
       },
       1, line0, kLap},
      {"a loop of three lines that keeps away from the cuts",
       [&] {
         std::vector<uint32_t> w = cycle;
         const uint32_t at = lineAfter(w, 30000);
         w[at] = 3 * kChaseLineWords;
         w[3 * kChaseLineWords] = 5 * kChaseLineWords;
         w[5 * kChaseLineWords] = at;
         return w;
       },
       1, line0, kLap},
      {"a jump beyond the readable half",
       [&] {
         std::vector<uint32_t> w = cycle;
         const uint32_t beyond = (kLines - 3) * kChaseLineWords;
         w[lineAfter(w, 25000)] = beyond;
         w[beyond] = 0;
         return w;
       },
       2, line0, kLap, true},
      {"a word far beyond the memory, in the head",
       [&] {
         std::vector<uint32_t> w = cycle;
         w[lineAfter(w, 100)] = 0xFFFFFFF0u;
         return w;
       },
       1, line0, kLap, true},
      {"a word far beyond the memory, after the head",
       [&] {
         std::vector<uint32_t> w = cycle;
         w[lineAfter(w, 50000)] = 0x80000008u;
         return w;
       },
       1, line0, kLap, true},
      {"a word far beyond the memory as the last index, never loaded",
       [&] {
         std::vector<uint32_t> w = cycle;
         w[lineAfter(w, kLines - 1)] = 0xFFFFFFF0u;
         return w;
       },
       1, line0, kLines},
      {"two cycles, even lines and odd lines",
       [] {
         const std::vector<uint32_t> half = staircaseCycle(kLines / 2, 9);
         std::vector<uint32_t> w(uint64_t{kLines} * kChaseLineWords, 0);
         for (uint32_t line = 0; line < kLines / 2; ++line) {
           const uint32_t next = half[uint64_t{line} * kChaseLineWords] / kChaseLineWords;
           w[uint64_t{2 * line} * kChaseLineWords] = 2 * next * kChaseLineWords;
           w[uint64_t{2 * line + 1} * kChaseLineWords] = (2 * next + 1) * kChaseLineWords;
         }
         return w;
       },
       1, [](const std::vector<uint32_t>&) { return kChaseLineWords; }, kLap},
      {"lines in order, even ones first",
       [] {
         std::vector<uint32_t> w(uint64_t{kLines} * kChaseLineWords, 0);
         std::vector<uint32_t> order;
         for (uint32_t line = 0; line < kLines; line += 2) order.push_back(line);
         for (uint32_t line = 1; line < kLines; line += 2) order.push_back(line);
         for (size_t i = 0; i < order.size(); ++i) {
           w[uint64_t{order[i]} * kChaseLineWords] = order[(i + 1) % order.size()] * kChaseLineWords;
         }
         return w;
       },
       1, line0, kLap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> words = c.memory();
    const uint64_t readable = c.readable_share_den == 0 ? 0 : words.size() / c.readable_share_den;
    const uint32_t start = c.start(words);
    const GuardedWords guarded(words, readable);
    const ChainWalk one = walkChain(guarded.data(), readable, start, c.steps);
    const ChainWalk interleaved = walkChainInterleaved(guarded.data(), readable, start, c.steps);
    EXPECT_EQ(interleaved.end, one.end);
    EXPECT_EQ(interleaved.lo, one.lo);
    EXPECT_EQ(interleaved.hi, one.hi);
    EXPECT_EQ(interleaved.out_of_range, one.out_of_range);
    EXPECT_EQ(one.out_of_range, c.leaves) << one.end;
  }
}

// Where the staircase's chase must end: the built cycle walked from line 0, for laps and parts of laps.
TEST(ChainWalk, TheChasesEndIsWhereTheBuiltCycleLeads) {
  const struct {
    uint32_t lines;
    uint32_t seed;
    uint64_t loads;
  } cases[] = {{128, 0x5EED0000u, 128 + 16384}, {4096, 7, 1}, {4096, 7, 4095}, {1 << 16, 0x5EED0011u, (1 << 16) + 16384},
               {1000, 3, 0}, {1000, 3, 2001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::vector<uint32_t> words = staircaseCycle(c.lines, c.seed);
    EXPECT_EQ(chaseWordAfter(c.lines, chaseHalfBits(c.lines), c.seed, c.loads),
              walkChain(words.data(), words.size(), 0, c.loads).end)
        << c.loads;
  }
}

// The walk one load at a time, by hand: a chain of four words, then a loop.
TEST(ChainWalk, OneLoadAtATimeEndsWhereTheStepsLeadAndKeepsTheSpan) {
  const std::vector<uint32_t> words = {3, 0, 5, 2, 9, 4, 9, 9, 9, 4};
  const struct {
    uint64_t steps;
    ChainWalk expected;
  } cases[] = {{0, {1, 1, 1}}, {1, {0, 0, 1}}, {2, {3, 0, 3}}, {5, {4, 0, 5}}, {6, {9, 0, 9}}, {1001, {4, 0, 9}}};
  for (const auto& [steps, expected] : cases) {
    SCOPED_TRACE(steps);
    const ChainWalk w = walkChain(words.data(), words.size(), 1, steps);
    EXPECT_FALSE(w.out_of_range);
    EXPECT_EQ(w.end, expected.end);
    EXPECT_EQ(w.lo, expected.lo);
    EXPECT_EQ(w.hi, expected.hi);
  }
}

}  // namespace
}  // namespace xk::chain_walk_test
