// How the end-of-run console texts are laid out: the width they are wrapped to (from the terminal's
// width, report/console.h), console columns of UTF-8 text (wide East Asian characters take two,
// combining marks none), word splitting with the line-break rules of Chinese, Japanese and Korean text, and greedy
// wrapping with an indent and a hanging indent. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/console.h"

namespace xk {

// The width the end-of-run texts are laid out for: 100 when redirected, else the console's columns
// less one, clamped to 40..100.
int32_t screenWidth();

// The code point at a byte position and its byte count; a byte that begins no complete sequence
// reads as itself, one byte long.
std::pair<uint32_t, int> decodeUtf8At(const std::string& text, size_t pos);
bool isWideCodePoint(uint32_t cp);
int32_t displayWidth(const std::string& text);
// The text followed by spaces up to the given console columns (a label in a column that printf's
// "%-26s" would pad by bytes); unchanged when it already fills them.
std::string padToColumns(const std::string& text, int32_t columns);

struct WrapWord {
  std::string text;
  int32_t width = 0;
  bool space_before = false;
};
// Words split at ASCII spaces and between wide characters (closing punctuation stays with the
// character before it, opening brackets with the one after).
std::vector<WrapWord> splitWords(const std::string& text);
// Appends indent spaces, the prefix (whose columns the caller counts in start_column) and the text
// wrapped to width; continuation lines are indented by indent + 4. Always ends with a line break.
void appendWrapped(std::string& out, const std::string& text, int32_t indent, const std::string& prefix,
                   int32_t start_column, int32_t width);
// Appends the head (head_columns wide) and the text wrapped to width, each further line indented
// by hang columns. Always ends with a line break.
void appendHanging(std::string& out, const std::string& head, int32_t head_columns, const std::string& text, int32_t hang,
                   int32_t width);
// The items with the separator before every item after a non-empty result.
std::string joinWith(const std::vector<std::string>& items, const std::string& separator);

}  // namespace xk
