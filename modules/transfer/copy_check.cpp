#include "modules/transfer/copy_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/inject_spec.h"
#include "hal/runtime/host_word_patterns.h"

namespace xk {

namespace {

// x from x ^ (x >> s).
uint64_t unshiftXor(uint64_t y, int s) {
  uint64_t x = 0;
  for (int k = 0; k < 64; k += s) x ^= y >> k;
  return x;
}

// The inverse of an odd number modulo 2^64 (Newton's iteration, each step doubling the bits).
constexpr uint64_t inverseOdd(uint64_t c) {
  uint64_t x = c;
  for (int i = 0; i < 6; ++i) x *= 2 - c * x;
  return x;
}

uint64_t copyPatternAt(int32_t, uint64_t, uint64_t i) { return copyPatternWord(i); }

// The pattern as host memory a card is sent: a simulated card holding its memory as ranges keeps
// a copy of it as a span.
const bool kCopyPatternKnown =
    registerHostWordPattern(HostWordPattern{&copyPatternAt, 0, 0, &copyPatternIndex, &patternRun<&copyPatternAt>});

}  // namespace

uint64_t copyPatternIndex(uint64_t w) {
  uint64_t z = unshiftXor(w, 31) * inverseOdd(0x94D049BB133111EBull);
  z = unshiftXor(z, 27) * inverseOdd(0xBF58476D1CE4E5B9ull);
  return unshiftXor(z, 30) - 0x9E3779B97F4A7C15ull;
}

void writeCopyPattern(uint64_t* words, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) words[i] = copyPatternWord(i);
}

std::vector<uint64_t> copyPatternWords(uint64_t n) {
  std::vector<uint64_t> words(static_cast<size_t>(n));
  writeCopyPattern(words.data(), n);
  return words;
}

void complementCopyWords(uint64_t* words, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) words[i] = ~words[i];
}

namespace {

// Counts word i, read where `sent` was sent, into the check (a word equal to it is right).
void classifyWord(CopyCheck& check, uint64_t i, uint64_t read, uint64_t sent, int64_t injected_index) {
  if (read == sent) return;
  const bool injected_here = injected_index >= 0 && static_cast<uint64_t>(injected_index) == i;
  if (injected_here || (read != ~sent && read != kCopyCheckFillWord)) {
    if (check.wrong++ == 0) {
      check.first_word = static_cast<int64_t>(i);
      check.first_read = read;
      check.first_sent = sent;
    }
  } else {
    ++check.unwritten;
  }
}

}  // namespace

CopyCheck compareCopyWords(const uint64_t* words, uint64_t n, int64_t injected_index) {
  CopyCheck check;
  check.words = n;
  for (uint64_t i = 0; i < n; ++i) classifyWord(check, i, words[i], copyPatternWord(i), injected_index);
  return check;
}

CopyCheck compareCopyWords(const uint64_t* words, const uint64_t* pattern, uint64_t n, int64_t injected_index) {
  // Words a block: a block that reads back whole is right without looking at its words one by one.
  constexpr uint64_t kBlock = 512;
  CopyCheck check;
  check.words = n;
  for (uint64_t at = 0; at < n; at += kBlock) {
    const uint64_t count = std::min(kBlock, n - at);
    if (std::memcmp(words + at, pattern + at, static_cast<size_t>(count * sizeof(uint64_t))) == 0) continue;
    for (uint64_t i = at; i < at + count; ++i) classifyWord(check, i, words[i], pattern[i], injected_index);
  }
  return check;
}

bool injectCopyWord(uint64_t* words, uint64_t n, const BandwidthInject& inject) {
  return injectCopyWord(words, n, inject.word, inject.mask, kBandwidthInjectVariable);
}

bool injectCopyWord(uint64_t* words, uint64_t n, int64_t word, uint64_t mask, const char* variable) {
  if (word < 0) return false;
  if (static_cast<uint64_t>(word) >= n) {
    std::fprintf(stderr,
                 "%s names word %lld, and the round trip holds %llu -- nothing was injected, so a clean result "
                 "below proves nothing about the detector.\n",
                 variable, static_cast<long long>(word), static_cast<unsigned long long>(n));
    return false;
  }
  words[word] ^= mask;
  return true;
}

std::string copyCheckText(const CopyCheck& check, int64_t inject_word, uint64_t inject_mask) {
  char buf[320];
  if (check.injected) {
    std::snprintf(buf, sizeof buf,
                  "%sword %lld of the copy round trip "
                  "XOR'd with 0x%llx after the copy back and before the comparison (XK_BANDWIDTH_INJECT)",
                  kSelfTestBanner, static_cast<long long>(inject_word), static_cast<unsigned long long>(inject_mask));
  } else {
    std::snprintf(buf, sizeof buf,
                  "%llu of %llu words came back wrong from the host -> GPU -> GPU -> host round trip; first: word "
                  "%lld read 0x%016llx, sent 0x%016llx -- the host's memory, the link or the card's memory, the "
                  "round trip does not say which",
                  static_cast<unsigned long long>(check.wrong), static_cast<unsigned long long>(check.words),
                  static_cast<long long>(check.first_word), static_cast<unsigned long long>(check.first_read),
                  static_cast<unsigned long long>(check.first_sent));
  }
  return buf;
}

std::string unwrittenWordsText(uint64_t unwritten, uint64_t words) {
  char buf[240];
  std::snprintf(buf, sizeof buf,
                "the copy round trip left %llu of %llu words as no copy wrote them -- a copy of the trip did not "
                "complete, so neither the rates nor the data check are a reading",
                static_cast<unsigned long long>(unwritten), static_cast<unsigned long long>(words));
  return buf;
}

}  // namespace xk
