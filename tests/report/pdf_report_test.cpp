// The report builder and its first sections, read back through pdftotext.
#include "report/pdf_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"
#include "tests/support/scratch_dir.h"

namespace xk {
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

json twoCards() {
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
  const std::string text = reportText(twoCards());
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
  EXPECT_EQ(limitText({{"code", "power_cap_below_factory"}, {"cap_w", 300}, {"default_w", 450}}),
            "the card was tested under a 300 W limit against a factory 450 W, so it was never asked for its rated power");
  EXPECT_EQ(limitText({{"code", "odd_code"}}), "odd_code");
  EXPECT_EQ(limitText(json::object()), "");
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
       {"Tests run", "bandwidth 89 s", "GPU 0: 12.0 of 16.0 GiB tested (75%) -- ECC was ON",
        "GPU 1: launch failed", "Total time on the bench 1 min 59 s"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("hidden by the coverage"), std::string::npos);
  EXPECT_EQ(reportText({{"modules", json::array()}}).find("Tests run"), std::string::npos);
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
  writePdfReport(dir.file("odd.pdf"), true);
  EXPECT_EQ(loadRunJson(dir.file("odd.pdf")).empty(), false);  // still the run file
  dir.write("text.run.json", "{\"gpus\": []}");
  writePdfReport(dir.file("text.run.json"), true);
  EXPECT_FALSE(std::filesystem::exists(dir.file("text.run.pdf")));
  dir.write("a.run.cbor", cbor);
  writePdfReport(dir.file("a.run.cbor"), true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("a.run.pdf")));
}

TEST(PdfReport, ReportPathDropsOnlyTheLastExtension) {
  EXPECT_EQ(pdfPathFor("abc.run.cbor"), "abc.run.pdf");
  EXPECT_EQ(pdfPathFor("C:\\data.d\\run"), "C:\\data.d\\run.pdf");
  EXPECT_EQ(pdfPathFor("dir/.cbor"), "dir/.pdf");
  EXPECT_EQ(pdfPathFor(""), ".pdf");
}

}  // namespace
}  // namespace xk
