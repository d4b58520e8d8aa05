// "Where the fault is": the grid's squares counted in the page content, its text read back.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/pdf_report.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_fault_map_section_test {
namespace {

using nlohmann::json;

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

json faultsRun(int sm_count, json units, json metrics = json::object(), json run = json::object()) {
  json faults = json::array();
  for (const json& unit : units) faults.push_back({{"unit", unit}});
  return {{"schema_version", "1.66"},
          {"run", run},
          {"gpus", {{{"index", 0}, {"sm_count", sm_count}}}},
          {"modules", {{{"module", "sm-check"}, {"per_gpu", {{{"gpu_index", 0}, {"fault_units", faults}, {"metrics", metrics}}}}}}}};
}

struct Drawn {
  size_t dark = 0, light = 0;  // filled squares of the two greys, the legend's included
  std::string text;
};

Drawn draw(const json& doc) {
  auto pdf = test::renderReport(doc, PdfOptions{});
  EXPECT_TRUE(pdf.ok());
  if (!pdf.ok()) return {};
  return {count(pdf.value(), "q 0.150 g "), count(pdf.value(), "q 0.800 g "),
          std::regex_replace(test::pdfText(pdf.value()), std::regex("\\s+"), " ")};
}

TEST(PdfFaultMapSection, GridsLegendAndTheUnitsOutsideThem) {
  const Drawn eighty_two = draw(faultsRun(82, {5, 40, 40}));
  EXPECT_EQ(eighty_two.dark, 3u);
  EXPECT_EQ(eighty_two.light, 81u);
  EXPECT_NE(eighty_two.text.find("Where the fault is miscomputed no error recorded"), std::string::npos) << eighty_two.text;
  EXPECT_EQ(eighty_two.text.find("Each square stands for"), std::string::npos);

  const Drawn eighty = draw(faultsRun(80, {3, 80, 95, -1}));
  EXPECT_EQ(eighty.dark, 2u);
  EXPECT_NE(eighty.text.find("miscomputed: -1, 80, 95"), std::string::npos) << eighty.text;

  const Drawn grouped = draw(faultsRun(132, {7}));
  EXPECT_EQ(grouped.dark, 2u);
  EXPECT_EQ(grouped.light, 66u);
  EXPECT_NE(grouped.text.find("Each square stands for 2 compute units"), std::string::npos) << grouped.text;
}

TEST(PdfFaultMapSection, NoMapForInjectedFaultsOrAfterADriverReset) {
  for (const json& doc : {faultsRun(82, {5}, {{"verify_injected_flag", 1}}),
                          faultsRun(82, {5}, json::object(), {{"driver_reset_detected", true}})}) {
    const Drawn drawn = draw(doc);
    EXPECT_EQ(drawn.dark, 0u);
    EXPECT_EQ(drawn.text.find("Where the fault is"), std::string::npos);
  }
}

}  // namespace
}  // namespace xk::pdf_fault_map_section_test
