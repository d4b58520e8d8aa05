// "For the technician", read back through pdftotext, and its line builders.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "core/texts.h"
#include "judge/stored_assessment.h"
#include "report/pdf_report.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_disposition_section_test {
namespace {

using nlohmann::json;

// The text of the section: from its heading to the next section's heading (or the footer).
std::string dispositionText(const json& doc) { return test::sectionOf(test::reportText(doc), "For the technician", {"SKU conformance", "Tests run", "What this run could NOT see", "System "}); }

const json kFinding = {{"code", "vram"},          {"effect", "fault"}, {"source", "rule:vram.sweep"},
                       {"module", "vram"},        {"stage", "stress"}, {"args", {{"errors", 12}, {"rate", 0.25}}}};

TEST(PdfDispositionSection, CardModeListsTheFindingsOfEachCard) {
  const json one = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"model", "A"}}}},
                    {"assessment", {{"cards", {{{"gpu_index", 0}, {"findings", {kFinding}}, {"components", {"vram", 5}}}}}}}};
  EXPECT_EQ(dispositionText(one),
            "For the technician Rules behind the findings: vram.sweep Findings: "
            "- vram: fault -- rule:vram.sweep; vram/stress; errors=12, rate=0.25 Parts: vram");
  const json two = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"model", "A"}}, {{"index", 1}, {"model", "B"}}}},
                    {"assessment",
                     {{"cards",
                       {{{"gpu_index", 0}},
                        {{"gpu_index", 1},
                         {"voids", {{{"code", "injected"}, {"scope", "row"}, {"module", "gemm"}}}},
                         {"candidates", {{{"subject", "cooling"}, {"source", "hot"}}}}}}}}}};
  EXPECT_EQ(dispositionText(two),
            "For the technician GPU 1 - B Where to look first (hypotheses, not findings): - cooling -- hot "
            "Set aside before any rule was applied: - injected (row) -- gemm");
  EXPECT_EQ(dispositionText({{"schema_version", "1.66"}, {"assessment", {{"cards", json::array()}}}}), "");
}

TEST(PdfDispositionSection, SummaryModeDrawsTheDispositionAndItsReasons) {
  const json doc = {{"schema_version", "1.66"},
                    {"assessment",
                     {{"verdict", "repairable"},
                      {"rationale", "r"},
                      {"rationale_key", "vram"},
                      {"confidence", "medium"},
                      {"components", {"vram", "gddr6x"}}}}};
  const std::string text = dispositionText(doc);
  EXPECT_EQ(text.rfind("For the technician Repair disposition: repairable vram gddr6x The memory miscompared", 0), 0u)
      << text;
  EXPECT_NE(text.find("How firm this conclusion is: medium -- the evidence fits, but other causes are not ruled out"),
            std::string::npos)
      << text;
  EXPECT_EQ(dispositionText({{"schema_version", "1.66"}}),
            "For the technician This run was recorded by an older version that did not write down its conclusion "
            "about the card, and this sheet does not reconstruct one after the fact. Re-run the card with the current "
            "version to get a conclusion.");
  json odd = doc;
  odd["assessment"]["rationale_key"] = "no_such_class";
  odd["assessment"]["confidence"] = "shaky";
  const std::string unknown = dispositionText(odd);
  EXPECT_NE(unknown.find("Not recognised by this version."), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("How firm this conclusion is: shaky"), std::string::npos) << unknown;
}

// The sources of findings and hypotheses read in words: a family's phrase around the step's plain
// name or how a test process ended; an unknown family, or a name without words, stays as it is.
TEST(PdfDispositionSection, SourcesReadThroughTheLanguageTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"route:vram", "judged from video memory"},
      {"route:crash", "judged from crash"},
      {"worker:operator_stop", "how the test process ended: stopped by the operator"},
      {"worker:timeout", "how the test process ended: the watchdog stopped it"},
      {"ras:ecc_disabled", "the card's own record: ecc_disabled"},
      {"rule:vram.sweep", "rule:vram.sweep"},
      {"odd:thing", "odd:thing"},
      {"hot", "hot"},
  };
  for (const auto& [source, text] : cases) EXPECT_EQ(techSourceText(source), text) << source;
  const json doc = {{"schema_version", "1.66"},
                    {"gpus", {{{"index", 0}, {"model", "A"}}}},
                    {"assessment",
                     {{"cards",
                       {{{"gpu_index", 0},
                         {"findings", {{{"code", "stopped"}, {"effect", "not_tested"}, {"source", "worker:operator_stop"}}}},
                         {"candidates", {{{"class", "vram_channel"}, {"source", "route:vram"}}}}}}}}}};
  EXPECT_EQ(dispositionText(doc),
            "For the technician Findings: - stopped: not_tested -- how the test process ended: stopped by the operator "
            "Where to look first (hypotheses, not findings): - vram_channel -- judged from video memory");
}

// On a sheet in another language every code the technician reads keeps its name, with its words in
// the sheet's language beside it: a finding's code, effect and reason class, a card's own record, a
// part. An English sheet shows the codes alone (above).
TEST(PdfDispositionSection, CodesHaveTheirWordsBesideThemOnATranslatedSheet) {
  const json doc = {
      {"schema_version", "1.66"},
      {"gpus", {{{"index", 0}, {"model", "A"}}}},
      {"assessment",
       {{"cards",
         {{{"gpu_index", 0},
           {"findings", {{{"code", "xid_79"}, {"effect", "anomaly"}, {"reason_class", "unconfirmed"}, {"source", "ras:xid_79"}}}},
           {"observations", {{{"code", "ecc_disabled"}, {"effect", "observation"}, {"source", "ras:ecc_disabled"}}}},
           {"candidates", {{{"class", "sku_misrepresented"}, {"source", "route:vram"}}}},
           {"components", {"vram_channel", "no_such_part"}}}}}}}};
  const std::string program = XK_TEST_BINARY;
  ::setenv("XK_RESOURCE_DIR", (program.substr(0, program.rfind('/')) + "/resources").c_str(), 1);
  loadLanguage("ru");
  const std::string text = test::reportText(doc);
  loadLanguage("en");
  for (const char* shown : {
           "- xid_79 (ошибка драйвера Xid 79): anomaly (аномалия), unconfirmed (не подтверждено) -- собственная "
           "запись карты: xid_79 (ошибка драйвера Xid 79)",
           "Узлы: vram_channel (канал памяти), no_such_part",
           "- sku_misrepresented (карта не та, за которую себя выдаёт) --",
           "- ecc_disabled (коррекция ошибок выключена): observation (наблюдение) -- собственная запись карты: "
           "ecc_disabled (коррекция ошибок выключена)",
       }) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
}

TEST(PdfDispositionSection, LineBuilders) {
  EXPECT_EQ(techFindingLineOf(readStoredFinding({{"code", "x"}, {"reason_class", "heat"}})), "x");
  EXPECT_EQ(techFindingLineOf(readStoredFinding({{"args", {{"a", 3}, {"b", 2.5e-07}, {"c", 1234567}, {"d", "x"}, {"e", true}}}})),
            "?; a=3, b=2.5e-07, c=1.23457e+06, d=x, e=true");
  EXPECT_EQ(gpuListPrefix(true, {1, 3, -1}, "text"), "GPU 1, GPU 3: text");
  EXPECT_EQ(gpuListPrefix(false, {1}, "text"), "text");
  EXPECT_EQ(gpuListPrefix(true, {-1}, "text"), "text");
}

}  // namespace
}  // namespace xk::pdf_disposition_section_test
