/*
 * Places the report's blocks on pages by lowering the cursor y and turning the page when the next
 * piece would not fit. The block methods first flush the pending heading, then wrap and measure
 * their text, check the space left, draw, and lower y by what they used. Wrapping and drawing
 * share the document's text measurement, so heights computed before drawing match the lines drawn.
 * A page's footer is drawn only when the page is closed, so the last page needs its own drawFooter
 * and finishPage from the caller.
 */
#include "report/pdf/pdf_layout.h"

#include <algorithm>
#include <cstdio>

#include "core/texts.h"
#include "report/pdf/bidi_text.h"

namespace xk {

namespace {

constexpr double kRuleWidth = 0.6, kRuleGrey = 0.75;
constexpr double kFooterRuleY = 62, kFooterBaseline = 48, kFooterSize = 7.5, kFooterLeading = 9.5;
constexpr double kHeadingSize = 11;
// Labels end at 48 + 182 = 230, which leaves 8 points before the value. A note under the value
// wraps at 309, the distance from 238 to the right edge at 547.
constexpr double kLabelWidth = 182, kValueX = 238, kRowSize = 9.5, kNoteSize = 8.5, kNoteWrap = 309;
// Points between a value and its note, and the narrowest column beside the value a note wraps in.
constexpr double kNoteGap = 10, kMinNoteColumn = 150;
// Box text is inset 8 points on both sides: 48 + 8 = 56 and 547 - 8 = 539, which leaves 483 for
// the text.
constexpr double kBoxInsetLeft = 56, kBoxInsetRight = 539, kBoxTextWidth = 483;

// Decided once for a whole text and passed to each of its wrapped lines, so a line that happens to
// hold only Latin words still aligns right with the rest of its paragraph.
ParagraphDirection directionOf(const std::string& text) {
  return hasRtlText(text) ? ParagraphDirection::right_to_left : ParagraphDirection::automatic;
}

// Bytes of the UTF-8 character starting at i, as decodeUtf8 steps over it.
size_t charLength(const std::string& text, size_t i) {
  // A stray or truncated sequence counts as one byte, so callers always move forward and never
  // step past the end.
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t left = text.size() - i;
  if ((lead & 0xE0) == 0xC0 && left >= 2) return 2;
  if ((lead & 0xF0) == 0xE0 && left >= 3) return 3;
  if ((lead & 0xF8) == 0xF0 && left >= 4) return 4;
  return 1;
}

}  // namespace

double toneShade(const std::string& tone) {
  if (tone == "red") return 0.8;
  if (tone == "blue_grey") return 0.86;
  if (tone == "grey") return 0.9;
  return 0.94;
}

std::vector<std::string> wrapText(const PdfLayout& layout, const std::string& text, double size, double width) {
  const PdfDocument& doc = layout.doc;
  // A left-to-right run inside right-to-left text (a command, a path) is kept on one line: its
  // spaces are not break points unless the run alone is wider than the line.
  std::vector<std::pair<size_t, size_t>> runs;
  if (hasRtlText(text)) {
    for (const auto& run : leftToRightRunBytes(text)) {
      if (doc.textWidth(size, text.substr(run.first, run.second - run.first)) <= width) runs.push_back(run);
    }
  }
  std::vector<std::string> lines;
  std::string current;
  std::vector<size_t> breaks;  // positions in current of the spaces a line may end at
  // Emits lines until current fits. It runs before each space is added, so the text up to the last
  // recorded break has already been found to fit. With room for ten equal characters, "hello world
  // foo" overflows at "hello world", emits "hello", and ends with "world foo".
  auto settle = [&] {
    while (!current.empty() && doc.textWidth(size, current) > width) {
      if (!breaks.empty()) {
        const size_t space = breaks.back();
        lines.push_back(current.substr(0, space));
        current.erase(0, space + 1);
        breaks.clear();  // what is left follows the last break
        continue;
      }
      // With no break to use, the word is cut at the longest prefix that fits. Starting from one
      // whole character makes each pass shorten current, so the loop ends even at zero width.
      size_t cut = charLength(current, 0);
      for (size_t next = cut; next < current.size();) {
        const size_t after = next + charLength(current, next);
        if (doc.textWidth(size, current.substr(0, after)) > width) break;
        cut = next = after;
      }
      lines.push_back(current.substr(0, cut));
      current.erase(0, cut);
    }
  };
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    while (run < runs.size() && runs[run].second <= at) ++run;
    // A space inside a protected run is added like a letter and is not recorded as a break.
    if (c != ' ' || (run < runs.size() && runs[run].first <= at)) {
      current.push_back(c);
      continue;
    }
    settle();
    breaks.push_back(current.size());
    current.push_back(' ');
  }
  settle();
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// The order matters: the footer must go into the old page's content and show its number, so it is
// drawn before finishPage moves the content away and before page is raised.
void PdfLayout::pageBreak() {
  drawFooter();
  doc.finishPage();
  doc.newPage(kPageWidth, kPageHeight);
  ++page;
  y = kPageTop;
}

void PdfLayout::reserve(double height) {
  // A block may end exactly on the limit: from y 100 a height of 26 stays on the page, and 27
  // breaks it.
  if (y - height < kPageBottom) pageBreak();
}

// Replaces a heading that is still waiting, so a section that draws no block leaves no heading
// behind.
void PdfLayout::setHeading(std::string text) { pendingHeading = std::move(text); }

void PdfLayout::flushHeading() {
  if (pendingHeading.empty()) return;
  const std::string heading = std::move(pendingHeading);
  pendingHeading.clear();
  // The heading itself takes 10 + 6 + 15 = 31 points. The other 15 keep it together with the first
  // line below it, just enough for a one-line labelValue row (13.5 + 1.5).
  if (y - 46 < kPageBottom) pageBreak();
  y -= 10;
  textAt(kContentLeft, kContentRight, y, kHeadingSize, heading, true);
  y -= 6;
  doc.drawLine(kContentLeft, y, kContentRight, y, kRuleWidth, kRuleGrey);
  y -= 15;
}

void PdfLayout::drawFooter() {
  doc.drawLine(kContentLeft, kFooterRuleY, kContentRight, kFooterRuleY, kRuleWidth, kRuleGrey);
  char label[48];
  // Falls back to the plain page number when the total is unknown or smaller than the current
  // page.
  if (pageTotal >= page && pageTotal > 0) {
    std::snprintf(label, sizeof label, tr("pdf.page_of"), static_cast<int>(page), static_cast<int>(pageTotal));
  } else {
    std::snprintf(label, sizeof label, tr("pdf.page"), static_cast<int>(page));
  }
  const double w = doc.textWidth(kFooterSize, label);
  doc.drawText(kContentRight - w, kFooterBaseline, kFooterSize, label, false);
  double baseline = kFooterBaseline;
  // Both texts share one falling baseline (48, 38.5, 29 and so on), so a longer note pushes the
  // footer text down. They wrap 12 points short of the page label.
  const std::pair<std::string, bool> texts[] = {{footerNote, true}, {tr("pdf.footer"), false}};
  for (const auto& [text, bold] : texts) {
    // Each line break of a text starts a sentence on a line of its own.
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string part = text.substr(begin, end - begin);
      const ParagraphDirection direction = directionOf(part);
      for (const std::string& line : wrapText(*this, part, kFooterSize, kContentWidth - w - 12)) {
        textAt(kContentLeft, kContentRight - w - 12, baseline, kFooterSize, line, bold, direction);
        baseline -= kFooterLeading;
      }
      begin = end + 1;
    }
  }
}

void PdfLayout::textAt(double x, double right, double baseline, double size, const std::string& text, bool bold,
                       ParagraphDirection direction) {
  const bool rtl = direction == ParagraphDirection::right_to_left || hasRtlText(text);
  const double start = rtl ? right - doc.textWidth(size, text, direction) : x;
  doc.drawText(start, baseline, size, text, bold, direction);
}

void PdfLayout::subHeading(const std::string& text, double size) {
  flushHeading();
  if (y - (size + 8) < kPageBottom) pageBreak();
  y -= 2;
  textAt(kContentLeft, kContentRight, y, size, text, true);
  y -= size + 4;
}

void PdfLayout::paragraph(const std::string& text, double size, double width, double x, bool bold) {
  flushHeading();
  const ParagraphDirection direction = directionOf(text);
  for (const std::string& line : wrapText(*this, text, size, width)) {
    // Checked line by line, so a long paragraph may continue on the next page.
    if (y - (size + 4) < kPageBottom) pageBreak();
    textAt(x, x + width, y, size, line, bold, direction);
    y -= size + 3;
  }
}

void PdfLayout::labelValue(const std::string& label, const std::string& value, const std::string& note) {
  flushHeading();
  std::vector<std::string> label_lines = wrapText(*this, label, kRowSize, kLabelWidth);
  // Keeps at least one label line, because size() - 1 in the height below would wrap around for an
  // empty list.
  if (label_lines.empty()) label_lines.emplace_back();
  // A note that does not fit beside the value wraps in the column beyond it (right of it, or left
  // of it on a right-to-left sheet), starting on the value's line; only beside a value too wide to
  // leave that column room does it wrap under the value.
  const ParagraphDirection direction =
      rightToLeft ? ParagraphDirection::right_to_left : ParagraphDirection::automatic;
  const double value_width = doc.textWidth(kRowSize, value, direction);
  const double value_end = kContentRight - (kValueX - kContentLeft);  // where a value ends, mirrored
  // Both directions leave the same room. For a value 100 points wide it is 547 - 348 = 199, or
  // mirrored 357 - 100 - 10 - 48 = 199. A note of 180 then stays inline and one of 260 wraps
  // beside the value; a value of 160 leaves 139, under the 150 minimum, so a note too long for
  // that goes underneath.
  const double beside_width =
      rightToLeft ? value_end - value_width - kNoteGap - kContentLeft : kContentRight - (kValueX + value_width + kNoteGap);
  double note_width = 0;
  bool note_inline = false, note_beside = false;
  std::vector<std::string> note_lines;
  if (!note.empty()) {
    note_width = doc.textWidth(kNoteSize, note, direction);
    note_inline = note_width < beside_width;
    note_beside = !note_inline && beside_width >= kMinNoteColumn;
    if (note_beside) {
      note_lines = wrapText(*this, note, kNoteSize, beside_width);
    } else if (!note_inline) {
      note_lines = wrapText(*this, note, kNoteSize, kNoteWrap);
    }
  }
  // The first line of a note beside the value shares the value's row and adds no height. Three
  // note lines take 2 * 11.5 + 13.5 = 36.5 points beside the value, but 48 under it.
  const double note_rows = note_beside ? static_cast<double>(note_lines.size()) - 1 : static_cast<double>(note_lines.size());
  const double h = std::max(note_rows * 11.5 + 13.5, static_cast<double>(label_lines.size() - 1) * 12.5 + 13.5);
  // The row is measured in full before anything is drawn, so label, value and note stay on one
  // page.
  if (y - (h + 1.5) < kPageBottom) pageBreak();
  if (rightToLeft) {
    for (size_t i = 0; i < label_lines.size(); ++i) {
      textAt(kContentLeft, kContentRight, y - static_cast<double>(i) * 12.5, kRowSize, label_lines[i], false, direction);
    }
    textAt(kContentLeft, value_end, y, kRowSize, value, false, direction);
    if (note_inline) doc.drawText(kContentLeft, y, kNoteSize, note, false, direction);
    const double beside_end = value_end - value_width - kNoteGap;
    for (size_t i = 0; i < note_lines.size(); ++i) {
      const double line = static_cast<double>(i);
      if (note_beside) {
        textAt(kContentLeft, beside_end, y - line * 11.5, kNoteSize, note_lines[i], false, direction);
      } else {
        textAt(kContentLeft, value_end, y - 13.5 - line * 11.5, kNoteSize, note_lines[i], false, direction);
      }
    }
    y -= h;
    return;
  }
  for (size_t i = 0; i < label_lines.size(); ++i) {
    doc.drawText(kContentLeft, y - static_cast<double>(i) * 12.5, kRowSize, label_lines[i], false);
  }
  doc.drawText(kValueX, y, kRowSize, value, false);
  const double note_left = kValueX + value_width + kNoteGap;
  // An inline note is set flush with the right edge, whereas wrapped lines start just after the
  // value.
  if (note_inline) doc.drawText(kContentRight - note_width, y, kNoteSize, note, false);
  for (size_t i = 0; i < note_lines.size(); ++i) {
    const double line = static_cast<double>(i);
    if (note_beside) {
      textAt(note_left, kContentRight, y - line * 11.5, kNoteSize, note_lines[i], false);
    } else {
      textAt(kValueX, kContentRight, y - 13.5 - line * 11.5, kNoteSize, note_lines[i], false);
    }
  }
  y -= h;
}

void PdfLayout::shadedBox(double shade, const std::string& badge, const std::string& headline,
                          const std::vector<std::string>& lines) {
  flushHeading();
  // Without a headline the body stands in for it: its lines are slightly larger and drawn bold.
  const double s = headline.empty() ? 11 : 10.5;
  // The badge's width is taken from every headline line, not just the first, so later lines hang
  // aligned beside it.
  const double o = badge.empty() ? 0 : doc.textWidth(18, badge) + 6;
  std::vector<std::string> head_lines;
  if (!headline.empty()) head_lines = wrapText(*this, headline, 16, kBoxTextWidth - o);
  std::vector<std::pair<std::string, ParagraphDirection>> body;
  for (const std::string& text : lines) {
    for (std::string& line : wrapText(*this, text, s, kBoxTextWidth)) body.emplace_back(std::move(line), directionOf(text));
  }
  // Must add up to the steps taken below: 8 above, 16 + 4 per headline line, 2 after the headline,
  // s + 3 per body line and 8 beneath. One headline line with two body lines gives 27 + 20 + 8 + 2
  // + 8 = 65.
  const double h = static_cast<double>(body.size()) * (s + 3) + static_cast<double>(head_lines.size()) * 20 + 8 +
                   (head_lines.empty() ? 0 : 2) + 8;
  if (y - (h + 14) < kPageBottom) pageBreak();
  // The fill comes first because later content paints over earlier content and the text would
  // otherwise be hidden.
  doc.drawRect(kContentLeft, y - h, kContentWidth, h, shade, true);
  double t = y - 8;
  for (size_t i = 0; i < head_lines.size(); ++i) {
    t -= 16;
    const ParagraphDirection direction = directionOf(headline);
    const bool rtl = direction == ParagraphDirection::right_to_left;
    if (i == 0 && !badge.empty()) {
      doc.drawText(rtl ? kBoxInsetRight - doc.textWidth(18, badge) : kBoxInsetLeft, t, 18, badge, false);
    }
    const double start = rtl ? kBoxInsetRight - o - doc.textWidth(16, head_lines[i], direction) : o + kBoxInsetLeft;
    doc.drawText(start, t, 16, head_lines[i], true, direction);
    t -= 4;
  }
  double m = head_lines.empty() ? t : t - 2;
  for (const auto& [line, direction] : body) {
    m -= s;
    textAt(kBoxInsetLeft, kBoxInsetRight, m, s, line, headline.empty(), direction);
    m -= 3;
  }
  // Leaves 14 points between the box and the next block, already counted in the page check above.
  y -= h + 14;
}

}  // namespace xk
