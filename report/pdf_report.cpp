#include "report/pdf_report.h"

#include <cstdio>
#include <filesystem>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "core/texts.h"
#include "core/work_scale.h"
#include "judge/run/run_readers.h"
#include "net/http_post.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "report/pdf/pdf_fonts.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

// One drawing of the report; pages comes back as the number of pages it took. The footers say
// "page n of total" when total is known.
Result<std::string> drawReport(const json& doc, const PdfOptions& options, int32_t total, int32_t& pages) {
  std::string font = findPdfFont(options.font_path);
  if (font.empty()) {
    return makeError(FailureKind::unsupported,
                     "no usable font found for the PDF (looked for resources/fonts/DejaVuSans.ttf and the system "
                     "fonts) -- pass one explicitly");
  }
  auto created = PdfDocument::create(std::move(font));
  if (!created) return created.error();
  PdfDocument& pdf = created.value();
  pdf.addCjkFallbackFont();
  PdfLayout layout(pdf);
  layout.pageTotal = total;
  layout.rightToLeft = hasRtlText(tr("pdf.footer"));
  if (simulatedRun(doc)) {
    layout.footerNote = tr("pdf.footer.simulated");
    // A simulated machine's scaled work makes the sheet's durations and counts the scale's, not a
    // profile's: the footer says so beside the simulated-card sentence.
    const json* scale = nullptr;
    if (const json& block = objectMember(objectMember(doc, "run"), "work_scale"); block.contains("scale")) scale = &block["scale"];
    if (scale != nullptr && scale->is_number() && scale->get<double>() > 0 && scale->get<double>() < 1) {
      layout.footerNote += "\n" + trFormatText("pdf.footer.work_scale", workScaleText(scale->get<double>()));
    }
  }

  ReportContext context{doc, options, pdf, layout};
  const json& gpus = arrayMember(doc, "gpus");
  if (!gpus.empty()) context.first_gpu = gpus.front();
  context.run = objectMember(doc, "run");
  context.tool = objectMember(doc, "tool");
  pdf.newPage(kPageWidth, kPageHeight);
  layout.page = 1;
  context.corpus_pointer = tr(options.local_only ? "report.corpus_pointer.local" : "report.corpus_pointer");
  context.reference = loadReferenceData();
  context.reference_row = referenceRowFor(context.reference, context.first_gpu);
  context.box = pdfOutcomeBox(doc);

  // Sections plug in by name; the table of sections decides the order.
  const std::vector<std::pair<std::string, std::function<void()>>> sections = {
      {"head", [&] { headSection(context); }},
      {"disposition", [&] { dispositionSection(context); }},
      {"authenticity", [&] { authenticitySection(context); }},
      {"tests", [&] { testsSection(context); }},
      {"evidence", [&] { evidenceSection(context); }},
      {"fault_map", [&] { faultMapSection(context); }},
      {"siblings", [&] { siblingsSection(context); }},
      {"thermal", [&] { thermalSection(context); }},
      {"throughput", [&] { throughputSection(context); }},
      {"gfx_scan", [&] { gfxScanSection(context); }},
      {"fabric", [&] { fabricSection(context); }},
      {"limits", [&] { limitsSection(context); }},
      {"system", [&] { systemSection(context); }},
      {"chip", [&] { chipSection(context); }},
      {"integrity", [&] { integritySection(context); }},
      {"glossary", [&] { glossarySection(context); }},
      {"cta", [&] { ctaSection(context); }},
  };
  for (const ReportSection& row : kReportSections) {
    if (!row.drawn) continue;
    for (const auto& [name, draw] : sections) {
      if (name == row.name) {
        draw();
        break;
      }
    }
  }
  layout.drawFooter();
  pdf.finishPage();
  pages = layout.page;
  return writePdfFile(pdf);
}

}  // namespace

Result<std::string> renderPdfReport(const json& doc, const PdfOptions& options) {
  // Drawn twice: the first drawing counts the pages for the footers of the second. The footers sit
  // below every block, so the second drawing breaks its pages where the first did.
  int32_t pages = 0;
  Result<std::string> counted = drawReport(doc, options, 0, pages);
  if (!counted) return counted;
  int32_t drawn = 0;
  Result<std::string> report = drawReport(doc, options, pages, drawn);
  return drawn == pages ? report : counted;
}

void writePdfReport(const std::string& run_file, const std::string& server_url) {
  const std::string text = loadRunJson(run_file);
  if (text.empty()) return;
  const json doc = parseJsonBounded(text);
  if (doc.is_discarded()) return;
  const std::string report = pdfPathFor(run_file);
  if (report == run_file) return;  // a run file named *.pdf: its report would replace it
  PdfOptions options;
  options.local_only = server_url.empty();
  options.server_url = server_url;
  Result<std::string> rendered = makeError(FailureKind::driver_error, "");
  try {
    rendered = renderPdfReport(doc, options);
  } catch (const std::exception& e) {
    rendered = makeError(FailureKind::driver_error, e.what());
  }
  if (!rendered) {
    std::fprintf(stderr, "note: no PDF report this run (%s)\n", rendered.error().context.c_str());
    return;
  }
  auto written = atomicReplace(report, rendered.value());
  if (!written) {
    std::fprintf(stderr, "note: could not write the PDF report: %s; once there is room, `quenvale recover --dir %s` "
                 "writes it\n",
                 written.error().context.c_str(), std::filesystem::path(report).parent_path().string().c_str());
    return;
  }
  std::printf(tr("cli.wrote"), report.c_str());
  std::printf("\n");
}

}  // namespace xk
