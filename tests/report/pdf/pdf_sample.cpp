// pdf_sample OUT.pdf: writes a two-page sample of everything the report's PDF writer draws (Latin,
// Hebrew, Arabic and Chinese lines, a shaded box with a badge, a rule, a wrapped paragraph and
// label/value rows), so tests and people can check it with independent PDF tools. The fonts are
// found as the report finds them (XK_RESOURCE_DIR, then resources/ beside the program). It prints
// "area NAME TOP BOTTOM" (page 1, in points) for each block it drew, so a test can look for ink.
#include <cstdio>
#include <string>

#include "core/atomic_replace.h"
#include "report/pdf/pdf_fonts.h"
#include "report/pdf/pdf_layout.h"

namespace {

using xk::PdfLayout;

void area(const char* name, double top, double bottom) { std::printf("area %s %.2f %.2f\n", name, top, bottom); }

void drawSample(PdfLayout& layout) {
  layout.setHeading("Sample of the report's drawing");
  double top = layout.y;
  layout.flushHeading();
  area("heading", top, layout.y);
  top = layout.y;
  layout.shadedBox(xk::toneShade("grey"), "\xE2\x9C\x94", "RTX 4090 -- all checks passed",
                   {"Latin: The quick brown fox jumps over the lazy dog (GPU 0).",
                    "Every card was measured twice; the second pass agreed with the first."});
  area("box", top, layout.y);
  layout.subHeading("Scripts", 10);
  const char* names[] = {"latin", "hebrew", "arabic", "chinese"};
  const char* lines[] = {
      "Latin: Health report of the card in slot 3",
      "\xD7\x93\xD7\x95\xD7\x97 \xD7\x91\xD7\xA8\xD7\x99\xD7\x90\xD7\x95\xD7\xAA (GPU 2)",  // Hebrew
      "\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1 \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\xA9 "
      "\xD8\xA7\xD9\x84\xD8\xA8\xD8\xB7\xD8\xA7\xD9\x82\xD8\xA9 123",  // Arabic, lam-alef included
      "\xE6\x98\xBE\xE5\x8D\xA1\xE5\x81\xA5\xE5\xBA\xB7\xE6\x8A\xA5\xE5\x91\x8A",  // Chinese
  };
  for (int i = 0; i < 4; ++i) {
    layout.reserve(16);
    top = layout.y;
    layout.textAt(xk::kContentLeft, xk::kContentRight, layout.y - 12, 12, lines[i], false);
    layout.y -= 16;
    area(names[i], top, layout.y);
  }
  layout.reserve(16);
  layout.doc.drawLine(xk::kContentLeft, layout.y - 4, xk::kContentRight, layout.y - 4, 0.6, 0.75);
  layout.y -= 16;
  top = layout.y;
  layout.paragraph(
      "A wrapped paragraph: the layout breaks this text on its spaces into lines no wider than the content "
      "width, and a word longer than a whole line, such as "
      "Supercalifragilisticexpialidociouslylongidentifierwithoutanyspacesatallinit, is cut between its characters.",
      9, xk::kContentWidth, xk::kContentLeft, false);
  area("paragraph", top, layout.y);
  top = layout.y;
  layout.labelValue("Model", "NVIDIA GeForce RTX 4090", "");
  layout.labelValue("Memory", "24 GiB GDDR6X", "reference: 24 GB");
  layout.labelValue("A label long enough that it has to wrap onto a second line of its column", "value",
                    "a note too long to sit on the value's line, so it wraps under the value in its own column "
                    "of three hundred and nine points");
  area("rows", top, layout.y);
  area("footer", 70, 40);
  layout.pageBreak();
  layout.setHeading("Second page");
  for (int i = 0; i < 6; ++i) layout.labelValue("Row " + std::to_string(i + 1), std::to_string((i + 1) * 111) + " W", "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pdf_sample OUT.pdf\n");
    return 3;
  }
  auto doc = xk::PdfDocument::create(xk::findPdfFont(""));
  if (!doc) {
    std::fprintf(stderr, "pdf_sample: %s\n", doc.error().context.c_str());
    return 3;
  }
  doc->addCjkFallbackFont();
  PdfLayout layout(*doc);
  doc->newPage(xk::kPageWidth, xk::kPageHeight);
  layout.page = 1;
  drawSample(layout);
  layout.drawFooter();
  doc->finishPage();
  auto written = xk::atomicReplace(argv[1], xk::writePdfFile(*doc));
  if (!written) {
    std::fprintf(stderr, "pdf_sample: %s\n", written.error().context.c_str());
    return 3;
  }
  std::printf("Wrote %s\n", argv[1]);
  return 0;
}
