/*
 * Measures, wraps and draws UTF-8 text with FLTK's fonts. layOut is the core: textWidth runs it
 * without a callback and drawText with one, so measured and painted widths agree. The wrapping
 * functions cut text with breakTokens, fill lines greedily and return the total height whether or
 * not they draw; markupRuns and labelRuns prepare styled runs for them. FLTK's current font is
 * shared state that measuring also changes, so code that depends on it must set it again.
 */
#include "gui/kit/text_draw.h"

#include "core/texts.h"
#include "report/pdf/bidi_text.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>

#include <algorithm>
#include <cmath>

namespace xk::gui {
namespace {

// Right-to-left scripts are drawn from the right edge.
bool rightToLeft(const std::string& text) { return hasRtlText(text); }

// Bytes of the character whose lead byte is at text[i]: 1 to 4, 1 for an invalid lead byte or a
// sequence that would run past the end. *code receives the code point (U+FFFD for those).
size_t decodeAt(const std::string& text, size_t i, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t n = 1;
  uint32_t c = lead;
  if (lead < 0x80) {
    n = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // The masks keep just the payload bits of the lead byte. 0xC0 and 0xC1 fall outside this range
    // because they could only begin overlong forms.
    n = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    c = lead & 0x07;
  } else {
    *code = 0xFFFD;
    // Returning one byte rather than zero guarantees that every loop built on this function moves
    // forward.
    return 1;
  }
  if (i + n > text.size()) {
    *code = 0xFFFD;
    return 1;
  }
  // Each following byte adds six bits: E2 80 A6 gives 0x2, then 0x80, then 0x2026.
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *code = c;
  return n;
}

// Decides two things: which characters take the CJK fallback font, and where a line may break
// without a space.
bool isWide(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Closing marks and punctuation that must stay with the character before them; breakTokens allows
// no break in front of these.
bool notAtLineStart(uint32_t c) {
  static const uint32_t table[] = {0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF01, 0xFF09,
                                   0x300D, 0x300F, 0x3011, 0x300B, 0x3009, 0x201D, 0x2019, ',',    '.',
                                   ':',    ';',    '?',    '!',    ')',    ']',    '}',    '%'};
  return std::find(std::begin(table), std::end(table), c) != std::end(table);
}

// The counterpart for opening brackets and quotes, after which breakTokens allows no break, so
// they stay with what they open.
bool notAtLineEnd(uint32_t c) {
  static const uint32_t table[] = {0xFF08, 0x300C, 0x300E, 0x3010, 0x300A, 0x3008,
                                   0x201C, 0x2018, '(',    '[',    '{'};
  return std::find(std::begin(table), std::end(table), c) != std::end(table);
}

void setFont(Face face, int size) { fl_font(faceFont(face), size); }

std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

constexpr int kCapsSize = 11;
constexpr double kCapsTracking = 0.16;
constexpr int kCapsLine = 18;

}  // namespace

// Arabic is the right-to-left language among those the program offers.
bool rightToLeftLanguage() { return currentLanguage() == "ar"; }

namespace {

// A stretch of a text drawn in one toolkit font: wide (CJK) characters come from the CJK fallback
// font, as none of the faces holds them; everything else from the face.
struct Piece {
  // Byte offsets into the string that was split, with end exclusive.
  size_t begin = 0, end = 0;
  Fl_Font font = FL_COURIER;
};

std::vector<Piece> piecesOf(const std::string& text, Face face) {
  std::vector<Piece> out;
  const Fl_Font own = faceFont(face);
  const Fl_Font wide = cjkFallbackFont();
  uint32_t code = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decodeAt(text, i, &code);
    // Without a fallback font, wide is negative and wide characters stay in the face's own font.
    const Fl_Font font = isWide(code) && wide >= 0 ? wide : own;
    // Neighbouring characters in the same font extend one piece, so two Latin letters followed by
    // one three-byte CJK character give the pieces 0 to 2 and 2 to 5.
    if (out.empty() || out.back().font != font) out.push_back({i, i, font});
    out.back().end = i + n;
    i += n;
  }
  return out;
}

// Lays out one line in display order: right-to-left text is reordered and Arabic shaped first,
// since the toolkit draws glyphs strictly left to right. Calls draw(piece bytes, font, x offset)
// for each run when given; returns the advance.
template <typename Draw>
double layOut(const std::string& text, Face face, int size, double tracking, const Draw* draw) {
  const bool rtl = rightToLeft(text);
  // Pieces are cut from the reordered string, so their offsets refer to shown and not to text.
  const std::string shown = rtl ? visualOrder(text) : text;
  double cursor = 0.0;
  for (const Piece& piece : piecesOf(shown, face)) {
    fl_font(piece.font, size);
    const char* bytes = shown.data() + piece.begin;
    const int n = static_cast<int>(piece.end - piece.begin);
    // Right-to-left text ignores tracking, since gaps between characters would pull joined Arabic
    // letters apart. Such pieces are measured and drawn whole.
    if (tracking == 0.0 || rtl) {
      if (draw != nullptr) (*draw)(bytes, n, cursor);
      cursor += fl_width(bytes, n);
      continue;
    }
    uint32_t code = 0;
    for (int i = 0; i < n;) {
      const int len = static_cast<int>(decodeAt(shown, piece.begin + static_cast<size_t>(i), &code));
      if (draw != nullptr) (*draw)(bytes + i, len, cursor);
      // Tracking follows every character, the last included; for capitals it is 11 * 0.16 = 1.76
      // px. The cursor stays fractional so that rounding errors do not add up along the line.
      cursor += fl_width(bytes + i, len) + size * tracking;
      i += len;
    }
  }
  // The last piece may have left the fallback font selected, so the face is made current again for
  // whoever measures next.
  setFont(face, size);
  return cursor;
}

using DrawPiece = void (*)(const char*, int, double);

}  // namespace

int textWidth(const std::string& text, Face face, int size, double tracking) {
  // A null callback carries no type to deduce, so DrawPiece is named just to instantiate the
  // template.
  return static_cast<int>(std::lround(layOut<DrawPiece>(text, face, size, tracking, nullptr)));
}

int drawText(const std::string& text, int x, int baseline, Face face, int size, int32_t colour, double tracking) {
  fl_color(toColor(colour));
  const auto draw = [x, baseline](const char* bytes, int n, double offset) {
    // Each offset is rounded on its own from the exact position, which keeps a glyph within half a
    // pixel of where it belongs.
    fl_draw(bytes, n, x + static_cast<int>(std::lround(offset)), baseline);
  };
  return static_cast<int>(std::lround(layOut(text, face, size, tracking, &draw)));
}

int centeredBaseline(int top, int height, Face face, int size) {
  setFont(face, size);
  const int h = fl_height();
  const int d = fl_descent();
  // Centres the font's line box, then steps down to the baseline. With height 18, font height 14
  // and descent 3, the result is top + 2 + 14 - 3 = top + 13.
  return top + (height - h) / 2 + h - d;
}

// Drops one character at a time from the end until the rest fits with the ellipsis. When nothing
// fits, the ellipsis alone is returned, even if it is wider than maxWidth.
std::string ellipsize(const std::string& text, Face face, int size, int maxWidth) {
  if (textWidth(text, face, size) <= maxWidth) return text;
  static const std::string kEllipsis = "\xE2\x80\xA6";
  std::string head = text;
  while (!head.empty()) {
    size_t cut = head.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    // The cut has been moved back over continuation bytes, so a multi-byte character is removed
    // whole.
    head.erase(cut);
    if (textWidth(head + kEllipsis, face, size) <= maxWidth) return head + kEllipsis;
  }
  return kEllipsis;
}

std::string upperText(const std::string& text) {
  // An upper-case form can take more bytes than its lower-case one, so the buffer allows three per
  // input byte before it is cut to the length written.
  std::string buffer(text.size() * 3 + 1, '\0');
  const int n = fl_utf_toupper(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                               buffer.data());
  buffer.resize(static_cast<size_t>(std::max(0, n)));
  return buffer;
}

int drawCaps(const std::string& text, int x, int baseline, int32_t colour) {
  return drawText(upperText(text), x, baseline, Face::MonoMedium, kCapsSize, colour, kCapsTracking);
}

int capsWidth(const std::string& text) { return textWidth(upperText(text), Face::MonoMedium, kCapsSize, kCapsTracking); }

// Starts with one line, so empty text still takes 18 px, whereas wrapRuns returns 0 for it. A
// token wider than the width is not split and gets a line to itself.
int wrapCaps(const std::string& text, int x, int y, int width, int32_t colour, bool draw) {
  std::vector<std::string> lines(1);
  for (const std::string& token : breakTokens(text)) {
    // The line is measured in capitals with its tracking, as it will be drawn, and without the
    // trailing blank, which may hang over the edge unseen.
    if (!lines.back().empty() && capsWidth(withoutTrailingBlanks(lines.back() + token)) > width) {
      lines.push_back(token);
    } else {
      lines.back() += token;
    }
  }
  if (draw) {
    const bool rtl = rightToLeft(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string line = upperText(withoutTrailingBlanks(lines[i]));
      const int lx = rtl ? x + width - capsWidth(line) : x;
      const int top = y + kCapsLine * static_cast<int>(i);
      drawCaps(line, lx, centeredBaseline(top, kCapsLine, Face::MonoMedium, kCapsSize), colour);
    }
  }
  return kCapsLine * static_cast<int>(lines.size());
}

// Looks just for the mark that can come next, so a closing mark in plain text or a second opening
// one in bold stays as literal text. Bold left open runs to the end. "a <b>b</b>" gives plain "a "
// and bold "b".
std::vector<TextRun> markupRuns(const std::string& text, Face plainFace, int32_t plainColour, Face boldFace,
                                int32_t boldColour) {
  std::vector<TextRun> runs;
  bool bold = false;
  size_t at = 0;
  while (at <= text.size()) {
    const std::string mark = bold ? "</b>" : "<b>";
    const size_t found = text.find(mark, at);
    const size_t end = found == std::string::npos ? text.size() : found;
    if (end > at) {
      runs.push_back({text.substr(at, end - at), bold ? boldFace : plainFace, bold ? boldColour : plainColour});
    }
    if (found == std::string::npos) break;
    at = found + mark.size();
    bold = !bold;
  }
  return runs;
}

std::optional<size_t> labelSplitPos(const std::string& text) {
  const size_t ascii = text.find(':');
  const size_t wide = text.find("\xEF\xBC\x9A");
  size_t pos = std::string::npos, after = 0;
  // The earlier of the ASCII and the full-width colon wins; the latter takes three bytes in UTF-8.
  if (ascii != std::string::npos && (wide == std::string::npos || ascii < wide)) {
    pos = ascii;
    after = ascii + 1;
  } else if (wide != std::string::npos) {
    pos = wide;
    after = wide + 3;
  }
  // A colon at the very start has no label before it, so it does not split. Otherwise the result
  // lies just past the colon: 5 for "Note: x".
  if (pos == std::string::npos || pos == 0) return std::nullopt;
  return after;
}

std::vector<TextRun> labelRuns(const std::string& text, Face bodyFace, int32_t bodyColour, Face headFace,
                               int32_t headColour) {
  const std::optional<size_t> split = labelSplitPos(text);
  if (!split) return {{text, bodyFace, bodyColour}};
  return {{text.substr(0, *split), headFace, headColour}, {text.substr(*split), bodyFace, bodyColour}};
}

int runsWidth(const std::vector<TextRun>& runs, int size, double tracking) {
  int total = 0;
  for (const TextRun& run : runs) total += textWidth(run.text, run.face, size, tracking);
  return total;
}

int drawRunsLine(const std::vector<TextRun>& runs, int x, int top, int height, int size, double tracking) {
  std::string joined;
  for (const TextRun& run : runs) joined += run.text;
  // Direction is judged on the whole line, so a Latin run inside a right-to-left line still takes
  // its place from the right.
  if (rightToLeft(joined)) {
    const int total = runsWidth(runs, size, tracking);
    // The first run goes rightmost: runs 60 and 40 wide at x = 10 are drawn at 50 and 10. Both
    // directions return the right edge.
    int cursor = x + total;
    for (const TextRun& run : runs) {
      cursor -= textWidth(run.text, run.face, size, tracking);
      drawText(run.text, cursor, centeredBaseline(top, height, run.face, size), run.face, size, run.colour, tracking);
    }
    return x + total;
  }
  int cursor = x;
  for (const TextRun& run : runs) {
    cursor += drawText(run.text, cursor, centeredBaseline(top, height, run.face, size), run.face, size, run.colour,
                       tracking);
  }
  return cursor;
}

// Cuts text into pieces between which a line may break. Nothing is dropped, so joining the tokens
// restores the text: "ab cd" gives "ab " and "cd".
std::vector<std::string> breakTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  uint32_t previous = 0;
  bool havePrevious = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t n = decodeAt(text, i, &c);
    // Next to a wide character a break needs no space, unless the punctuation rules forbid it. A
    // space never starts a token here; it is added to the current one, which it then closes.
    if (!current.empty() && havePrevious && c != ' ' && (isWide(previous) || isWide(c)) && !notAtLineStart(c) &&
        !notAtLineEnd(previous)) {
      tokens.push_back(std::move(current));
      current.clear();
    }
    current.append(text, i, n);
    if (c == ' ') {
      tokens.push_back(std::move(current));
      current.clear();
    }
    previous = c;
    havePrevious = true;
    i += n;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

int wrapRuns(const std::vector<TextRun>& runs, int x, int y, int width, int size, int lineHeight, bool draw) {
  struct Token {
    std::string text;
    size_t run;
    // Set when a line feed follows this token, which forces the line to end after it.
    bool hard = false;
  };
  std::vector<Token> tokens;
  std::string joined;
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::string& text = runs[r].text;
    joined += text;
    size_t start = 0;
    while (true) {
      const size_t feed = text.find('\n', start);
      const std::string piece = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
      for (std::string& t : breakTokens(piece)) tokens.push_back({std::move(t), r});
      if (feed == std::string::npos) break;
      // An empty line has no token of its own, so an empty one is added to carry the break: "a",
      // two line feeds and "b" give three lines.
      if (piece.empty()) tokens.push_back({std::string(), r});
      tokens.back().hard = true;
      start = feed + 1;
    }
  }
  const bool rtl = rightToLeft(joined);
  int count = tokens.empty() ? 0 : 1;
  int top = y;
  int sum = 0;
  size_t lineStart = 0;

  // Finishes the line made of the tokens from lineStart up to end. It moves lineStart on even when
  // only measuring.
  auto emit = [&](size_t end) {
    if (draw) {
      int cursor = rtl ? x + width : x;
      for (size_t i = lineStart; i < end;) {
        std::string piece;
        const size_t run = tokens[i].run;
        while (i < end && tokens[i].run == run) piece += tokens[i++].text;
        const TextRun& style = runs[run];
        const int baseline = centeredBaseline(top, lineHeight, style.face, size);
        if (rtl) {
          cursor -= textWidth(piece, style.face, size);
          drawText(piece, cursor, baseline, style.face, size, style.colour);
        } else {
          cursor += drawText(piece, cursor, baseline, style.face, size, style.colour);
        }
      }
    }
    lineStart = end;
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const Face face = runs[token.run].face;
    // The test for sum > 0 keeps a token wider than the width from leaving an empty line ahead of
    // it. Trailing blanks do not count towards the fit, but they do count in sum once another
    // token follows.
    if (sum > 0 && sum + textWidth(withoutTrailingBlanks(token.text), face, size) > width) {
      emit(i);
      top += lineHeight;
      sum = 0;
      ++count;
    }
    sum += textWidth(token.text, face, size);
    // A line feed after the last token adds no empty line at the end.
    if (token.hard && i + 1 < tokens.size()) {
      emit(i + 1);
      top += lineHeight;
      sum = 0;
      ++count;
    }
  }
  // The loop emits a line only when another follows, so the last one is drawn here.
  emit(tokens.size());
  return count * lineHeight;
}

}  // namespace xk::gui
