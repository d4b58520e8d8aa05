// The report builder and its first sections, read back through pdftotext.
#include "report/pdf_report.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <vector>
#include <string>

#include "core/texts.h"
#include "judge/stored_assessment.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"
#include "tests/support/scratch_dir.h"

namespace xk::pdf_report_test {
namespace {

using nlohmann::json;

// The report's text with every run of blanks and line breaks made one blank, so sentences wrapped
// across lines read whole.
std::string reportText(const json& doc) {
  auto pdf = test::renderReport(doc, PdfOptions{});
  EXPECT_TRUE(pdf.ok());
  if (!pdf.ok()) return {};
  return std::regex_replace(test::pdfText(pdf.value()), std::regex("\\s+"), " ");
}

json twoCardReport() {
  return {{"schema_version", "1.66"},
          {"gpus",
           {{{"index", 0}, {"model", "Card A"}, {"pci_bus_id", "0000:01:00.0"}},
            {{"index", 1}, {"model", "Card B"}, {"pci_bus_id", "0000:02:00.0"}}}},
          {"assessment",
           {{"verdict", "repairable"},
            {"cards",
             {{{"gpu_index", 0}, {"outcome", "fault"}, {"kind", "measurement"}},
              {{"gpu_index", 1}, {"outcome", "no_fault"}, {"kind", "measurement"}}}}}}};
}

TEST(PdfReport, TwoCardsDrawTheOutcomeTable) {
  const std::string text = reportText(twoCardReport());
  for (const char* expected : {"Card A, Card B", "Health report - Quenvale", "Model", "Bus", "Outcome",
                               "0000:01:00.0", "0000:02:00.0", "quenvale ?"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST(PdfReport, DocumentWithoutCardsDrawsTheOlderRulesConclusion) {
  json doc = {{"gpus", {{{"model", "Card A"}, {"die", "AD102"}, {"serial", "S1"}}}},
              {"assessment", {{"verdict", "repairable"}}},
              {"tool", {{"version", "1.2.3"}}},
              {"run", {{"profile", "stress"}, {"partial", {{"incomplete", true}}}}}};
  std::string text = reportText(doc);
  for (const char* expected : {"Card A", "Health report - Quenvale | AD102 | s/n S1", "quenvale 1.2.3 profile stress",
                               "Conclusion by the rules in use before 2026-10: repairable", "THIS RUN DID NOT FINISH."}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  doc["run"]["partial"]["incomplete"] = 1;
  EXPECT_EQ(reportText(doc).find("THIS RUN DID NOT FINISH."), std::string::npos);
  EXPECT_NE(reportText(json::object()).find("No conclusion recorded."), std::string::npos);
}

// A sheet in another language names the run's profile and shows a check's evidence in its own words,
// while the record keeps the English its check wrote; the profile's name stays as it is typed.
TEST(PdfReport, ATranslatedSheetShowsTheProfileAndTheEvidenceInItsWords) {
  const json doc = {{"gpus", {{{"index", 0}, {"model", "Card A"}}}},
                    {"tool", {{"version", "1.2.3"}}},
                    {"run", {{"profile", "diagnostic"}}},
                    {"modules",
                     {{{"module", "gemm"},
                       {"per_gpu",
                        {{{"gpu_index", 0}, {"status", "Fail"}, {"evidence", "NOT bit-exact  (3 of 1048576 words differ)"}}}}}}}};
  const struct {
    const char* language;
    const char* profile;
    const char* evidence;
  } cases[] = {
      {"ru", "quenvale 1.2.3 профиль diagnostic", "gemm: НЕ побитово точно (различаются 3 из 1048576 слов)"},
      {"zh", "quenvale 1.2.3 配置 diagnostic", "gemm: 非逐位一致 （3 / 1048576 个字不同）"},
  };
  for (const auto& c : cases) {
    const std::string program = XK_TEST_BINARY;
    ::setenv("XK_RESOURCE_DIR", (program.substr(0, program.rfind('/')) + "/resources").c_str(), 1);
    loadLanguage(c.language);
    const std::string text = reportText(doc);
    loadLanguage("en");
    EXPECT_NE(text.find(c.profile), std::string::npos) << c.language << "\n" << text;
    EXPECT_NE(text.find(c.evidence), std::string::npos) << c.language << "\n" << text;
    EXPECT_EQ(text.find("words differ"), std::string::npos) << c.language << "\n" << text;
    EXPECT_EQ(text.find("profile diagnostic"), std::string::npos) << c.language << "\n" << text;
  }
}

TEST(PdfReport, EmptyCardListIsAnAssessmentWithNoConclusion) {
  const std::string text = reportText({{"gpus", json::array()}, {"assessment", {{"cards", json::array()}}}});
  EXPECT_NE(text.find("GPU Health report"), std::string::npos) << text;
  EXPECT_NE(text.find("No conclusion recorded."), std::string::npos);
}

TEST(PdfReport, LimitsSectionFollowsTheSchemaAndTheGaps) {
  struct Case {
    json doc;
    const char* present;
    const char* absent;
  } cases[] = {
      {{{"schema_version", "1.66"}, {"assessment", {{"not_evaluated", json::array()}}}}, nullptr,
       "What this run could NOT see"},
      {{{"schema_version", "1.100"}}, nullptr, "What this run could NOT see"},
      {{{"schema_version", "1.26"}}, "this run was written by an older build", nullptr},
      {{{"schema_version", "1.5"}}, "this run was written by an older build", nullptr},
      {{{"schema_version", 2}}, "this run was written by an older build", nullptr},
      {{{"assessment", {{"not_evaluated", {{{"code", "vram_partial"}, {"pct", 93.4}}, 7, {{"code", "odd_code"}}}}}}},
       "- only 93% of the card's memory was swept", "%%"},
  };
  for (const auto& c : cases) {
    const std::string text = reportText(c.doc);
    if (c.present) {
      EXPECT_NE(text.find(c.present), std::string::npos) << c.doc.dump() << "\n" << text;
    }
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.doc.dump() << "\n" << text;
    }
  }
  EXPECT_EQ(limitTextOf(readStoredGap({{"code", "power_cap_below_factory"}, {"cap_w", 300}, {"default_w", 450}})),
            "the card was tested under a 300 W limit against a factory 450 W, so it was never asked for its rated power");
  EXPECT_EQ(limitTextOf(readStoredGap({{"code", "odd_code"}})), "odd_code");
  EXPECT_EQ(limitTextOf(readStoredGap(json::object())), "");
}

// The pages of the rendered report as pdftotext reads them, blanks made one.
std::vector<std::string> reportPages(const json& doc) {
  auto pdf = test::renderReport(doc, PdfOptions{});
  EXPECT_TRUE(pdf.ok());
  if (!pdf.ok()) return {};
  std::vector<std::string> pages;
  std::stringstream all(test::pdfText(pdf.value()));
  for (std::string page; std::getline(all, page, '\f');) {
    page = std::regex_replace(page, std::regex("\\s+"), " ");
    if (page != " " && !page.empty()) pages.push_back(page);
  }
  return pages;
}

// A card's outcome and every page's footer say that the card was simulated, from the record's
// flags (on its "gpus" entry or its assessment card); a real card's sheet says nothing of it.
TEST(PdfReport, ASimulatedCardIsSaidInTheOutcomeAndOnEveryPage) {
  const char* outcome = "-- a simulated card: no evidence about any real card";
  const char* footer = "SIMULATED CARD: this sheet comes from a simulated card and is no evidence about any real card.";
  json gaps = json::array();
  for (int i = 0; i < 40; ++i) gaps.push_back({{"code", "no_soak"}});  // enough text for a second page
  const json clauses = {{{"line", 1}, {"key", "tldr.word.no_faults_found"}}};
  json doc = {{"schema_version", "1.66"},
              {"gpus", {{{"index", 0}, {"model", "GeForce RTX 4090"}, {"simulated", true}}}},
              {"assessment", {{"not_evaluated", gaps}, {"cards", {{{"gpu_index", 0}, {"tldr", clauses}}}}}}};
  struct Case {
    const char* what;
    json gpu_flag, card_flag;
    bool simulated;
  } cases[] = {{"the gpus entry", true, nullptr, true},
               {"the assessment card", nullptr, true, true},
               {"a real card", false, nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json d = doc;
    d["gpus"][0].erase("simulated");
    if (!c.gpu_flag.is_null()) d["gpus"][0]["simulated"] = c.gpu_flag;
    if (!c.card_flag.is_null()) d["assessment"]["cards"][0]["simulated"] = c.card_flag;
    const std::vector<std::string> pages = reportPages(d);
    ASSERT_GE(pages.size(), 2u);
    EXPECT_NE(pages[0].find("NO FAULTS FOUND"), std::string::npos) << pages[0];
    EXPECT_EQ(pages[0].find(outcome) != std::string::npos, c.simulated) << pages[0];
    for (const std::string& page : pages) EXPECT_EQ(page.find(footer) != std::string::npos, c.simulated) << page;
  }

  // Two cards: the table's row of the simulated one says it, the other's does not.
  json two = doc;
  two["gpus"] = {{{"index", 0}, {"model", "Card A"}, {"simulated", true}}, {{"index", 1}, {"model", "Card B"}}};
  two["assessment"]["cards"] = {{{"gpu_index", 0}, {"tldr", clauses}}, {{"gpu_index", 1}, {"tldr", clauses}}};
  const std::string first = reportPages(two).at(0);
  const size_t simulated = first.find("a simulated card: no evidence");
  ASSERT_NE(simulated, std::string::npos) << first;
  EXPECT_EQ(first.find("a simulated card: no evidence", simulated + 1), std::string::npos) << first;
  const size_t row_a = first.find("Card A", first.find("Outcome"));  // the table's rows, past the title
  const size_t row_b = first.find("Card B", row_a);
  EXPECT_LT(row_a, simulated) << first;
  EXPECT_GT(row_b, simulated) << first;
  EXPECT_NE(row_b, std::string::npos) << first;
}

// A simulated machine that scaled its repeated work says so beside the simulated-card footer, in
// the run's own scale; a run at full scale, or a real card's, says nothing of it.
TEST(PdfReport, AScaledSimulatedRunSaysItsWorkWasScaled) {
  const std::string scaled = "WORK SCALED: this simulated machine ran its repeated work at 1/10000 of a real run's, so";
  json doc = {{"schema_version", "1.66"},
              {"run", {{"work_scale", {{"scale", 0.0001}, {"knobs", json::object()}}}}},
              {"gpus", {{{"index", 0}, {"model", "GeForce RTX 4090"}, {"simulated", true}}}},
              {"modules", {{{"module", "burnin"}, {"status", "Pass"}, {"seconds", 8}}}}};
  struct Case {
    const char* what;
    json scale;
    bool simulated;
    bool said;
  } cases[] = {{"scaled", 0.0001, true, true},
               {"scale 1", 1, true, false},
               {"no scale", nullptr, true, false},
               {"not a number", "0.0001", true, false},
               {"a real card", 0.0001, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json d = doc;
    if (c.scale.is_null()) d["run"].erase("work_scale");
    else d["run"]["work_scale"]["scale"] = c.scale;
    d["gpus"][0]["simulated"] = c.simulated;
    const std::string text = reportText(d);
    EXPECT_EQ(text.find(scaled) != std::string::npos, c.said) << text;
  }
}

// Three cards of two models: each card's coverage, outcome per test, identity and resting reading
// are its own, and the card that passed says so beside the one that failed.
TEST(PdfReport, AThreeCardSheetGivesEveryCardItsOwnFacts) {
  const auto vramEntry = [](int gpu, const char* status, double tested_gib) {
    return json{{"gpu_index", gpu},
                {"status", status},
                {"metrics", {{"vram_tested_bytes_sum", tested_gib * 1073741824.0}, {"vram_size_bytes_total", 25769803776.0}}}};
  };
  const json doc = {
      {"schema_version", "1.66"},
      {"gpus",
       {{{"index", 0}, {"model", "NVIDIA GeForce RTX 4090"}, {"vbios_version", "95.02.18"}, {"idle", {{"temp_c", 45.0}, {"power_w", 60}}}},
        {{"index", 1}, {"model", "NVIDIA GeForce RTX 4090"}, {"vbios_version", "95.02.3C"}, {"idle", {{"temp_c", 38.5}, {"power_w", 21}}}},
        {{"index", 2}, {"model", "AMD Radeon RX 7900 XTX"}, {"vbios_version", "113-APM"}, {"idle", {{"temp_c", 41.0}}}}}},
      {"modules",
       {{{"module", "vram-cold"},
         {"status", "Fail"},
         {"seconds", 12},
         {"per_gpu", {vramEntry(0, "Fail", 23.2), vramEntry(1, "Pass", 24.0), vramEntry(2, "Pass", 22.8)}}},
        {{"module", "gfx-verify"}, {"status", "Pass"}, {"seconds", 2}, {"per_gpu", {{{"gpu_index", 0}, {"status", "Pass"}}}}}}}};
  const std::string text = reportText(doc);
  const std::string tests = test::sectionOf(text, "Tests run", {"Total time"});
  EXPECT_EQ(tests,
            "Tests run vram-cold [FAIL] 12 s "
            "GPU 0 [FAIL] 23.2 of 24.0 GiB tested (97%) GPU 1 [PASS] 24.0 of 24.0 GiB tested (100%) "
            "GPU 2 [PASS] 22.8 of 24.0 GiB tested (95%) "
            "gfx-verify [PASS] 2 s GPU 0 [PASS]");
  EXPECT_EQ(test::sectionOf(text, "System ", {"Chip ", "Integrity"}),
            "System GPU 0 NVIDIA GeForce RTX 4090 VBIOS 95.02.18 At rest, before the run 45.0 \xC2\xB0" "C (60 W) "
            "GPU 1 NVIDIA GeForce RTX 4090 VBIOS 95.02.3C At rest, before the run 38.5 \xC2\xB0" "C (21 W) "
            "GPU 2 AMD Radeon RX 7900 XTX VBIOS 113-APM At rest, before the run 41.0 \xC2\xB0" "C");
}

TEST(PdfReport, EveryPageCarriesItsNumberAndTheTotal) {
  json gaps = json::array();
  for (int i = 0; i < 90; ++i) gaps.push_back({{"code", "no_soak"}});
  const std::vector<std::string> pages =
      reportPages({{"schema_version", "1.66"}, {"assessment", {{"not_evaluated", gaps}, {"cards", json::array()}}}});
  ASSERT_GE(pages.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string label = "page " + std::to_string(i + 1) + " of " + std::to_string(pages.size());
    EXPECT_NE(pages[i].find(label), std::string::npos) << label << "\n" << pages[i];
  }
}

// On an Arabic sheet the verify command reads as typed in every page's footer and in the Integrity
// section, as a reader copies it from the page.
TEST(PdfReport, AnArabicSheetKeepsTheVerifyCommandWholeOnEveryPage) {
  json gaps = json::array();
  for (int i = 0; i < 40; ++i) gaps.push_back({{"code", "no_soak"}});
  const json doc = {{"schema_version", "1.66"},
                    {"assessment", {{"not_evaluated", gaps}, {"cards", json::array()}}},
                    {"integrity", {{"hash", std::string(64, 'a')}, {"canonical_algo", "xk-canon-3"}}}};
  const std::string program = XK_TEST_BINARY;
  ::setenv("XK_RESOURCE_DIR", (program.substr(0, program.rfind('/')) + "/resources").c_str(), 1);
  loadLanguage("ar");
  const std::vector<std::string> pages = reportPages(doc);
  loadLanguage("en");
  ASSERT_GE(pages.size(), 2u);
  const std::string command = "quenvale verify <run.cbor>";
  size_t commands = 0;
  for (const std::string& page : pages) {
    size_t on_page = 0;
    for (size_t at = page.find(command); at != std::string::npos; at = page.find(command, at + 1)) ++on_page;
    EXPECT_GE(on_page, 1u) << page;
    EXPECT_EQ(page.find("<quenvale"), std::string::npos) << page;
    commands += on_page;
  }
  EXPECT_EQ(commands, pages.size() + 1);  // every footer and the Integrity section's note
}

// The integrity section is never split by a page break, wherever the sections before it end.
TEST(PdfReport, TheIntegritySectionStaysOnOnePage) {
  for (int fill = 0; fill < 10; ++fill) {
    json gaps = json::array();
    for (int i = 0; i < 3 * fill; ++i) gaps.push_back({{"code", "no_soak"}});  // six lines, 72 points a step
    const json doc = {{"schema_version", "1.66"},
                      {"assessment", {{"not_evaluated", gaps}, {"cards", json::array()}}},
                      {"integrity", {{"hash", std::string(64, 'a')}, {"canonical_algo", "xk-canon-3"}}}};
    int pages_with_heading = 0;
    for (const std::string& page : reportPages(doc)) {
      const bool heading = page.find("Integrity ") != std::string::npos;
      pages_with_heading += heading;
      if (heading) {
        EXPECT_NE(page.find("Report hash aaaaaaaaaaaaaaaa..."), std::string::npos) << fill << "\n" << page;
      }
    }
    EXPECT_EQ(pages_with_heading, 1) << fill;
  }
}

// A stopped run names its stop and the steps it did not reach on its first page and first among
// its gaps; a finished run's sheet says neither.
TEST(PdfReport, AStoppedRunNamesTheStopAndTheStepsNotRun) {
  const json clauses = {{{"line", 1}, {"key", "tldr.word.incomplete"}}};
  const json stopped = {
      {"schema_version", "1.66"},
      {"gpus", {{{"index", 0}, {"model", "Card A"}}}},
      {"run",
       {{"partial",
         {{"incomplete", true},
          {"workers",
           {{{"gpu_index", 0}, {"disposition", "operator_stop"}, {"steps_left", {"gemm", "burnin", "odd-step"}}}}}}}}},
      {"assessment",
       {{"verdict", "inconclusive"}, {"stopped_by", "operator_stop"}, {"cards", {{{"gpu_index", 0}, {"tldr", clauses}}}}}}};
  const std::string steps = "gemm (matrix maths), burnin (running under load), odd-step";
  const std::string first = reportPages(stopped).at(0);
  for (const std::string& expected : {std::string("THIS RUN DID NOT FINISH."), std::string("You stopped this run"),
                                      "Steps this run did not reach: " + steps + "."}) {
    EXPECT_NE(first.find(expected), std::string::npos) << expected << "\n" << first;
  }
  const std::string text = reportText(stopped);
  EXPECT_NE(text.find("What this run could NOT see The conclusion above rests only on what was examined. These are "
                      "the gaps in THIS run: - the run was stopped before these steps ran, so nothing here speaks "
                      "for what they check: " + steps),
            std::string::npos)
      << text;

  // Stopped before any step had a name left to list: the stop is still the first gap.
  json early = stopped;
  early["run"]["partial"]["workers"][0].erase("steps_left");
  early["assessment"]["not_evaluated"] = {{{"code", "no_soak"}}};
  const std::string early_text = reportText(early);
  EXPECT_EQ(early_text.find("Steps this run did not reach"), std::string::npos);
  EXPECT_NE(early_text.find("These are the gaps in THIS run: - the run was stopped before it finished"),
            std::string::npos)
      << early_text;

  json finished = stopped;
  finished["run"].erase("partial");
  const std::string finished_text = reportText(finished);
  for (const char* absent : {"THIS RUN DID NOT FINISH", "did not reach", "the run was stopped", "You stopped"}) {
    EXPECT_EQ(finished_text.find(absent), std::string::npos) << absent;
  }
}

// The cards of another vendor that the run left out are named on the first page in the console's
// words, whatever the outcome block above them; a run that left none out names none.
TEST(PdfReport, TheFirstPageNamesTheCardsTheRunLeftOut) {
  const std::string line =
      "Not tested by this run: 1 AMD card(s) (AMD Radeon RX 7900 XTX). Test them with `quenvale --amd collect`.";
  const json left_out = {{{"vendor", "AMD"}, {"count", 1}, {"models", {"AMD Radeon RX 7900 XTX"}}}};
  const json clauses = {{{"line", 1}, {"key", "tldr.word.no_faults_found"}}};
  json gaps = json::array();
  for (int i = 0; i < 40; ++i) gaps.push_back({{"code", "no_soak"}});  // a second page, which must not name them
  const json one = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"model", "GeForce RTX 4090"}}}},
                    {"host", {{"cards_not_tested", left_out}}},
                    {"assessment", {{"not_evaluated", gaps}, {"cards", {{{"gpu_index", 0}, {"tldr", clauses}}}}}}};
  json two = one;
  two["gpus"].push_back({{"index", 1}, {"model", "GeForce RTX 4080"}});
  two["assessment"]["cards"].push_back({{"gpu_index", 1}, {"tldr", clauses}});
  json legacy = one;
  legacy["assessment"] = {{"verdict", "pass"}};
  for (const json& doc : {one, two, legacy}) {
    const std::vector<std::string> pages = reportPages(doc);
    ASSERT_GE(pages.size(), 1u);
    const size_t at = pages[0].find(line);
    EXPECT_NE(at, std::string::npos) << pages[0];
    EXPECT_EQ(pages[0].find(line, at + 1), std::string::npos) << pages[0];
    for (size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(pages[i].find("Not tested by this run"), std::string::npos);
  }
  json none = one;
  none["host"].erase("cards_not_tested");
  EXPECT_EQ(reportText(none).find("Not tested by this run"), std::string::npos);
}

// Every row of "Tests run" says how its step came out and, when the record holds it, how long it
// ran, so a passed step and one that did not run never look alike; a stopped run's steps not
// reached close the table.
TEST(PdfReport, EveryTestsRowHasItsOutcomeAndTime) {
  const json doc = {{"gpus", {{{"index", 0}, {"model", "A"}}}},
                    {"run",
                     {{"partial",
                       {{"incomplete", true}, {"workers", {{{"gpu_index", 0}, {"steps_left", {"burnin", "pulse"}}}}}}}}},
                    {"modules",
                     {{{"module", "sm-check"}, {"status", "Pass"}, {"seconds", 12.2}},
                      {{"module", "sm-check-cold"}, {"status", "Pass"}},
                      {{"module", "vram"}, {"status", "Warning"}, {"seconds", 95}},
                      {{"module", "gemm"}, {"status", "Inconclusive"}, {"seconds", 0.4}}}}};
  const std::string tests = test::sectionOf(reportText(doc), "Tests run", {"Total time"});
  EXPECT_EQ(tests,
            "Tests run sm-check [PASS] 12 s sm-check-cold [PASS] vram [WARN] 1 min 35 s gemm [N/A ] < 1 s "
            "burnin [not run] pulse [not run]");
}

TEST(PdfReport, TestsSectionRowsNotesAndTotal) {
  const json doc = {
      {"gpus", {{{"index", 0}, {"model", "A"}, {"ecc", {{"mode", "on"}}}}, {{"index", 1}, {"model", "A"}}}},
      {"modules",
       {{{"module", "bandwidth"}, {"status", "Pass"}, {"seconds", 89.4}},
        {{"module", "vram"},
         {"status", "Fail"},
         {"seconds", 30},
         {"per_gpu",
          {{{"gpu_index", 0},
            {"status", "Fail"},
            {"failure", {{"kind", "cuda_error"}, {"context", "hidden by the coverage"}}},
            {"metrics", {{"vram_tested_bytes_sum", 12884901888.0}, {"vram_size_bytes_total", 17179869184.0}}}}}}},
        {{"module", "gemm"},
         {"status", "Fail"},
         {"per_gpu",
          {{{"gpu_index", 0}, {"status", "Pass"}},
           {{"gpu_index", 1}, {"status", "Fail"}, {"failure", {{"kind", "cuda_error"}, {"context", "launch failed"}}}}}}},
        "not a step"}}};
  const std::string text = reportText(doc);
  for (const char* expected :
       {"Tests run", "bandwidth [PASS] 89 s", "vram [FAIL] 30 s GPU 0 [FAIL] 12.0 of 16.0 GiB tested (75%) -- ECC was ON",
        "gemm [FAIL] GPU 0 [PASS] GPU 1 [FAIL] launch failed", "Total time on the bench 1 min 59 s"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("hidden by the coverage"), std::string::npos);
  EXPECT_EQ(reportText({{"modules", json::array()}}).find("Tests run"), std::string::npos);
}

// Every duration of the table is drawn in one form, the step's and the total's alike, and a step
// whose record holds no seconds shows none (read in drawing order, as a reader's copy gives it).
TEST(PdfReport, TestsDurationsAreDrawnInOneForm) {
  const json doc = {{"gpus", {{{"index", 0}, {"model", "A"}}}},
                    {"modules",
                     {{{"module", "burnin"}, {"status", "Pass"}, {"seconds", 12}},
                      {{"module", "bandwidth"}, {"status", "Pass"}, {"seconds", 2}},
                      {{"module", "sm-check"}, {"status", "Pass"}}}}};
  auto pdf = test::renderReport(doc);
  ASSERT_TRUE(pdf.ok());
  test::TempDir dir;
  const std::string raw = test::runCapture({"/usr/bin/pdftotext", "-raw", dir.write("r.pdf", pdf.value()), "-"}).out;
  for (const char* row : {"burnin [PASS] 12 s\n", "bandwidth [PASS] 2 s\n", "sm-check [PASS]\n", "Total time on the bench 14 s\n"})
    EXPECT_NE(raw.find(row), std::string::npos) << row << raw;
}

TEST(PdfReport, DurationsAndRanks) {
  const std::pair<double, const char*> durations[] = {{0.5, "< 1 s"},       {0, "0 s"},          {89.4, "89 s"},
                                                      {59.6, "60 s"},       {90, "1 min 30 s"}, {3725.9, "62 min 05 s"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(formatDuration(seconds), text) << seconds;
  const std::pair<json, int> ranks[] = {
      {{{"status", "Fail"}}, 4},
      {{{"status", "Inconclusive"}, {"failure", {{"kind", "timeout"}}}}, 3},
      {{{"failure", {{"kind", "crashed"}}}}, 3},
      {{{"status", "Warning"}}, 2},
      {{{"status", "Pass"}, {"failure", {{"kind", "crashed"}}}}, 1},
      {{{"status", "Inconclusive"}, {"failure", {{"kind", "unsupported"}}}}, 0},
      {{{"status", "Inconclusive"}, {"failure", "crashed"}}, 0},
  };
  for (const auto& [entry, rank] : ranks) EXPECT_EQ(entrySeverityRank(entry), rank) << entry.dump();
}

TEST(PdfReport, FleetTitles) {
  EXPECT_EQ(fleetTitle(json::object()), "GPU");
  EXPECT_EQ(fleetTitle({{"gpus", {{{"model", "X"}}, {{"model", "X"}}}}}), "2 \xC3\x97 X");
  EXPECT_EQ(fleetTitle({{"gpus", {{{"model", "A"}}, {{"model", "B"}}, {{"model", "A"}}}}}), "A, B, A");
}

TEST(PdfReport, WriteBesideTheRunFileNeverReplacesIt) {
  test::ScratchDir dir;
  const std::string cbor = jsonToCbor(json{{"gpus", json::array()}}.dump());
  dir.write("odd.pdf", cbor);
  writePdfReport(dir.file("odd.pdf"), "");
  EXPECT_EQ(loadRunJson(dir.file("odd.pdf")).empty(), false);  // still the run file
  dir.write("text.run.json", "{\"gpus\": []}");
  writePdfReport(dir.file("text.run.json"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("text.run.pdf")));
  dir.write("a.run.cbor", cbor);
  writePdfReport(dir.file("a.run.cbor"), "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("a.run.pdf")));
}

TEST(PdfReport, ReportPathDropsOnlyTheLastExtension) {
  EXPECT_EQ(pdfPathFor("abc.run.cbor"), "abc.run.pdf");
  EXPECT_EQ(pdfPathFor("C:\\data.d\\run"), "C:\\data.d\\run.pdf");
  EXPECT_EQ(pdfPathFor("dir/.cbor"), "dir/.pdf");
  EXPECT_EQ(pdfPathFor(""), ".pdf");
}

}  // namespace
}  // namespace xk::pdf_report_test
