/*
 * Holds a block of memory in two forms: bytes really stored at m_base, and spans whose words are
 * computed from a pattern, with m_overlay keeping the words inside a span that differ from it. A
 * read looks for a span first and falls back to the stored bytes. A bulk write first clears the
 * spans in its way, then stores bytes or adds a span, and whole pages under a new span go back to
 * the host. Spans must not overlap and must start and end on 8-byte words. One mutex guards both
 * maps; the Locked functions, spanAt, wordAt, splitAt and cut expect it to be held.
 */
#include "hal/sim/sim_ranges.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "hal/runtime/host_word_patterns.h"

namespace xk {
namespace {

constexpr uint64_t kRangePage = 4096;
// The most words of a span holding another pattern that a comparison walks word by word (about
// what a dense card of this computer would hold).
constexpr uint64_t kScanWords = uint64_t{1} << 24;

// Words a span's pattern gives in one call where they are read out or compared.
constexpr uint64_t kRunWords = 64;

// Rounding a start up and an end down gives the pages wholly inside a range, the ones madvise may
// drop: 5000 to 13000 gives 8192 to 12288. The opposite rounding gives the pages it touches, 4096
// to 16384.
uint64_t rangePageDown(uint64_t v) { return v / kRangePage * kRangePage; }
uint64_t rangePageUp(uint64_t v) { return (v + kRangePage - 1) / kRangePage * kRangePage; }

// The word of a memset: its byte in each of the word's bytes (`value` holds them already).
uint64_t repeatedWord(int32_t, uint64_t value, uint64_t) { return value; }

// Compares the block with itself shifted by one byte: when the first byte is zero and each byte
// equals the one before it, the whole block is zero.
bool allZero(const std::byte* p, size_t bytes) {
  return bytes == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, bytes - 1) == 0);
}

// Copies dense bytes to dst, whose pages belong to the same mapping: whole pages whose bytes are
// all zero are given back to the host (they read as zeros), as a memset to 0 leaves them.
void putDense(std::byte* dst, const std::byte* src, uint64_t bytes) {
  uint64_t done = 0;
  uint64_t zeros_from = 0, zeros = 0;  // a run of zero pages not yet given back
  auto giveBack = [&] {
    if (zeros > 0) madvise(dst + zeros_from, zeros, MADV_DONTNEED);
    zeros = 0;
  };
  while (done < bytes) {
    const auto at = reinterpret_cast<uintptr_t>(dst + done);
    // Each step ends at a page boundary of the destination, so only the first and last pieces can
    // be short: 100 bytes into a page, the first step is 3996. A short piece is copied even when
    // it is zero, because dropping its page would wipe the neighbouring bytes too.
    const uint64_t n = std::min<uint64_t>(bytes - done, rangePageDown(at + kRangePage) - at);
    if (n == kRangePage && allZero(src + done, n)) {
      if (zeros == 0) zeros_from = done;
      zeros += n;
    } else {
      // zeros_from and zeros describe one unbroken stretch, so it is released before a later zero
      // page can start another.
      giveBack();
      std::memcpy(dst + done, src + done, n);
    }
    done += n;
  }
  giveBack();
}

}  // namespace

// True when the range lies inside the block and starts on a word. The length is compared with the
// room left after off, so a huge `bytes` cannot wrap around in a sum.
bool SimRangeMemory::holds(const void* p, uint64_t bytes) const {
  auto* b = static_cast<const std::byte*>(p);
  if (!m_base || b < m_base || b >= m_base + m_size) return false;
  const auto off = static_cast<uint64_t>(b - m_base);
  return off % 8 == 0 && bytes <= m_size - off;
}

// Since spans do not overlap, the last one starting at or before off is the only candidate. The
// end iterator means that the byte at off is stored densely.
SimRangeMemory::Spans::const_iterator SimRangeMemory::spanAt(uint64_t off) const {
  auto it = m_spans.upper_bound(off);
  if (it == m_spans.begin()) return m_spans.end();
  --it;
  return off < it->second.end ? it : m_spans.end();
}

// word_off must be a multiple of 8. Within a span the overlay wins over the pattern, and the
// memory beneath is not read because it may be stale or already given back.
uint64_t SimRangeMemory::wordAt(uint64_t word_off) const {
  auto s = spanAt(word_off);
  if (s == m_spans.end()) {
    uint64_t w;
    std::memcpy(&w, m_base + word_off, 8);
    return w;
  }
  auto o = m_overlay.find(word_off);
  return o != m_overlay.end() ? o->second : s->second.pattern.at((word_off - s->first) / 8);
}

// Cuts a span in two at the word holding off: [0, 64) split at 24 becomes [0, 24) and [24, 64),
// the latter continuing the pattern from index 3. Overlay words are keyed by offset, so they need
// no change.
void SimRangeMemory::splitAt(uint64_t off) {
  off = off / 8 * 8;
  auto it = m_spans.upper_bound(off);
  if (it == m_spans.begin()) return;
  --it;
  if (it->first == off || it->second.end <= off) return;
  Span right{it->second.end, it->second.pattern.from((off - it->first) / 8)};
  it->second.end = off;
  m_spans.emplace(off, right);
}

// Drops spans and overlay words without storing their values. An edge inside a word would take
// that word's remaining bytes along, so callers with such edges first make the edge pages dense.
void SimRangeMemory::cut(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return;
  splitAt(lo);
  splitAt(hi);
  m_spans.erase(m_spans.lower_bound(lo), m_spans.lower_bound(hi));
  m_overlay.erase(m_overlay.lower_bound(lo / 8 * 8), m_overlay.lower_bound(hi));
}

// Turns the pages touched by the range into stored bytes: a request for byte 5000 alone converts
// 4096 to 8192. A span reaching beyond those pages keeps its outer parts as pattern.
void SimRangeMemory::materialiseLocked(uint64_t lo, uint64_t hi) {
  lo = rangePageDown(lo);
  hi = std::min(rangePageUp(hi), m_size);
  if (hi <= lo) return;
  auto it = m_spans.upper_bound(lo);
  if (it != m_spans.begin() && std::prev(it)->second.end > lo) --it;
  bool any = false;
  for (; it != m_spans.end() && it->first < hi; ++it) {
    const uint64_t a = std::max(it->first, lo), b = std::min(it->second.end, hi);
    // Spans and pages start on words, and the card's memory on a page: its words are uint64_t.
    it->second.pattern.words((a - it->first) / 8, reinterpret_cast<uint64_t*>(m_base + a), (b - a) / 8);
    any = true;
  }
  if (!any) return;
  // Overlay words go in after the pattern, which would otherwise overwrite them, and before the
  // cut, which erases them.
  for (auto o = m_overlay.lower_bound(lo); o != m_overlay.end() && o->first < hi; ++o) {
    std::memcpy(m_base + o->first, &o->second, 8);
  }
  cut(lo, hi);
}

// p must lie in the block and on a word, as holds checks. Old spans are cut before the new one is
// added, since emplace would leave an existing span with the same start in place.
void SimRangeMemory::fill(void* p, uint64_t words, const WordPattern& pattern) {
  const auto lo = static_cast<uint64_t>(static_cast<std::byte*>(p) - m_base);
  const uint64_t hi = lo + words * 8;
  std::lock_guard<std::mutex> lock(m_mu);
  cut(lo, hi);
  // Whole pages under the span hold nothing of their own any more.
  const uint64_t first = rangePageUp(lo), last = rangePageDown(hi);
  if (last > first) madvise(m_base + first, last - first, MADV_DONTNEED);
  if (words > 0) m_spans.emplace(lo, Span{hi, pattern});
}

// False means the comparison was given up, with the reason in why; a mismatch by itself still
// returns true and is listed in out. Indices count words from p, and entries already in out count
// towards the limit.
bool SimRangeMemory::differing(const void* p, uint64_t words, const WordPattern& pattern, uint64_t limit,
                               std::vector<DifferingWord>* out, std::string* why) {
  const auto lo = static_cast<uint64_t>(static_cast<const std::byte*>(p) - m_base);
  const uint64_t hi = lo + words * 8;
  std::lock_guard<std::mutex> lock(m_mu);
  auto list = [&](uint64_t x, uint64_t value) {
    if (out->size() >= limit) return false;
    out->push_back(DifferingWord{(x - lo) / 8, value});
    return true;
  };
  auto tooMany = [&] {
    *why = "more than " + std::to_string(limit) + " words differ from the pattern over memory held as pattern ranges";
    return false;
  };
  uint64_t x = lo;
  while (x < hi) {
    auto s = spanAt(x);
    if (s == m_spans.end()) {
      auto next = m_spans.lower_bound(x);
      const uint64_t e = next == m_spans.end() ? hi : std::min(hi, next->first);
      // Dense words a run at a time: a run that reads back whole is right without a look at its
      // words one by one.
      uint64_t run[kRunWords];
      while (x < e) {
        const uint64_t n = std::min(kRunWords, (e - x) / 8);
        pattern.words((x - lo) / 8, run, n);
        if (std::memcmp(run, m_base + x, n * 8) != 0) {
          for (uint64_t k = 0; k < n; ++k) {
            uint64_t w;
            std::memcpy(&w, m_base + x + k * 8, 8);
            if (w != run[k] && !list(x + k * 8, w)) return tooMany();
          }
        }
        x += n * 8;
      }
      continue;
    }
    const uint64_t e = std::min(hi, s->second.end);
    const WordPattern held = s->second.pattern.from((x - s->first) / 8);
    // Both patterns are moved to start at x before they are compared. With a span from 0 and a
    // check from 4096, the held pattern starts at index 512 and the expected one at 0.
    if (held.sameAs(pattern.from((x - lo) / 8))) {
      // Only the overlay's words differ from the span's pattern.
      for (auto o = m_overlay.lower_bound(x); o != m_overlay.end() && o->first < e; ++o) {
        if (!list(o->first, o->second)) return tooMany();
      }
    } else {
      if ((e - x) / 8 > kScanWords) {
        *why = "a verify expects another pattern than the one held over " + std::to_string((e - x) / 8) +
               " words of memory kept as pattern ranges";
        return false;
      }
      // The overlay's words inside the span are met in order beside the walk.
      auto o = m_overlay.lower_bound(x);
      for (uint64_t y = x; y < e; y += 8) {
        const bool over = o != m_overlay.end() && o->first == y;
        const uint64_t w = over ? o->second : s->second.pattern.at((y - s->first) / 8);
        if (over) ++o;
        if (w != pattern.at((y - lo) / 8) && !list(y, w)) return tooMany();
      }
    }
    x = e;
  }
  return true;
}

// Stores a copy as a span when the source matches a known host pattern. False leaves the
// destination untouched, so the bytes still have to be copied. The lock is taken inside fill and
// must not be held here.
bool SimRangeMemory::fillIfPattern(void* dst, const void* src, uint64_t bytes) {
  if (bytes < 16 || bytes % 8 != 0 || !holds(dst, bytes)) return false;
  const auto* in = static_cast<const std::byte*>(src);
  auto wordOf = [in](uint64_t k) {
    uint64_t w;
    std::memcpy(&w, in + k * 8, 8);
    return w;
  };
  const uint64_t words = bytes / 8, first = wordOf(0);
  for (const HostWordPattern& p : hostWordPatterns()) {
    for (const uint64_t mask : {uint64_t{0}, ~uint64_t{0}}) {
      // The starting index is worked out from the first word alone, plain or with all bits
      // inverted. That is only a guess until the loop below has compared every word of the source.
      const WordPattern held{p.word, p.kind, p.value, p.index_of(first ^ mask), mask, p.run};
      uint64_t k = 0, run[kRunWords];
      while (k < words) {
        const uint64_t n = std::min(kRunWords, words - k);
        held.words(k, run, n);
        if (std::memcmp(run, in + k * 8, n * 8) != 0) break;
        k += n;
      }
      if (k < words) continue;
      fill(dst, words, held);
      return true;
    }
  }
  return false;
}

uint64_t SimRangeMemory::load(const void* p) {
  const auto off = static_cast<uint64_t>(static_cast<const std::byte*>(p) - m_base);
  std::lock_guard<std::mutex> lock(m_mu);
  return wordAt(off / 8 * 8);
}

// Makes the range readable through the plain pointer, and returns pointers outside the block
// unchanged. The length is clamped to the block's end. A later fill can turn the same bytes back
// into a span.
void* SimRangeMemory::dense(void* p, uint64_t bytes) {
  auto* b = static_cast<std::byte*>(p);
  if (!m_base || b < m_base || b >= m_base + m_size) return p;
  const auto off = static_cast<uint64_t>(b - m_base);
  std::lock_guard<std::mutex> lock(m_mu);
  materialiseLocked(off, off + std::min(bytes, m_size - off));
  return p;
}

uint8_t SimRangeMemory::readByte(uint64_t off) const {
  std::lock_guard<std::mutex> lock(m_mu);
  const uint64_t w = wordAt(off / 8 * 8);
  uint8_t bytes[8];
  std::memcpy(bytes, &w, 8);
  return bytes[off % 8];
}

// A byte inside a span is changed by rebuilding its whole word and keeping that in the overlay, so
// the span itself stays intact.
void SimRangeMemory::writeByte(uint64_t off, uint8_t value) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto s = spanAt(off);
  if (s == m_spans.end()) {
    std::memcpy(m_base + off, &value, 1);
    return;
  }
  const uint64_t word_off = off / 8 * 8;
  uint64_t w = wordAt(word_off);
  uint8_t bytes[8];
  std::memcpy(bytes, &w, 8);
  bytes[off % 8] = value;
  std::memcpy(&w, bytes, 8);
  // A word written back to what its span holds leaves the overlay.
  if (w == s->second.pattern.at((word_off - s->first) / 8)) {
    m_overlay.erase(word_off);
  } else {
    m_overlay[word_off] = w;
  }
}

void SimRangeMemory::readOut(void* dst, uint64_t off, uint64_t bytes) const {
  std::lock_guard<std::mutex> lock(m_mu);
  readOutLocked(static_cast<std::byte*>(dst), off, bytes);
}

void SimRangeMemory::readOutLocked(std::byte* out, uint64_t off, uint64_t bytes) const {
  uint64_t x = off;
  const uint64_t hi = off + bytes;
  while (x < hi) {
    auto s = spanAt(x);
    if (s == m_spans.end()) {
      auto next = m_spans.lower_bound(x);
      const uint64_t e = next == m_spans.end() ? hi : std::min(hi, next->first);
      std::memcpy(out + (x - off), m_base + x, e - x);
      x = e;
      continue;
    }
    // The span's words as its pattern gives them, then the overlay's words in their places: one
    // walk over the span and one over the overlay words inside it, not a lookup for each word.
    const uint64_t e = std::min(hi, s->second.end);
    const uint64_t lo_word = x / 8 * 8;
    auto put = [&](uint64_t word_off, uint64_t w) {
      const uint64_t from = std::max(x, word_off), to = std::min(e, word_off + 8);
      std::memcpy(out + (from - off), reinterpret_cast<const std::byte*>(&w) + (from - word_off), to - from);
    };
    const WordPattern held = s->second.pattern.from((lo_word - s->first) / 8);
    uint64_t word_off = lo_word, k = 0;
    // For bytes 3 to 21 of a span, this gives bytes 3 to 7 of the first word, the loop gives the
    // whole word at 8, and the line after it gives bytes 16 to 20.
    if (word_off < x) {
      put(word_off, held.at(k));
      word_off += 8;
      ++k;
    }
    uint64_t run[kRunWords];
    while (word_off + 8 <= e) {
      const uint64_t n = std::min(kRunWords, (e - word_off) / 8);
      held.words(k, run, n);
      std::memcpy(out + (word_off - off), run, n * 8);
      word_off += n * 8;
      k += n;
    }
    if (word_off < e) put(word_off, held.at(k));
    // The search starts at lo_word, not x, because the overlay word covering x may begin before
    // it; put clips it to the requested bytes.
    for (auto o = m_overlay.lower_bound(lo_word); o != m_overlay.end() && o->first < e; ++o) put(o->first, o->second);
    x = e;
  }
}

// Whole words become a span and the ragged ends are stored directly: 20 bytes from offset 3 store
// 3 to 7 and 16 to 22, with a span over 8 to 15. Without a whole word inside, all bytes are
// stored.
void SimRangeMemory::setBytes(uint64_t off, uint64_t bytes, uint8_t value) {
  const uint64_t hi = off + bytes;
  const uint64_t lo_word = (off + 7) / 8 * 8, hi_word = hi / 8 * 8;
  std::lock_guard<std::mutex> lock(m_mu);
  prepareOverwriteLocked(off, bytes);
  if (hi_word <= lo_word) {
    std::memset(m_base + off, value, bytes);
    return;
  }
  std::memset(m_base + off, value, lo_word - off);
  std::memset(m_base + hi_word, value, hi - hi_word);
  const uint64_t first = rangePageUp(lo_word), last = rangePageDown(hi_word);
  if (last > first) madvise(m_base + first, last - first, MADV_DONTNEED);
  // The multiplication repeats the byte in all eight places: 0x2A gives 0x2A2A2A2A2A2A2A2A.
  const uint64_t word = uint64_t{value} * 0x0101010101010101ull;
  const WordPattern bytes_of{&repeatedWord, 0, word, 0, 0, &patternRun<&repeatedWord>};
  m_spans.emplace(lo_word, Span{hi_word, bytes_of});
}

// Copies spans as spans, without expanding them. False means nothing was changed and an ordinary
// copy is needed: the offsets differ within a word, the length is zero, or the source holds no
// spans.
bool SimRangeMemory::copySpans(const SimRangeMemory& from, uint64_t src_off, uint64_t dst_off, uint64_t bytes) {
  if (src_off % 8 != dst_off % 8 || bytes == 0) return false;
  std::unique_lock<std::mutex> own(m_mu, std::defer_lock);
  std::unique_lock<std::mutex> theirs(from.m_mu, std::defer_lock);
  if (&from == this) {
    own.lock();
  } else {
    // Two blocks are locked together, so that copies running in opposite directions cannot
    // deadlock. Within one block the single mutex is locked once, as it is not recursive.
    std::lock(own, theirs);
  }
  if (from.rangedBytesLocked(src_off, bytes) == 0) return false;
  prepareOverwriteLocked(dst_off, bytes);
  const uint64_t shift = dst_off - src_off;  // modulo 2^64: a source offset plus shift is its destination
  const uint64_t src_hi = src_off + bytes;
  // The clamps keep a copy smaller than a word in order: 2 bytes from offset 3 give lo_word and
  // hi_word both 5, so the head copies both bytes and the loop and tail do nothing.
  const uint64_t lo_word = std::min(src_hi, (src_off + 7) / 8 * 8);
  const uint64_t hi_word = std::max(lo_word, src_hi / 8 * 8);
  from.readOutLocked(m_base + dst_off, src_off, lo_word - src_off);
  uint64_t x = lo_word;
  while (x < hi_word) {
    auto s = from.spanAt(x);
    if (s == from.m_spans.end()) {
      auto next = from.m_spans.lower_bound(x);
      const uint64_t e = next == from.m_spans.end() ? hi_word : std::min(hi_word, next->first);
      putDense(m_base + x + shift, from.m_base + x, e - x);
      x = e;
      continue;
    }
    const uint64_t e = std::min(hi_word, s->second.end);
    const uint64_t at = x + shift, end = e + shift;
    const uint64_t first = rangePageUp(at), last = rangePageDown(end);
    if (last > first) madvise(m_base + first, last - first, MADV_DONTNEED);
    m_spans.emplace(at, Span{end, s->second.pattern.from((x - s->first) / 8)});
    for (auto o = from.m_overlay.lower_bound(x); o != from.m_overlay.end() && o->first < e; ++o) {
      m_overlay[o->first + shift] = o->second;
    }
    x = e;
  }
  from.readOutLocked(m_base + hi_word + shift, hi_word, src_hi - hi_word);
  return true;
}

void SimRangeMemory::prepareOverwrite(uint64_t off, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  prepareOverwriteLocked(off, bytes);
}

// Pages only partly covered are made dense first, so their bytes outside the range survive the
// cut. Afterwards no span is left in the range and its old contents are undefined, so the caller
// must write all of it.
void SimRangeMemory::prepareOverwriteLocked(uint64_t off, uint64_t bytes) {
  const uint64_t hi = off + bytes;
  if (m_spans.empty()) return;
  if (off % kRangePage != 0) materialiseLocked(off, off + 1);
  if (hi % kRangePage != 0) materialiseLocked(hi - 1, hi);
  cut(off, hi);
}

void SimRangeMemory::materialise(uint64_t off, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  materialiseLocked(off, off + bytes);
}

uint64_t SimRangeMemory::rangedBytes(uint64_t off, uint64_t bytes) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return rangedBytesLocked(off, bytes);
}

uint64_t SimRangeMemory::rangedBytesLocked(uint64_t off, uint64_t bytes) const {
  const uint64_t hi = off + bytes;
  uint64_t total = 0;
  auto it = m_spans.upper_bound(off);
  // Steps back to a span that starts at or before off and reaches past it; only its part inside
  // the range is counted.
  if (it != m_spans.begin() && std::prev(it)->second.end > off) --it;
  for (; it != m_spans.end() && it->first < hi; ++it) {
    total += std::min(it->second.end, hi) - std::max(it->first, off);
  }
  return total;
}

// Pattern contents are discarded, not written out, so later reads see whatever the memory beneath
// holds. Use materialise where the values must be kept.
void SimRangeMemory::forget(uint64_t off, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mu);
  cut(off, off + bytes);
}

size_t SimRangeMemory::spanCount() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_spans.size();
}

size_t SimRangeMemory::overlayCount() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_overlay.size();
}

}  // namespace xk
