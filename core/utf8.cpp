/*
 * Checks byte strings for well-formed UTF-8 and repairs those that are not. Both public functions
 * walk the input from the front, pass ASCII directly and leave each other byte to the same
 * sequence decoder, so they agree on what is valid. They differ on failure: one substitutes and
 * goes on, the other stops.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace xk {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[i], or 0 when the byte there starts none.
size_t sequenceLength(std::string_view bytes, size_t i) {
  const uint8_t lead = uint8_t(bytes[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Written as a subtraction because i is below the size, so it cannot wrap; a sequence cut off by
  // the end is refused before its bytes are read.
  if (bytes.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = uint8_t(bytes[i + k]);
    if (!continuation(b)) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes require, so it is
  // refused.
  static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[len]) return 0;                  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;         // surrogate
  if (cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (uint8_t(bytes[i]) < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    const size_t len = sequenceLength(bytes, i);
    if (len == 0) {
      out.append(kReplacement, 3);
      // Stepping one byte keeps valid text after a broken sequence: E2 82 41 becomes two
      // replacements and "A".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool isWellFormedUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Eight bytes of ASCII at a time: most text is.
    if (bytes.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // Tests the top bit of all eight bytes at once, so byte order does not matter.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (uint8_t(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = sequenceLength(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace xk
