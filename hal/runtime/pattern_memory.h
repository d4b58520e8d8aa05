// Card memory held as pattern ranges: a simulated card whose description asks for it keeps the
// words a fill wrote as (pattern, seed, base index) ranges plus the few words that differ, so a
// sweep can cover a card far larger than this computer's RAM. Kernels that read and write memory
// in whole patterns (the VRAM fills and verifies) register a range twin that works on this model;
// every other access is served from dense memory that the card materialises page by page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

// The word a pattern gives a word index (the per-word pattern of the kernels that fill memory).
using PatternWordFn = uint64_t (*)(int32_t kind, uint64_t value, uint64_t index);
// The words of indices index .. index + n - 1, each XOR `mask`, into out: the same words as the
// word function's, in one call for a run of them.
using PatternRunFn = void (*)(int32_t kind, uint64_t value, uint64_t index, uint64_t mask, uint64_t* out, uint64_t n);

// The run function of a word function, with the word function taken inline into its loop where
// it is visible (a word function called word by word through a pointer cost more than the words).
template <PatternWordFn Word>
void patternRun(int32_t kind, uint64_t value, uint64_t index, uint64_t mask, uint64_t* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = Word(kind, value, index + i) ^ mask;
}

// A pattern laid over a span of words: the span's word i holds word(kind, value, index0 + i) ^ xor_mask.
// `run`, when set, is the run function of `word`.
struct WordPattern {
  PatternWordFn word = nullptr;
  int32_t kind = 0;
  uint64_t value = 0;
  uint64_t index0 = 0;
  uint64_t xor_mask = 0;
  PatternRunFn run = nullptr;
  uint64_t at(uint64_t i) const { return word(kind, value, index0 + i) ^ xor_mask; }
  // Words i .. i + n - 1 of the span into out.
  void words(uint64_t i, uint64_t* out, uint64_t n) const {
    if (run != nullptr) return run(kind, value, index0 + i, xor_mask, out, n);
    for (uint64_t k = 0; k < n; ++k) out[k] = at(i + k);
  }
  // The same pattern moved on by `words` words.
  WordPattern from(uint64_t words) const {
    WordPattern p = *this;
    p.index0 += words;
    return p;
  }
  bool sameAs(const WordPattern& o) const {
    return word == o.word && kind == o.kind && value == o.value && index0 == o.index0 && xor_mask == o.xor_mask;
  }
};

// A word of a span that differs from what was expected of it: its word offset in the span and value.
struct DifferingWord {
  uint64_t offset = 0;
  uint64_t value = 0;
};

class PatternMemory {
 public:
  virtual ~PatternMemory() = default;
  // [p, p + bytes) lies in the card's memory and starts on a word.
  virtual bool holds(const void* p, uint64_t bytes) const = 0;
  // Sets `words` words from p to the pattern (the words a fill writes).
  virtual void fill(void* p, uint64_t words, const WordPattern& pattern) = 0;
  // The words from p that differ from `pattern`, in ascending order. False, with the reason in
  // `why`, when more than `limit` would be listed or the span holds too much of another pattern
  // to compare word by word: such an access is refused, never answered from a guess.
  virtual bool differing(const void* p, uint64_t words, const WordPattern& pattern, uint64_t limit,
                         std::vector<DifferingWord>* out, std::string* why) = 0;
  // One word as the card holds it.
  virtual uint64_t load(const void* p) = 0;
  // Host memory holding [p, p + bytes) as dense bytes (the pages are materialised when they lie in
  // a range); p itself when it is not the card's.
  virtual void* dense(void* p, uint64_t bytes) = 0;
};

// What a range twin did with a launch.
enum class RangeTwinResult {
  ran,       // done on the model
  use_body,  // the kernel's memory is not the card's: run the body as on any card
  refused,   // the model cannot serve this access (the reason is in `what`)
};

}  // namespace xk
