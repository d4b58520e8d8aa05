/*
 * Measures UTF-8 text in console columns and wraps it to a width. Everything rests on
 * decodeUtf8At, which steps through the bytes one code point at a time. splitWords cuts the text
 * into words that carry their width and whether a blank came before them, and appendHanging places
 * those words greedily; appendWrapped only works out its head and indents. The functions share no
 * state, and the wrapping ones append to the caller's string.
 */
#include "report/console_layout.h"

#include <algorithm>

namespace xk {

namespace {

bool isZeroWidth(uint32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x64B && cp <= 0x65F) || cp == 0x670 || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0xFE00 && cp <= 0xFE0F);
}

int columnsOf(uint32_t cp) {
  if (isZeroWidth(cp)) return 0;
  return isWideCodePoint(cp) ? 2 : 1;
}

// Characters that may not begin a line: splitWords keeps each with the word before it. kNoLineEnd
// is the counterpart for characters that may not end one.
constexpr uint32_t kNoLineStart[] = {0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF01, 0xFF1F, 0xFF09, 0x300D, 0x300F,
                                     0x3009, 0x300B, 0x3011, 0x3015, 0xFF3D, 0xFF5D, 0x201D, 0x2019, 0x2014, 0x2026, ',',
                                     '.',    ';',    ':',    '!',    '?',    ')',    ']',    '}',    '%'};
constexpr uint32_t kNoLineEnd[] = {0xFF08, 0x300C, 0x300E, 0x3008, 0x300A, 0x3010, 0x3014,
                                   0xFF3B, 0xFF5B, 0x201C, 0x2018, '(',    '[',    '{'};

template <size_t N>
bool inTable(const uint32_t (&table)[N], uint32_t cp) {
  return std::find(std::begin(table), std::end(table), cp) != std::end(table);
}

}  // namespace

int32_t screenWidth() {
  const int c = consoleColumns();
  if (c <= 0) return 100;
  // An 80-column terminal gives 79, a 200-column one 100.
  return std::clamp(c - 1, 40, 100);
}

std::pair<uint32_t, int> decodeUtf8At(const std::string& text, size_t pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  int n = 1;
  if ((b & 0xE0) == 0xC0)
    n = 2;
  else if ((b & 0xF0) == 0xE0)
    n = 3;
  else if ((b & 0xF8) == 0xF0)
    n = 4;
  // ASCII, a stray continuation byte and a sequence cut off by the end of the text all advance by
  // one byte, so callers' loops keep moving.
  if (n == 1 || text.size() - pos < static_cast<size_t>(n)) return {b, 1};
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // The bytes E4 B8 AD start at 4, become 0x138, then 0x4E2D.
  uint32_t value = b & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[pos + i]);
    if (c < 0x80 || c > 0xBF) return {b, 1};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, n};
}

bool isWideCodePoint(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

int32_t displayWidth(const std::string& text) {
  int32_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto [cp, n] = decodeUtf8At(text, pos);
    width += columnsOf(cp);
    pos += n;
  }
  return width;
}

std::string padToColumns(const std::string& text, int32_t columns) {
  // Columns, not bytes: two wide characters of three bytes each fill 4 columns, so padding to 6
  // adds two spaces.
  const int32_t width = displayWidth(text);
  return width >= columns ? text : text + std::string(static_cast<size_t>(columns - width), ' ');
}

std::vector<WrapWord> splitWords(const std::string& text) {
  std::vector<WrapWord> words;
  WrapWord word;
  bool space_seen = false;
  uint32_t previous = 0;
  auto close = [&] {
    if (!word.text.empty()) words.push_back(word);
    word = WrapWord{};
  };
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == ' ') {
      close();
      space_seen = true;
      ++pos;
      continue;
    }
    const auto [cp, n] = decodeUtf8At(text, pos);
    if (word.text.empty()) {
      // Blanks before the first word are dropped, and a run of several counts as one.
      word.space_before = space_seen && !words.empty();
      space_seen = false;
    } else if ((isWideCodePoint(previous) || isWideCodePoint(cp)) && !inTable(kNoLineStart, cp) &&
               !inTable(kNoLineEnd, previous)) {
      // A break without a blank: two wide characters, a full stop 0x3002 and "abc" split into the
      // first character, the second with its stop, and "abc".
      close();
    }
    word.text.append(text, pos, n);
    word.width += columnsOf(cp);
    previous = cp;
    pos += n;
  }
  close();
  return words;
}

void appendHanging(std::string& out, const std::string& head, int32_t head_columns, const std::string& text, int32_t hang,
                   int32_t width) {
  out += head;
  int32_t column = head_columns;
  const std::vector<WrapWord> words = splitWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const WrapWord& w = words[i];
    // The first word stays on the head's line even when it is too wide, and a wide word further on
    // is likewise never cut.
    if (i == 0) {
      out += w.text;
      column += w.width;
    } else if ((w.space_before ? 1 : 0) + column + w.width <= width) {
      if (w.space_before) {
        out += ' ';
        ++column;
      }
      out += w.text;
      column += w.width;
    } else {
      // The blank before the word is left out here, as the line break replaces it. With width 10,
      // column 7 and a 4-column word after a blank, 1 + 7 + 4 = 12 leads here.
      out += '\n';
      out.append(static_cast<size_t>(std::max(hang, 0)), ' ');
      column = hang;
      out += w.text;
      column += w.width;
    }
  }
  out += '\n';
}

void appendWrapped(std::string& out, const std::string& text, int32_t indent, const std::string& prefix,
                   int32_t start_column, int32_t width) {
  // start_column leaves out the indent, so it is added here: indent 2 and a 3-column prefix start
  // the text at column 5, with further lines at 6.
  appendHanging(out, std::string(static_cast<size_t>(std::max(indent, 0)), ' ') + prefix, start_column + indent, text,
                indent + 4, width);
}

std::string joinWith(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const std::string& item : items) {
    // Tests the result, not the position: "", "a", "b" joins to "a, b", but "a", "", "b" to "a, ,
    // b".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace xk
