// The siblings, integrity, glossary and closing sections; the QR code read back by zbarimg.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/pdf/pdf_fonts.h"
#include "report/pdf_report.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::pdf_closing_sections_test {
namespace {

using nlohmann::json;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string flat(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

std::string closingText(const json& doc, const PdfOptions& options) {
  auto pdf = test::renderReport(doc, options);
  EXPECT_TRUE(pdf.ok());
  return pdf.ok() ? flat(test::pdfText(pdf.value())) : std::string();
}

TEST(PdfClosingSections, SiblingsRowsAndNote) {
  const json doc = {{"assessment",
                     {{"siblings",
                       {{{"gpu_index", 2}, {"metric", "power_w_mean"}, {"pct_from_median", -12.4}, {"peers", 4}},
                        {{"gpu_index", 1}, {"pct_from_median", 7.6}, {"peers", 4}}}}}}};
  const std::string text = closingText(doc, {});
  EXPECT_NE(text.find("How the cards compare GPU 2: power_w_mean is -12% from the median of the 4 cards in this run "
                      "GPU 1: ? is +8% from the median of the 4 cards in this run These cards were measured"),
            std::string::npos)
      << text;
  EXPECT_EQ(closingText({{"assessment", {{"siblings", json::array()}}}}, {}).find("How the cards compare"), std::string::npos);
}

TEST(PdfClosingSections, LinkAndQrCodeOnlyForARunHash) {
  PdfOptions online;
  online.server_url = "https://results.example/";
  const json doc = {{"integrity", {{"hash", kHash}}}};
  auto pdf = test::renderReport(doc, online);
  ASSERT_TRUE(pdf.ok());
  test::TempDir dir;
  const std::string path = dir.write("r.pdf", pdf.value());
  const std::string text = flat(test::runCapture({"/usr/bin/pdftotext", "-layout", path, "-"}).out);
  const std::string link = "https://results.example//run/" + kHash;
  EXPECT_NE(text.find("Report hash 0123456789abcdef..."), std::string::npos) << text;
  EXPECT_NE(text.find("Canonical form xk-canon-3"), std::string::npos) << text;
  EXPECT_NE(text.find(link), std::string::npos) << text;
  ASSERT_EQ(test::runCapture({"/usr/bin/pdftoppm", "-r", "150", "-png", path, dir.path() + "/page"}).exit_code, 0);
  const test::Captured read = test::runCapture({"/usr/bin/zbarimg", "--quiet", "--raw", dir.path() + "/page-1.png"});
  EXPECT_EQ(read.out, link + "\n");

  // An edited hash gets no link; a kept-local sheet says so after a rule.
  const std::string edited = closingText({{"integrity", {{"hash", "0123ABC"}}}}, online);
  EXPECT_NE(edited.find("Report hash 0123ABC..."), std::string::npos) << edited;
  EXPECT_EQ(edited.find("/run/"), std::string::npos);
  PdfOptions local;
  local.local_only = true;
  EXPECT_NE(closingText(doc, local).find("Kept on this computer: this sheet has no link to an online report."),
            std::string::npos);
  EXPECT_EQ(closingText(json::object(), online).find("See the full report"), std::string::npos);
}

TEST(PdfClosingSections, GlossaryExplainsEachShownPrecisionOnce) {
  auto doc = PdfDocument::create(findPdfFont(""));
  ASSERT_TRUE(doc.ok());
  PdfLayout layout(doc.value());
  doc->newPage(kPageWidth, kPageHeight);
  layout.page = 1;
  const json run = json::object();
  ReportContext context{run, PdfOptions{}, doc.value(), layout};
  context.shown_precisions = {"fp16", "no_such_precision", "int8"};
  glossarySection(context);
  layout.drawFooter();
  doc->finishPage();
  const std::string text = flat(test::pdfText(writePdfFile(doc.value())));
  EXPECT_NE(text.find("What the precisions mean FP16 - 16-bit floating point"), std::string::npos) << text;
  EXPECT_NE(text.find("INT8 - 8-bit integers"), std::string::npos);
  EXPECT_EQ(text.find("no_such_precision"), std::string::npos);
}

}  // namespace
}  // namespace xk::pdf_closing_sections_test
