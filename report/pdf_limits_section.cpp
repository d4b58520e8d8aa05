// "What this run could NOT see": the gaps the assessment recorded, one line each; for run
// documents written before gaps were recorded, a line saying they cannot be listed.
#include <cstdio>

#include "core/texts.h"
#include "judge/run/not_evaluated.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;


// Prints the recorded gaps as dashed lines, with a stopped run's unreached steps ahead of them.
// limitTextOf looks each code up in the caveat catalogue and fills its text with up to two
// numbers; an unknown code is printed as it stands.
std::string limitTextOf(const StoredGap& gap) {
  const std::string& code = gap.code;
  const CaveatCatalogRow* row = lookupCaveat(code);
  if (row == nullptr) return code;
  const char* format = tr(row->text_key);
  if (row->arg_count == 0) return format;
  // Arguments the gap does not carry are filled in as 0, so the format always receives as many
  // values as arg_count calls for.
  const double a = gap.args.size() > 0 ? gap.args[0] : 0;
  const double b = gap.args.size() > 1 ? gap.args[1] : 0;
  // This first call only measures: it returns the length without the terminating null. The buffer
  // is therefore one longer, and the final resize cuts the null off again.
  const int n = row->arg_count == 1 ? std::snprintf(nullptr, 0, format, a) : std::snprintf(nullptr, 0, format, a, b);
  if (n < 0) return code;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  if (row->arg_count == 1) {
    std::snprintf(text.data(), text.size(), format, a);
  } else {
    std::snprintf(text.data(), text.size(), format, a, b);
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

// Without gaps there are three outcomes: the stop line alone, no section at all, or the line
// saying that gaps were not stated.
void limitsSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const std::vector<StoredGap> gaps = readStoredAssessment(context.run_document).not_evaluated;
  auto paragraph = [&](const std::string& text) { layout.paragraph(text, 9, kContentWidth, kContentLeft, false); };
  // A stopped run's first gap is what it did not reach.
  const std::vector<std::string>& not_run = context.box.steps_not_run;
  std::string stop_gap;
  if (context.box.stopped) {
    stop_gap = not_run.empty() ? std::string(tr("pdf.limits.stopped"))
                               : trFormatText("pdf.limits.stopped_before", joinedSteps(not_run));
  }
  if (gaps.empty()) {
    if (!stop_gap.empty()) {
      layout.setHeading(sectionTitle("limits"));
      paragraph(tr("pdf.limits.intro"));
      paragraph("- " + stop_gap);
      return;
    }
    int major = 0, minor = 0;
    const std::string version = jsonStringOr(context.run_document, "schema_version", "");
    // From schema 1.27 on, an empty list is taken at its word and the section is left out. The
    // parts are compared as numbers, so 1.9 counts as older than 1.27; a version that cannot be
    // parsed is treated as old too.
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 && (major > 1 || (major == 1 && minor >= 27))) return;
    layout.setHeading(sectionTitle("limits"));
    paragraph(tr("pdf.limits.not_stated"));
    return;
  }
  layout.setHeading(sectionTitle("limits"));
  paragraph(tr("pdf.limits.intro"));
  if (!stop_gap.empty()) paragraph("- " + stop_gap);
  for (const StoredGap& gap : gaps) {
    if (gap.object) paragraph("- " + limitTextOf(gap));
  }
}

}  // namespace xk
