// The VRAM kernels on a simulated card that holds its memory as pattern ranges: each does what its
// body does to the card's memory and counters, over the ranges and their differing words instead
// of word by word. Words come from the same pattern header as the bodies', and the words a verify
// reports come in the order the body's threads reach them.
#include <algorithm>

#include "modules/memory/vram_kernels.h"
#include "modules/memory/vram_range_twins.h"

namespace xk {

namespace {

// The most differing words a twin lists in one launch; more is refused (a card this wrong is
// answered by a dense card, not by the model).
constexpr uint64_t kListLimit = uint64_t{1} << 22;

WordPattern sweepPattern(int32_t kind, uint64_t value, uint64_t base, uint64_t mask = 0) {
  return WordPattern{&vramPatternWord, kind, value, base, mask, &patternRun<&vramPatternWord>};
}

uint64_t& counter(PatternMemory& mem, uint64_t* p) { return *static_cast<uint64_t*>(mem.dense(p, sizeof *p)); }

// Books the wrong words as the body does: each takes the next slot of the counter, the first
// `capacity` slots keep the word.
void bookWrong(PatternMemory& mem, const std::vector<DifferingWord>& wrong, uint64_t* mismatch_count, BadWord* bad,
               uint32_t capacity, uint64_t base, const WordPattern& expected) {
  if (wrong.empty()) return;
  uint64_t& count = counter(mem, mismatch_count);
  BadWord* slots = capacity > 0 ? static_cast<BadWord*>(mem.dense(bad, uint64_t{capacity} * sizeof(BadWord))) : nullptr;
  for (const DifferingWord& w : wrong) {
    const uint64_t slot = count++;
    if (slot < capacity) slots[slot] = BadWord{base + w.offset, w.value, expected.at(w.offset)};
  }
}

}  // namespace

RangeTwinResult vramFillRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const VramFillArgs*>(args);
  if (!mem.holds(a.buffer, a.words * 8)) return RangeTwinResult::use_body;
  mem.fill(a.buffer, a.words, sweepPattern(a.kind, a.value, a.base));
  counter(mem, a.walk) += a.words;
  return RangeTwinResult::ran;
}

RangeTwinResult vramVerifyRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what) {
  const auto& a = *static_cast<const VramVerifyArgs*>(args);
  if (!mem.holds(a.buffer, a.words * 8)) return RangeTwinResult::use_body;
  const WordPattern expected = sweepPattern(a.kind, a.value, a.base);
  std::vector<DifferingWord> wrong;
  if (!mem.differing(a.buffer, a.words, expected, kListLimit, &wrong, what)) return RangeTwinResult::refused;
  const uint32_t block = shape.block.x, grid = shape.grid.x;
  std::stable_sort(wrong.begin(), wrong.end(), [&](const DifferingWord& x, const DifferingWord& y) {
    return vramWalkOrder(x.offset, block, grid) < vramWalkOrder(y.offset, block, grid);
  });
  bookWrong(mem, wrong, a.mismatch_count, a.bad, a.capacity, a.base, expected);
  counter(mem, a.walk) += a.words;
  return RangeTwinResult::ran;
}

RangeTwinResult vramMarchRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what) {
  const auto& a = *static_cast<const VramMarchArgs*>(args);
  if (!mem.holds(a.buffer, a.words * 8) || a.segment == 0) return RangeTwinResult::use_body;
  // The words the grid's threads reach: one segment per thread.
  const uint64_t threads = shape.grid.count() * shape.block.count();
  const uint64_t reached = threads >= (a.words + a.segment - 1) / a.segment ? a.words : threads * a.segment;
  const WordPattern expected = sweepPattern(kVramRandom, a.seed, a.base, a.mask);
  std::vector<DifferingWord> wrong;
  if (!mem.differing(a.buffer, reached, expected, kListLimit, &wrong, what)) return RangeTwinResult::refused;
  // Each thread walks its segment up (or down); threads in turn.
  const bool down = a.descending != 0;
  std::stable_sort(wrong.begin(), wrong.end(), [&](const DifferingWord& x, const DifferingWord& y) {
    const uint64_t sx = x.offset / a.segment, sy = y.offset / a.segment;
    if (sx != sy) return sx < sy;
    return down ? x.offset > y.offset : x.offset < y.offset;
  });
  bookWrong(mem, wrong, a.mismatch_count, a.bad, a.capacity, a.base, expected);
  // Every word reached is written with the complement of what was expected of it.
  mem.fill(a.buffer, reached, sweepPattern(kVramRandom, a.seed, a.base, ~a.mask));
  counter(mem, a.walk) += reached;
  return RangeTwinResult::ran;
}

RangeTwinResult vramProbeRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const VramProbeArgs*>(args);
  if (!mem.holds(a.buffer, 8) || !mem.holds(a.buffer + a.a, 8) || !mem.holds(a.buffer + a.b, 8)) {
    return RangeTwinResult::use_body;
  }
  const uint64_t pair = mem.load(a.buffer + a.a) ^ mem.load(a.buffer + a.b);
  counter(mem, a.sink) = a.iterations > 0 && a.iterations % 2 != 0 ? pair : 0;
  return RangeTwinResult::ran;
}

// Every offset's word is complemented once per round: an odd number of rounds leaves it complemented.
RangeTwinResult vramHammerRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const VramHammerArgs*>(args);
  if (a.count <= 0 || a.rounds <= 0) return RangeTwinResult::ran;
  const uint64_t count = static_cast<uint64_t>(a.count);
  if (!mem.holds(a.chunk, 8) || !mem.holds(a.offsets, count * 8)) return RangeTwinResult::use_body;
  if (a.rounds % 2 == 0) return RangeTwinResult::ran;
  const auto* offsets = static_cast<const uint64_t*>(mem.dense(const_cast<uint64_t*>(a.offsets), count * 8));
  std::vector<uint64_t> at(offsets, offsets + count);
  std::sort(at.begin(), at.end());
  for (uint64_t o : at) {
    if (o > (uint64_t{1} << 60) || !mem.holds(a.chunk + o, 8)) return RangeTwinResult::use_body;
  }
  for (size_t i = 0; i < at.size(); ++i) {
    // A word listed an even number of times is complemented an even number of times per round.
    size_t same = 1;
    while (i + same < at.size() && at[i + same] == at[i]) ++same;
    if (same % 2 != 0) {
      uint64_t& w = *static_cast<uint64_t*>(mem.dense(a.chunk + at[i], 8));
      w = ~w;
    }
    i += same - 1;
  }
  return RangeTwinResult::ran;
}

}  // namespace xk
