// The sample document of the PDF writer checked by independent tools: qpdf, poppler's pdffonts,
// pdftotext and pdftoppm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "core/resource_files.h"
#include "tests/support/build_paths.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::pdf_sample_test {
namespace {

std::string builtResources() {
  const std::string program = XK_TEST_BINARY;
  return program.substr(0, program.rfind('/')) + "/resources";
}

struct PdfSample : ::testing::Test {
  test::TempDir dir;
  std::string pdf = dir.path() + "/sample.pdf";
  std::string printed;
  void SetUp() override {
    ::setenv("XK_RESOURCE_DIR", builtResources().c_str(), 1);
    const test::Captured run = test::runCapture({XK_PDF_SAMPLE, pdf});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    printed = run.out;
  }
};

TEST_F(PdfSample, PassesQpdfCheck) {
  const test::Captured check = test::runCapture({"/usr/bin/qpdf", "--check", pdf});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;
}

// Each font is a tagged subset ("ABCDEF+Name"), so pdffonts lists it as embedded, subset and with
// a Unicode map.
TEST_F(PdfSample, EmbedsBothFontsAsCidTrueTypeSubsetsWithToUnicode) {
  const test::Captured fonts = test::runCapture({"/usr/bin/pdffonts", pdf});
  ASSERT_EQ(fonts.exit_code, 0);
  for (const char* name : {"DejaVuSans", "DroidSansFallback"}) {
    const std::regex row(std::string("\\n[A-Z]{6}\\+") + name + " +CID TrueType +Identity-H +yes +yes +yes ");
    EXPECT_TRUE(std::regex_search(fonts.out, row)) << name << "\n" << fonts.out;
  }
}

TEST_F(PdfSample, TextComesBackAndEachPageHasOneFooter) {
  const test::Captured text = test::runCapture({"/usr/bin/pdftotext", "-layout", pdf, "-"});
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("Latin: Health report of the card in slot 3"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\xE6\x98\xBE\xE5\x8D\xA1\xE5\x81\xA5\xE5\xBA\xB7\xE6\x8A\xA5\xE5\x91\x8A"), std::string::npos);
  EXPECT_NE(text.out.find("24 GiB GDDR6X"), std::string::npos);
  std::istringstream pages(text.out);
  std::string page;
  int count = 0;
  while (std::getline(pages, page, '\f')) {
    if (page.find_first_not_of(" \n") == std::string::npos) continue;
    ++count;
    size_t footers = 0;
    for (size_t at = page.find("Generated offline by Quenvale"); at != std::string::npos;
         at = page.find("Generated offline by Quenvale", at + 1)) {
      ++footers;
    }
    EXPECT_EQ(footers, 1u) << "page " << count;
    EXPECT_NE(page.find("page " + std::to_string(count)), std::string::npos);
  }
  EXPECT_EQ(count, 2);
}

// Page 1 rendered at 100 dpi: every block the sample drew has ink inside its area.
TEST_F(PdfSample, EveryBlockOfTheRenderHasInk) {
  const std::string prefix = dir.path() + "/page";
  ASSERT_EQ(test::runCapture({"/usr/bin/pdftoppm", "-r", "100", "-gray", "-f", "1", "-l", "1", pdf, prefix}).exit_code, 0);
  const std::string pgm = readWholeFile(prefix + "-1.pgm");
  std::istringstream header(pgm);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  header >> magic >> width >> height >> maxval;
  ASSERT_EQ(magic, "P5");
  const size_t data = static_cast<size_t>(header.tellg()) + 1;
  ASSERT_EQ(pgm.size(), data + static_cast<size_t>(width) * height);
  const double scale = 100.0 / 72.0;
  std::istringstream areas(printed);
  std::string word, name;
  double top, bottom;
  int checked = 0;
  while (areas >> word >> name >> top >> bottom) {
    ASSERT_EQ(word, "area");
    int dark = 0;
    for (int row = static_cast<int>((842 - top) * scale); row < static_cast<int>((842 - bottom) * scale); ++row) {
      for (int col = static_cast<int>(48 * scale); col < static_cast<int>(547 * scale); ++col) {
        if (static_cast<unsigned char>(pgm[data + static_cast<size_t>(row) * width + col]) < 96) ++dark;
      }
    }
    EXPECT_GT(dark, 20) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 9);
}

}  // namespace
}  // namespace xk::pdf_sample_test
