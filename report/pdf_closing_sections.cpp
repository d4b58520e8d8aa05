// The sheet's last sections: the siblings' departures from their median, the report hash with how
// to check the run file offline, the glossary of the precisions the throughput section showed, and
// the closing block: the online report's link and its QR code, or the kept-local line.
#include <cctype>
#include <cstdio>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "net/qr_matrix.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

// The hash a run of this tool writes: 64 lower-case hexadecimal digits.
bool isRunHash(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

void siblingsSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const std::vector<StoredSibling> siblings = readStoredAssessment(context.run_document).siblings;
  if (siblings.empty()) return;
  layout.setHeading(sectionTitle("siblings"));
  for (const StoredSibling& row : siblings) {
    if (!row.object) continue;
    char text[320];
    std::snprintf(text, sizeof text, tr("pdf.siblings.row"), static_cast<double>(row.gpu_index.value_or(0)),
                  row.metric.empty() ? "?" : row.metric.c_str(), row.pct_from_median.value_or(0),
                  static_cast<double>(row.peers.value_or(0)));
    layout.paragraph(text, 9, kContentWidth, kContentLeft, false);
  }
  layout.paragraph(tr("pdf.siblings.note"), 8.5, kContentWidth, kContentLeft, false);
}

void integritySection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& integrity = objectMember(context.run_document, "integrity");
  const std::string hash = jsonStringOr(integrity, "hash", "");
  if (hash.empty()) return;
  // The section stays on one page: the heading, the note and the two rows (a heading takes 31
  // points, a note line 12, a row 13.5).
  const double note_lines = static_cast<double>(wrapText(layout, tr("pdf.integrity.note"), 9, kContentWidth).size());
  layout.reserve(31 + note_lines * 12 + 2 * 13.5);
  layout.setHeading(sectionTitle("integrity"));
  layout.paragraph(tr("pdf.integrity.note"), 9, kContentWidth, kContentLeft, false);
  layout.labelValue(tr("pdf.integrity.algo"), jsonStringOr(integrity, "canonical_algo", "xk-canon-3"), "");
  layout.labelValue(tr("pdf.integrity.hash"), hash.substr(0, 16) + "...", "");
}

void glossarySection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  if (context.shown_precisions.empty()) return;
  layout.setHeading(sectionTitle("glossary"));
  for (const std::string& name : context.shown_precisions) {
    const std::string key = "tip.prec." + name;
    const std::string text = tr(key.c_str());
    if (text.empty() || text == key) continue;
    layout.paragraph(text, 8.5, kContentWidth, kContentLeft, false);
    layout.y -= 2;
  }
}

void ctaSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  PdfDocument& doc = context.doc;
  if (context.options.local_only) {
    layout.setHeading("");
    layout.reserve(40);
    layout.y -= 10;
    doc.drawLine(kContentLeft, layout.y, kContentRight, layout.y, 0.4, 0.85);
    layout.y -= 14;
    layout.paragraph(tr("pdf.kept_local"), 9, kContentWidth, kContentLeft, false);
    return;
  }
  const std::string hash = jsonStringOr(objectMember(context.run_document, "integrity"), "hash", "");
  // Only a hash this tool could have written makes a link: an edited file gets none.
  if (context.options.server_url.empty() || !isRunHash(hash)) return;
  const std::string link = context.options.server_url + "/run/" + hash;
  layout.reserve(170);
  layout.setHeading(sectionTitle("cta"));
  const double top = layout.y;
  layout.paragraph(tr("pdf.upsell.p1"), 9, 389, kContentLeft, false);
  layout.y -= 4;
  layout.paragraph(tr("pdf.upsell.p2"), 9, 389, kContentLeft, false);
  layout.y -= 6;
  layout.paragraph(link, 8.5, kContentWidth, kContentLeft, false);
  const QrMatrix qr = encodeQr(link, 1);
  if (qr.size <= 0) return;
  doc.drawRect(455, top - 84, 92, 92, 1.0, true);
  const double a = 92.0 / qr.size;
  for (int32_t i = 0; i < qr.size; ++i) {
    for (int32_t j = 0; j < qr.size; ++j) {
      if (qr.dark(i, j)) doc.drawRect(455 + j * a, top + 8 - (i + 1) * a, a, a, 0, true);
    }
  }
}

}  // namespace xk
