// The data half of a copy check: a known pattern of 64-bit words sent through a card's buffers and
// compared word by word on the host, telling a word that came back wrong from a word no copy wrote.
// Shared by the bandwidth round trip and the peer-copy checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bandwidth_inject.h"

namespace xk {

struct CopyCheck {
  uint64_t words = 0;       // 64-bit words compared
  uint64_t wrong = 0;       // words that came back with a wrong value
  uint64_t unwritten = 0;   // words that no copy wrote
  int64_t first_word = -1;  // first wrong word; -1 when none
  uint64_t first_read = 0;  // value read back at first_word (0 when none)
  uint64_t first_sent = 0;  // pattern value sent at first_word (0 when none)
  bool injected = false;    // the self-test injector corrupted a word of this trip
};

// The byte both device buffers hold before a trip, so a device word no copy wrote reads
// kCopyCheckFillWord.
inline constexpr uint8_t kCopyCheckFill = 0x5A;
inline constexpr uint64_t kCopyCheckFillWord = 0x5A5A5A5A5A5A5A5Aull;

// Word i of the pattern: the first SplitMix64 output seeded with i. Taken inline wherever the words
// are written, compared or held as a card's span: in the sanitized build, whose -O1 calls what is
// not, a call for each word cost more than the rest of those loops.
[[gnu::always_inline]] inline uint64_t copyPatternWord(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The index whose pattern word is w: the pattern is a bijection of indices.
uint64_t copyPatternIndex(uint64_t w);

// words[i] = pattern(i) for i < n.
void writeCopyPattern(uint64_t* words, uint64_t n);
// The pattern's first n words, for a check that sends the same words many times.
std::vector<uint64_t> copyPatternWords(uint64_t n);
// Every word of words[0, n) becomes its complement: the pattern written there reads as its
// complement, with nothing computed again.
void complementCopyWords(uint64_t* words, uint64_t n);

// Compares words[0, n) with the pattern. A word equal to its pattern is right; one holding the
// complement or the fill is unwritten, except at `injected_index` (-1 = none), which always counts
// wrong. `injected` of the result is left false for the caller.
CopyCheck compareCopyWords(const uint64_t* words, uint64_t n, int64_t injected_index);
// The same answer, read against `pattern` (copyPatternWords(n)) rather than computing it.
CopyCheck compareCopyWords(const uint64_t* words, const uint64_t* pattern, uint64_t n, int64_t injected_index);

// Applies the armed injector to the host words after the copy back: XORs word `inject.word` with
// the mask and answers true. A disarmed injector answers false silently; a word at or beyond n
// answers false and says on standard error that nothing was injected.
bool injectCopyWord(uint64_t* words, uint64_t n, const BandwidthInject& inject);
// The same for any copy check's injector: `word` < 0 is disarmed; `variable` names it in the text.
bool injectCopyWord(uint64_t* words, uint64_t n, int64_t word, uint64_t mask, const char* variable);

// The evidence of a trip with wrong words: the self-test text when `check.injected`, else the count
// and the first wrong word.
std::string copyCheckText(const CopyCheck& check, int64_t inject_word, uint64_t inject_mask);

// The failure text of a trip that left words unwritten.
std::string unwrittenWordsText(uint64_t unwritten, uint64_t words);

}  // namespace xk
