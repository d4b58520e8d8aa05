// The page model every section of the report draws through: a cursor moving down A4 pages, a page
// break (with the old page's footer) whenever a block would end below y 74, a section heading
// drawn lazily before the section's first block, and the block shapes of the report.
//
// Geometry: content from x 48 to x 547, the cursor at y 786 at the top of a page, the footer rule
// at y 62 and its text at baseline 48. Right-to-left texts are right-aligned where a block says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/pdf/pdf_document.h"

namespace xk {

inline constexpr double kPageWidth = 595, kPageHeight = 842;
inline constexpr double kContentLeft = 48, kContentRight = 547, kContentWidth = 499;
inline constexpr double kPageTop = 786, kPageBottom = 74;

class PdfLayout {
 public:
  explicit PdfLayout(PdfDocument& doc) : doc(doc) {}

  // Breaks the page when a block of that height would end below the bottom limit; never moves
  // the cursor: the caller draws from y and lowers it.
  void reserve(double height);
  void setHeading(std::string text);
  void flushHeading();
  void drawFooter();
  // One text run at a baseline from x; a right-to-left text ends at right instead, and so does any
  // line of a paragraph whose direction is right to left.
  void textAt(double x, double right, double baseline, double size, const std::string& text, bool bold,
              ParagraphDirection direction = ParagraphDirection::automatic);
  void subHeading(const std::string& text, double size);
  void paragraph(const std::string& text, double size, double width, double x, bool bold);
  // A row of the two-column table: label (182 points wide at x 48), value at x 238, optional note.
  // On a right-to-left sheet the row is mirrored: the label ends at x 547, the value at x 357, and
  // the note keeps to the left of the value.
  void labelValue(const std::string& label, const std::string& value, const std::string& note);
  // A box across the content width filled with the shade, holding an optional badge and headline
  // and the body lines.
  void shadedBox(double shade, const std::string& badge, const std::string& headline,
                 const std::vector<std::string>& lines);
  void pageBreak();

  PdfDocument& doc;
  double y = kPageTop;
  int32_t page = 0;
  int32_t pageTotal = 0;  // the report's page count when known: the footer then reads "page 1 of 3"
  std::string pendingHeading;
  // Drawn bold on the first lines of every page's footer, above the footer text, each line break
  // starting a line of its own; empty for none.
  std::string footerNote;
  // The sheet's language reads right to left: every table keeps its labels on the right.
  bool rightToLeft = false;
};

// Greedy wrapping on ASCII spaces into lines no wider than width at size; a word wider than the
// line is cut between UTF-8 characters, at least one character a line (so a width at or below
// zero still ends, with short lines). In right-to-left text a left-to-right run that fits a line
// (a command, a path with spaces) is not broken.
std::vector<std::string> wrapText(const PdfLayout& layout, const std::string& text, double size, double width);

// Fill grey of a tone name: "red" 0.8, "blue_grey" 0.86, "grey" 0.9, anything else 0.94 (exact,
// case-sensitive).
double toneShade(const std::string& tone);

}  // namespace xk
