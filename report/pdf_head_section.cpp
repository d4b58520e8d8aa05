// The top of the report's first page: the title naming the card or cards, the subtitle with a
// single card's die and serial, the tool's version and the profile, a rule, the outcome box.
#include <algorithm>

#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

// Lays out the top of the first page from the title down, each step lowering layout.y for the
// next. fleetTitle names the cards when there are several: identical models become a count and one
// name, mixed ones a comma-separated list, and an empty list plain "GPU". The outcome box comes
// last and starts where the rule left off.
std::string fleetTitle(const json& doc) {
  std::vector<std::string> models;
  for (const json& gpu : arrayMember(doc, "gpus")) models.push_back(jsonStringOr(gpu, "model", "GPU"));
  if (models.empty()) return "GPU";
  if (std::all_of(models.begin(), models.end(), [&](const std::string& m) { return m == models.front(); })) {
    return std::to_string(models.size()) + " \xC3\x97 " + models.front();
  }
  return joinWithCommas(models);
}

// The number of cards is taken from the outcome box, so a box without cards also takes the
// single-card path and is titled from first_gpu.
void headSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  PdfDocument& doc = context.doc;
  const bool one_card = context.box.cards.size() <= 1;
  const std::string title = one_card ? jsonStringOr(context.first_gpu, "model", "GPU") : fleetTitle(context.run_document);
  doc.drawText(kContentLeft, layout.y, 17, title, true);
  layout.y -= 19;
  std::string subtitle = tr("pdf.subtitle");
  if (one_card) {
    const std::string die = jsonStringOr(context.first_gpu, "die", "");
    const std::string serial = jsonStringOr(context.first_gpu, "serial", "");
    if (!die.empty()) subtitle += "   |   " + die;
    if (!serial.empty()) subtitle += "   |   s/n " + serial;
  }
  std::string tool_line = "quenvale " + jsonStringOr(context.tool, "version", "?");
  const std::string profile = jsonStringOr(context.run, "profile", "");
  if (!profile.empty()) tool_line += "   " + trFormatText("pdf.head.profile", profile);
  doc.drawText(kContentLeft, layout.y, 9.5, subtitle, false);
  const double b = doc.textWidth(9, tool_line);
  const double a = doc.textWidth(9.5, subtitle);
  // Subtitle and tool line share a baseline, one from the left edge and one ending at the right.
  // If they would come closer than 12 points, the tool line drops to the next line. The widths
  // must be measured at the sizes used for drawing, 9.5 and 9.
  if (a + kContentLeft + 12 + b > kContentRight) layout.y -= 12;
  doc.drawText(kContentRight - b, layout.y, 9, tool_line, false);
  layout.y -= 8;
  doc.drawLine(kContentLeft, layout.y, kContentRight, layout.y, 0.6, 0.75);
  layout.y -= 14;
  drawOutcomeBox(layout, context.box, context.run);
}

}  // namespace xk
