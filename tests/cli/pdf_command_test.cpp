// A simulated run's report, made by the run itself and again by `pdf`, checked with qpdf,
// pdffonts and pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/resource_files.h"
#include "tests/support/build_paths.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/temp_dir.h"

namespace xk::pdf_command_test {
namespace {

std::string flattened(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

class PdfCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new test::ScratchDir;
    s_run = test::runProgram({"--no-upload", "--json", "r.cbor", "bandwidth"},
                             {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", s_dir->path()}}, s_dir->path());
  }
  static void TearDownTestSuite() { delete s_dir; }
  std::string file(const std::string& name) const { return s_dir->file(name); }

  static test::ScratchDir* s_dir;
  static test::ProgramRun s_run;
};
test::ScratchDir* PdfCommand::s_dir = nullptr;
test::ProgramRun PdfCommand::s_run;

TEST_F(PdfCommand, SingleCheckWritesItsReportBesideItsRunFile) {
  const size_t run_line = s_run.out.find("Wrote r.cbor\n");
  ASSERT_NE(run_line, std::string::npos) << s_run.out << s_run.err;
  EXPECT_NE(s_run.out.find("Wrote r.pdf\n", run_line), std::string::npos) << s_run.out << s_run.err;
  const test::Captured check = test::runCapture({"/usr/bin/qpdf", "--check", file("r.pdf")});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  const test::Captured fonts = test::runCapture({"/usr/bin/pdffonts", file("r.pdf")});
  // A tagged subset: embedded, subset, with its Unicode map.
  const std::regex subset("[A-Z]{6}\\+DejaVuSans +CID TrueType +Identity-H +yes +yes +yes");
  EXPECT_TRUE(std::regex_search(fonts.out, subset)) << fonts.out;
  const std::string text = flattened(test::runCapture({"/usr/bin/pdftotext", "-layout", file("r.pdf"), "-"}).out);
  for (const char* expected : {"NVIDIA GeForce RTX 4090", "Health report - Quenvale", "Tests run", "bandwidth",
                               "Total time on the bench"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST_F(PdfCommand, PdfWritesAgainWhereAskedAndNeverOverTheRunFile) {
  const test::ProgramRun again = test::runProgram({"pdf", "r.cbor", "-o", "x.pdf"}, {}, s_dir->path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Wrote x.pdf\n");
  EXPECT_TRUE(std::filesystem::exists(file("x.pdf")));

  const test::ProgramRun nodir = test::runProgram({"pdf", "r.cbor", "-o", "nodir/x.pdf"}, {}, s_dir->path());
  EXPECT_EQ(nodir.exit_code, 3);
  EXPECT_EQ(nodir.err.rfind("pdf: cannot write nodir/x.pdf (", 0), 0u) << nodir.err;

  const std::string before = readWholeFile(file("r.cbor"));
  const test::ProgramRun over = test::runProgram({"pdf", "r.cbor", "-o", "./r.cbor"}, {}, s_dir->path());
  EXPECT_EQ(over.exit_code, 3);
  EXPECT_EQ(over.err, "pdf: the report would replace its run file r.cbor -- nothing written\n");
  EXPECT_EQ(readWholeFile(file("r.cbor")), before);

  const test::ProgramRun missing = test::runProgram({"pdf", "none.cbor"}, {}, s_dir->path());
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err, "pdf: cannot open or decode none.cbor (expects a run record in CBOR, as quenvale writes it -- "
                         "docs/wire_format.md)\n");
  const test::ProgramRun usage = test::runProgram({"pdf"}, {}, s_dir->path());
  EXPECT_EQ(usage.exit_code, 3);
  EXPECT_EQ(usage.err, "pdf needs an artifact path: quenvale pdf <run.cbor> [-o report.pdf]\n");
}

// A planted fault in the bandwidth check: the report shows the row's evidence under "What the tests
// actually saw", marked as the self-test it is.
// A report in each script the language tables use: the section headings, the outcome word and the
// subtitle come out of pdftotext as written, in reading order (Arabic too, though it is drawn
// shaped and right to left), so every glyph came from an embedded subset and none was a "?".
TEST_F(PdfCommand, EveryScriptPrintsInReadingOrderFromEmbeddedSubsets) {
  struct Case {
    const char* code;
    const char* tests;      // report.h.tests
    const char* system;     // report.h.system
    const char* word;       // tldr.word.measurement
    const char* subtitle;   // pdf.subtitle
    const char* font;       // the subset that carries the script
  } cases[] = {
      {"ar", "الاختبارات التي جرت", "النظام", "قياس وليس فحصا للسلامة", "تقرير السلامة", "DejaVuSans"},
      {"zh", "已运行的测试", "系统", "测量，不是健康检查", "健康报告", "DroidSansFallback"},
      {"hy", "Կատարված թեստեր", "Համակարգ", "ՉԱՓՈՒՄ, ՈՉ ԱՌՈՂՋՈՒԹՅԱՆ ՍՏՈՒԳՈՒՄ", "Առողջության հաշվետվություն", "DejaVuSans"},
      {"vi", "Các bài kiểm tra đã chạy", "Hệ thống", "ĐO ĐẠC, KHÔNG PHẢI KIỂM TRA SỨC KHỎE", "Báo cáo sức khỏe", "DejaVuSans"},
  };
  test::TempDir resources;
  for (const Case& c : cases) {
    const nlohmann::json table = {{"report.h.tests", c.tests}, {"report.h.system", c.system},
                                  {"tldr.word.measurement", c.word}, {"pdf.subtitle", c.subtitle}};
    resources.write(std::string("i18n/") + c.code + ".json", table.dump());
    const std::string pdf = std::string(c.code) + ".pdf";
    const test::ProgramRun made = test::runProgram({"--lang", c.code, "pdf", "r.cbor", "-o", pdf},
                                                   {{"XK_RESOURCE_DIR", resources.path()}}, s_dir->path());
    ASSERT_EQ(made.exit_code, 0) << c.code << ": " << made.err;
    const std::string text = flattened(test::runCapture({"/usr/bin/pdftotext", file(pdf), "-"}).out);
    for (const char* expected : {c.tests, c.system, c.word, c.subtitle}) {
      EXPECT_NE(text.find(expected), std::string::npos) << c.code << ": " << expected << "\n" << text;
    }
    const test::Captured fonts = test::runCapture({"/usr/bin/pdffonts", file(pdf)});
    const std::regex subset("[A-Z]{6}\\+" + std::string(c.font) + " +CID TrueType +Identity-H +yes +yes +yes");
    EXPECT_TRUE(std::regex_search(fonts.out, subset))
        << c.code << "\n" << fonts.out;
  }
}

// Each glyph id a content stream draws in the font resource, as four hex digits: the strings of
// "<hex> Tj" that follow "/F<n> ... Tf" up to the next font change.
std::vector<std::string> drawnGlyphIds(const std::string& pdf, int font) {
  std::vector<std::string> ids;
  const std::regex run("/F(\\d+) [0-9.]+ Tf [^<]*<([0-9A-F]*)> Tj");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), run); it != std::sregex_iterator(); ++it) {
    if (std::stoi((*it)[1].str()) != font) continue;
    const std::string hex = (*it)[2].str();
    for (size_t at = 0; at + 4 <= hex.size(); at += 4) ids.push_back(hex.substr(at, 4));
  }
  return ids;
}

// The reports in Chinese and Arabic as shipped: the outcome word and the section headings read
// back in reading order, the script comes from its own tagged subset (the CJK
// fallback for Chinese), and no glyph drawn is the missing-glyph box (glyph id 0) or the question
// mark a character without a glyph would become.
TEST_F(PdfCommand, TheShippedChineseAndArabicTablesPrintEveryGlyph) {
  const std::string program = XK_TEST_BINARY;
  const std::string resources = program.substr(0, program.rfind('/')) + "/resources";
  struct Case {
    const char* code;
    const char* font;  // the subset that carries the script
    int resource;      // its /F number on the pages
  } cases[] = {{"zh", "DroidSansFallback", 2}, {"ar", "DejaVuSans", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const nlohmann::json table =
        nlohmann::json::parse(readWholeFile(resources + "/i18n/" + c.code + ".json"), nullptr, false);
    ASSERT_TRUE(table.is_object());
    const std::string pdf = std::string("shipped-") + c.code + ".pdf";
    const test::ProgramRun made = test::runProgram({"--lang", c.code, "pdf", "r.cbor", "-o", pdf}, {}, s_dir->path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // pdftotext marks the direction of each run it read back (U+202A..U+202C); the text is what is read.
    const std::string text = std::regex_replace(
        flattened(test::runCapture({"/usr/bin/pdftotext", file(pdf), "-"}).out), std::regex("\xE2\x80[\xAA-\xAC]"), "");
    for (const char* key : {"tldr.word.measurement", "report.h.head", "report.h.tests", "report.h.system",
                            "report.h.evidence", "report.h.throughput", "report.h.limits", "report.h.integrity"}) {
      const std::string expected = flattened(table.value(key, std::string()));
      ASSERT_FALSE(expected.empty()) << key;
      EXPECT_NE(text.find(expected), std::string::npos) << key << ": " << expected << "\n" << text;
    }
    const test::Captured fonts = test::runCapture({"/usr/bin/pdffonts", file(pdf)});
    const std::regex subset("[A-Z]{6}\\+" + std::string(c.font) + " +CID TrueType +Identity-H +yes +yes +yes");
    EXPECT_TRUE(std::regex_search(fonts.out, subset)) << fonts.out;
    const std::string bytes = readWholeFile(file(pdf));
    const std::vector<std::string> ids = drawnGlyphIds(bytes, c.resource);
    EXPECT_GT(ids.size(), 20u) << "the script's subset draws the report's texts";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0000"), 0) << "a missing-glyph box";
    for (const std::string& id : drawnGlyphIds(bytes, 1)) EXPECT_NE(id, "0000") << "a missing-glyph box";
  }
}

TEST(PdfEvidenceProgram, AnInjectedBandwidthRowIsShownWithItsEvidence) {
  test::ScratchDir dir;
  const test::ProgramRun run = test::runProgram(
      {"--no-upload", "--json", "r.cbor", "bandwidth"},
      {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_BANDWIDTH_INJECT", "0"}, {"XK_DATA_DIR", dir.path()}}, dir.path());
  ASSERT_NE(run.out.find("Wrote r.pdf\n"), std::string::npos) << run.out << run.err;
  const std::string text = flattened(test::runCapture({"/usr/bin/pdftotext", "-layout", dir.file("r.pdf"), "-"}).out);
  const size_t saw = text.find("What the tests actually saw");
  ASSERT_NE(saw, std::string::npos) << text;
  EXPECT_NE(text.find("bandwidth: SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT", saw), std::string::npos)
      << text;
}

// The 8-SM card whose tensor unit miscomputes on SM 3: its report maps 8 units, one of them dark.
TEST(PdfFaultMapProgram, SmCheckOfAMiscomputingSmDrawsItsUnitDark) {
  test::ScratchDir dir;
  dir.write("machine.json", R"({"cards": [{"vendor": "nvidia", "sm_count": 8, "faults": )"
                            R"([{"kind": "sm_miscompute", "kernel": "smCheckKernel", "sm": 3}]}]})");
  const test::ProgramRun run = test::runProgram({"--no-upload", "--json", "s.cbor", "sm-check"},
                                                {{"XK_SIM_GPUS", dir.file("machine.json")}, {"XK_DATA_DIR", dir.path()}},
                                                dir.path());
  ASSERT_NE(run.out.find("Wrote s.pdf\n"), std::string::npos) << run.out << run.err;
  const std::string pdf = readWholeFile(dir.file("s.pdf"));
  size_t dark = 0, light = 0;
  for (size_t at = pdf.find("q 0.150 g "); at != std::string::npos; at = pdf.find("q 0.150 g ", at + 1)) ++dark;
  for (size_t at = pdf.find(" 11.00 11.00 re f Q"); at != std::string::npos; at = pdf.find(" 11.00 11.00 re f Q", at + 1)) ++light;
  EXPECT_EQ(dark, 2u);    // unit 3 and the legend's square
  EXPECT_EQ(light, 10u);  // the 8 units and the legend's two squares
  const std::string text = flattened(test::runCapture({"/usr/bin/pdftotext", "-layout", dir.file("s.pdf"), "-"}).out);
  EXPECT_NE(text.find("Where the fault is miscomputed no error recorded"), std::string::npos) << text;
}

// A two-card collect of the peer-copy and throughput steps alone: the report shows each card's rates
// from the perf step and the links' rates from the interconnect step, explains each precision it
// showed once, and draws no section it has no data for. About 25 s of wall time, 6 s of CPU.
TEST(PdfCollectProgram, ATwoCardCollectShowsItsThroughputAndFabricRows) {
  test::ScratchDir dir;
  dir.write("gui_custom_suite.json",
            R"({"inner_iters": 1, "samples": 1, "bandwidth": false, "silicon": false,
                "selftest": false, "compute": false, "vram": false, "nccl": false, "sparsity": false,
                "soak_s_sum": 0, "graphics_verify_frames_count": 2, "graphics_verify_dimension_count": 80})");
  const test::ProgramRun run =
      test::runProgram({"--yes", "--no-upload", "collect", "--profile", "custom", "--out-dir", dir.file("out")},
                       {{"XK_SIM_GPUS", "nvidia:2"}, {"XK_DATA_DIR", dir.path()}, {"XK_VENDOR", std::nullopt}},
                       dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string run_file = test::runFileIn(dir.file("out"));
  ASSERT_FALSE(run_file.empty()) << run.out;
  const std::string pdf = run_file.substr(0, run_file.size() - std::string(".cbor").size()) + ".pdf";
  const test::Captured check = test::runCapture({"/usr/bin/qpdf", "--check", pdf});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  const std::string text = flattened(test::runCapture({"/usr/bin/pdftotext", "-layout", pdf, "-"}).out);

  const size_t throughput = text.find("Measured throughput");
  ASSERT_NE(throughput, std::string::npos) << text;
  size_t at = throughput;
  for (const char* card : {"GPU 0 - NVIDIA GeForce RTX 4090", "GPU 1 - NVIDIA GeForce RTX 4090"}) {
    at = text.find(card, at);
    ASSERT_NE(at, std::string::npos) << card << "\n" << text;
    for (const char* row : {"FP64 matrix math", "FP32 matrix math", "TF32 matrix math", "BF16 matrix math",
                            "FP16 matrix math", "FP8 matrix math", "INT8 matrix math", "Memory read bandwidth",
                            "% of the datasheet peak"}) {
      at = text.find(row, at);
      EXPECT_NE(at, std::string::npos) << card << ": " << row << "\n" << text;
    }
  }
  const size_t fabric = text.find("Fabric - GPU-to-GPU bandwidth", throughput);
  ASSERT_NE(fabric, std::string::npos) << text;
  // The table may run onto the next page: its rows are read in order, not side by side.
  const size_t forward = text.find("GPU0 -> GPU1 25 GB/s", fabric);
  EXPECT_NE(forward, std::string::npos) << text;
  EXPECT_NE(text.find("GPU1 -> GPU0 25 GB/s", forward), std::string::npos) << text;
  // The graphics scan ran on the first card, so the sheet says what it covered.
  EXPECT_NE(text.find("What the artifact scan covered"), std::string::npos) << text;
  for (const char* absent : {"Where the fault is", "How the cards compare", "Thermal and power"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  const size_t glossary = text.find("What the precisions mean");
  ASSERT_NE(glossary, std::string::npos) << text;
  for (const char* term : {"FP64 - ", "FP32 - ", "TF32 - ", "BF16 - ", "FP16 - ", "FP8 - ", "INT8 - "}) {
    const size_t first = text.find(term, glossary);
    EXPECT_NE(first, std::string::npos) << term << "\n" << text;
    EXPECT_EQ(text.find(term, first + 1), std::string::npos) << term << "\n" << text;
  }
  EXPECT_NE(text.find("Kept on this computer: this sheet has no link to an online report."), std::string::npos);
}

}  // namespace
}  // namespace xk::pdf_command_test
