// Right-to-left text for drawing engines that place glyphs strictly left to right: Arabic letters
// take their contextual presentation forms (a table of the forms the fonts carry as glyphs), then
// the Unicode bidirectional algorithm (fribidi) puts the text, one paragraph whose direction its
// first strong character sets, into display order with mirrored brackets. Also the lenient UTF-8
// decoder and encoder the text path uses.
//
// Every function is pure and may run on any thread (the desktop GUI's drawing thread included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// A paragraph's direction: the one its first strong character sets, or right to left whatever
// it holds (a wrapped line of a right-to-left paragraph that holds only a command).
enum class ParagraphDirection { automatic, right_to_left };

// One drawn position: the code point drawn there and the one the text holds (a bracket of a
// right-to-left run is drawn mirrored, and copied from the page as typed).
struct DisplayChar {
  uint32_t shown = 0;
  uint32_t typed = 0;
};

// The text in display order with Arabic shaped. In a right-to-left paragraph every left-to-right
// run (a command with its brackets, a path with spaces, a hash, a number with its Latin unit such
// as "-3 °C") is isolated and reads as typed; sentence punctuation and unpaired brackets at a
// run's edges stay with the sentence. Directional isolate controls in the text are dropped.
std::vector<DisplayChar> displayOrder(std::string_view text,
                                      ParagraphDirection direction = ParagraphDirection::automatic);

// The byte ranges [begin, end) of the left-to-right runs displayOrder isolates when the text is a
// right-to-left paragraph: a line break inside one would cut a command or a path in two.
std::vector<std::pair<size_t, size_t>> leftToRightRunBytes(std::string_view text);

// The drawn code points of displayOrder; the text itself, byte for byte, when it holds no
// right-to-left code point and its direction is automatic.
std::string visualOrder(std::string_view text, ParagraphDirection direction = ParagraphDirection::automatic);

// Replaces Arabic letters by their isolated, final, initial or medial presentation forms, and lam
// followed by an alef by the lam-alef ligature. A letter joins forward only to a letter that joins
// on its right (never to hamza). Marks between letters are kept and skipped when a letter looks for
// its neighbours.
std::vector<uint32_t> shapeArabic(const std::vector<uint32_t>& code_points);

// The letters an Arabic presentation form stands for, in reading order: a lam-alef ligature gives
// lam and its alef, any other form its letter, and every other code point itself. A text drawn
// from presentation forms maps back through this to the letters a reader searches for.
std::vector<uint32_t> arabicLetters(uint32_t code_point);

// The character the bidirectional algorithm draws in place of this one in a right-to-left run
// ("⊘" for "⦸", "»" for "«"), or the code point itself when it has no mirror. The pairing goes both
// ways: a glyph missing for a mirrored character can be drawn from its original.
uint32_t bidiMirror(uint32_t code_point);

// "(" and ")", "<" and ">", "[" and "]", "{" and "}" exchanged; anything else unchanged.
uint32_t mirrorBracket(uint32_t code_point);

}  // namespace xk
