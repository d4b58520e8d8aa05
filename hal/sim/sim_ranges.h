// A simulated card's memory held as pattern ranges (see hal/runtime/pattern_memory.h): the spans a
// fill wrote, each a pattern over its words, plus an overlay of the words that differ from their
// span's pattern (faults, injections, any other write of a single word). Everything outside the
// spans is dense host memory at the card's own addresses, so a span and a dense page never
// overlap. Used by SimCard only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hal/runtime/pattern_memory.h"

namespace xk {

class SimRangeMemory final : public PatternMemory {
 public:
  // The card's memory: `size` bytes of address space at `base` (dense where no span covers it).
  SimRangeMemory(std::byte* base, uint64_t size) : m_base(base), m_size(size) {}

  bool holds(const void* p, uint64_t bytes) const override;
  void fill(void* p, uint64_t words, const WordPattern& pattern) override;
  bool differing(const void* p, uint64_t words, const WordPattern& pattern, uint64_t limit,
                 std::vector<DifferingWord>* out, std::string* why) override;
  uint64_t load(const void* p) override;
  void* dense(void* p, uint64_t bytes) override;

  // Byte access by card offset, for the card's faults.
  uint8_t readByte(uint64_t off) const;
  void writeByte(uint64_t off, uint8_t value);
  // Copies [off, off + bytes) of the card into host memory at dst.
  void readOut(void* dst, uint64_t off, uint64_t bytes) const;
  // Sets every byte of [off, off + bytes) to `value`, as a memset does: the whole words as one span
  // (the pages under it go back to the host), the bytes at its ends in place.
  void setBytes(uint64_t off, uint64_t bytes, uint8_t value);
  // Copies [src_off, src_off + bytes) of `from` (another card's memory, or this one's when the two
  // ranges do not overlap) to dst_off of this memory: the source's spans stay spans, shifted, with
  // their overlay words; its dense bytes are copied, and whole pages of zeros among them are left
  // as zero pages (given back to the host). False, with nothing done, when the two offsets lie at
  // different places within a word or no span covers the source: the caller moves the bytes.
  bool copySpans(const SimRangeMemory& from, uint64_t src_off, uint64_t dst_off, uint64_t bytes);
  // Host bytes [src, src + bytes) copied to dst (a word of this memory, whole words) as one span,
  // when their words follow a pattern host code writes (hal/runtime/host_word_patterns.h) or its
  // complement; false, with nothing done, when they follow none.
  bool fillIfPattern(void* dst, const void* src, uint64_t bytes);
  // [off, off + bytes) is about to be written whole: its spans and overlay go, and the pages it
  // only partly covers are materialised first, so their other bytes keep their values.
  void prepareOverwrite(uint64_t off, uint64_t bytes);
  // The pages touching [off, off + bytes) become dense, holding the words the spans gave them.
  void materialise(uint64_t off, uint64_t bytes);
  // Bytes of [off, off + bytes) that spans cover.
  uint64_t rangedBytes(uint64_t off, uint64_t bytes) const;
  // A released allocation: its spans and overlay are dropped (its pages go back to the host).
  void forget(uint64_t off, uint64_t bytes);
  // Spans and overlay words held (for tests).
  size_t spanCount() const;
  size_t overlayCount() const;

 private:
  struct Span {
    uint64_t end = 0;     // byte offset past the span
    WordPattern pattern;  // word 0 is the one at the span's start
  };
  using Spans = std::map<uint64_t, Span>;

  // The span holding byte offset off, or end().
  Spans::const_iterator spanAt(uint64_t off) const;
  uint64_t wordAt(uint64_t word_off) const;  // with the lock held; word_off on a word
  void splitAt(uint64_t off);
  void cut(uint64_t lo, uint64_t hi);  // drops spans and overlay in [lo, hi)
  void materialiseLocked(uint64_t lo, uint64_t hi);
  void readOutLocked(std::byte* out, uint64_t off, uint64_t bytes) const;
  void prepareOverwriteLocked(uint64_t off, uint64_t bytes);
  uint64_t rangedBytesLocked(uint64_t off, uint64_t bytes) const;

  std::byte* m_base;
  uint64_t m_size;
  mutable std::mutex m_mu;
  Spans m_spans;                          // start -> span; starts and ends on words
  std::map<uint64_t, uint64_t> m_overlay;  // word offset -> value differing from its span's pattern
};

}  // namespace xk
