#include "modules/silicon/chain_walk.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace xk {

namespace {

// Below this many steps a walk loads one step at a time: cutting it costs more than it saves.
constexpr uint64_t kWalkInterleaveFrom = 32768;
// The head walked one step at a time first: the indices it visits give the chain's span and grain
// (the largest power of two dividing each of them), which place the cuts.
constexpr uint64_t kWalkHeadSteps = 4096;
// A cut every 2^6 grains of index: on a chain that visits every grain of its span, segments of 64
// steps on average.
constexpr int kWalkCutBits = 6;
// Segments walked side by side: more loads than a core keeps in flight, so that it always has some.
constexpr unsigned kWalkLanes = 32;
// Rounds between two looks at the segments' lengths and the budget.
constexpr uint64_t kWalkCheckRounds = 64;
// Fewer cuts than this in the span: the chain is too small or too sparse to cut.
constexpr uint64_t kWalkMinCuts = 64;

struct WalkSegment {
  uint64_t steps = 0;
  uint32_t end = 0;
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool done = false;  // it ends at a cut; otherwise it is not to be used
};

// The sanitized build leaves both walks (and this helper of theirs) out of its address and
// undefined-behaviour checks. A walk is a chain of dependent loads over a card's memory: every
// index is held below `readable` before it is loaded (the caller takes `readable` from the card's
// own bounds), the lanes' arrays are indexed below their size and the segments below their count,
// and the arithmetic is of unsigned indices. The checks' shadow loads and branches around every
// load kept the interleaved walk from holding its loads in flight: it was the costliest function
// of a sanitized short collect, and that collect takes a fifth less CPU time without them. The
// tests hold every load below `readable`, with the memory after it unmapped, in both builds.
// Minima and maxima are written out: a function left unchecked does not take checked code inline,
// and std::min would be a call per load.
[[gnu::no_sanitize("address", "undefined")]] inline void visitIndex(ChainWalk& w, uint32_t p) {
  w.lo = p < w.lo ? p : w.lo;
  w.hi = p > w.hi ? p : w.hi;
}

}  // namespace

[[gnu::no_sanitize("address", "undefined")]] ChainWalk walkChain(const uint32_t* words, uint64_t readable,
                                                                 uint32_t start, uint64_t steps) {
  ChainWalk w{start, start, start};
  uint32_t p = start;
  for (uint64_t i = 0; i < steps; ++i) {
    if (p >= readable) {
      w.out_of_range = true;
      break;
    }
    p = words[p];
    visitIndex(w, p);
  }
  w.end = p;
  return w;
}

[[gnu::no_sanitize("address", "undefined")]] ChainWalk walkChainInterleaved(const uint32_t* words,
                                                                            uint64_t readable, uint32_t start,
                                                                            uint64_t steps) {
  if (steps < kWalkInterleaveFrom) return walkChain(words, readable, start, steps);

  ChainWalk w{start, start, start};
  uint32_t p = start;
  uint32_t grains = start;
  for (uint64_t i = 0; i < kWalkHeadSteps; ++i) {
    if (p >= readable) {
      w.out_of_range = true;
      w.end = p;
      return w;
    }
    p = words[p];
    visitIndex(w, p);
    grains |= p;
  }
  uint64_t left = steps - kWalkHeadSteps;

  // The cuts: indices k << shift for k in [first, last], inside the head's span and the readable
  // memory; many enough to cut, and not many more than the walk can reach.
  const int shift = grains == 0 ? 64 : std::countr_zero(grains) + kWalkCutBits;
  uint64_t first = 0;
  uint64_t last = 0;
  bool cut = shift < 32;
  if (cut) {
    first = (uint64_t{w.lo} + (uint64_t{1} << shift) - 1) >> shift;
    last = std::min<uint64_t>(w.hi, readable - 1) >> shift;
    cut = last >= first && last - first + 1 >= kWalkMinCuts && ((last - first + 1) << kWalkCutBits) <= 2 * left;
  }
  if (!cut) {
    const ChainWalk rest = walkChain(words, readable, p, left);
    visitIndex(w, rest.lo);
    visitIndex(w, rest.hi);
    w.end = rest.end;
    w.out_of_range = rest.out_of_range;
    return w;
  }
  const uint32_t mask = (uint32_t{1} << shift) - 1;
  const uint64_t count = last - first + 1;
  const auto cutIndex = [&](uint32_t q, uint64_t* k) {
    if ((q & mask) != 0) return false;
    const uint64_t at = q >> shift;
    if (at < first || at > last) return false;
    *k = at - first;
    return true;
  };

  // Every segment from a cut to the next cut, kWalkLanes at a time, in rounds of one step of every
  // lane. A step costs its load, the span and one test for its rare cases (a multiple of the cut
  // stride, an index beyond the readable words), so that the loads of many lanes fit the core's
  // window at once; a lane's steps are the rounds since it began. A segment longer than the rest of
  // the walk is of no use, and the segments together stop at a budget of steps (a chain that keeps
  // away from its cuts): both are looked at every kWalkCheckRounds rounds.
  std::vector<WalkSegment> segments(count);
  uint64_t segment[kWalkLanes];
  uint64_t began[kWalkLanes];
  uint32_t at[kWalkLanes];
  uint32_t lo[kWalkLanes];
  uint32_t hi[kWalkLanes];
  bool live[kWalkLanes];
  uint64_t next = 0;
  uint64_t round = 0;
  uint64_t spent = 0;  // steps of the segments ended
  const uint64_t budget = 2 * left + count;
  unsigned lanes = 0;  // live ones
  const auto take = [&](unsigned k) {
    live[k] = next < count && spent < budget;
    if (!live[k]) return;
    const auto q = static_cast<uint32_t>((first + next) << shift);
    segment[k] = next++;
    began[k] = round;
    at[k] = lo[k] = hi[k] = q;
    ++lanes;
  };
  const auto end = [&](unsigned k, bool done) {
    const uint64_t taken = round - began[k];
    segments[segment[k]] = WalkSegment{taken, at[k], lo[k], hi[k], done};
    spent += taken;
    --lanes;
    take(k);
  };
  // After the step of round `round`: the lane's segment ends at a cut or where it may not read on.
  const auto rare = [&](unsigned k) {
    uint64_t cut_at = 0;
    if (cutIndex(at[k], &cut_at)) {
      end(k, true);
    } else if (at[k] >= readable) {
      end(k, false);
    }
  };
  const auto check = [&] {
    uint64_t walking = spent;
    for (unsigned k = 0; k < kWalkLanes; ++k) walking += live[k] ? round - began[k] : 0;
    for (unsigned k = 0; k < kWalkLanes; ++k) {
      if (live[k] && (walking >= budget || round - began[k] >= left)) end(k, false);
    }
  };
  for (unsigned k = 0; k < kWalkLanes; ++k) take(k);
  while (lanes > 0) {
    if (lanes == kWalkLanes) {
      for (uint64_t r = 0; r < kWalkCheckRounds && lanes == kWalkLanes; ++r) {
        ++round;
        for (unsigned k = 0; k < kWalkLanes; ++k) {
          const uint32_t q = words[at[k]];
          at[k] = q;
          lo[k] = q < lo[k] ? q : lo[k];
          hi[k] = q > hi[k] ? q : hi[k];
          if (__builtin_expect(((q & mask) == 0) | (q >= readable), 0)) rare(k);
        }
      }
    } else {
      ++round;
      for (unsigned k = 0; k < kWalkLanes; ++k) {
        if (!live[k]) continue;
        const uint32_t q = words[at[k]];
        at[k] = q;
        lo[k] = q < lo[k] ? q : lo[k];
        hi[k] = q > hi[k] ? q : hi[k];
        if (((q & mask) == 0) | (q >= readable)) rare(k);
      }
    }
    check();
  }

  // The walk from where the head ended: a whole segment at each cut while the steps left cover it,
  // one step at a time elsewhere.
  while (left > 0) {
    uint64_t k = 0;
    if (cutIndex(p, &k) && segments[k].done && segments[k].steps <= left) {
      const WalkSegment& s = segments[k];
      visitIndex(w, s.lo);
      visitIndex(w, s.hi);
      p = s.end;
      left -= s.steps;
      continue;
    }
    if (p >= readable) {
      w.out_of_range = true;
      break;
    }
    p = words[p];
    visitIndex(w, p);
    --left;
  }
  w.end = p;
  return w;
}

}  // namespace xk
