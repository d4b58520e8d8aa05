// Right-to-left text for drawing engines that place glyphs strictly left to right: a compact rule
// set (one paragraph direction per text, three character classes, no embedding levels) that puts
// a text into display order and gives Arabic letters their contextual presentation forms. Also
// the lenient UTF-8 decoder and encoder the text path uses.
//
// Every function is pure and may run on any thread (the desktop GUI's drawing thread included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xk {

// One code point per position: ASCII, and 2-, 3- and 4-byte sequences by their lead byte (the
// following bytes taken as they are). A continuation byte, 0xF8..0xFF, or a sequence cut short by
// the end of the text decodes to U+FFFD and consumes one byte.
std::vector<uint32_t> decodeUtf8(std::string_view text);
std::string encodeUtf8(const std::vector<uint32_t>& code_points);

// Whether any code point lies in a right-to-left range (Hebrew, Arabic, Syriac, Thaana, N'Ko,
// Samaritan, and the Hebrew and Arabic presentation forms, U+FEFF included).
bool hasRtlText(std::string_view text);

// The text in display order with Arabic shaped; the text itself, byte for byte, when it holds no
// right-to-left code point.
std::string visualOrder(std::string_view text);

// Replaces Arabic letters by their isolated, final, initial or medial presentation forms, and lam
// followed by an alef by the lam-alef ligature. Marks between letters are kept and skipped when a
// letter looks for its neighbours.
std::vector<uint32_t> shapeArabic(const std::vector<uint32_t>& code_points);

// "(" and ")", "<" and ">", "[" and "]", "{" and "}" exchanged; anything else unchanged.
uint32_t mirrorBracket(uint32_t code_point);

}  // namespace xk
