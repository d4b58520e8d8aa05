// "SKU conformance", read back through pdftotext, and its value texts.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "report/pdf_report.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_authenticity_section_test {
namespace {

using nlohmann::json;

std::string authenticityText(const json& doc) { return test::sectionOf(test::reportText(doc), "SKU conformance ", {"Tests run", "System "}); }

json authRun(json authenticity, int cards = 1) {
  json gpus = json::array();
  for (int i = 0; i < cards; ++i) gpus.push_back({{"index", i}, {"model", "M"}});
  return {{"schema_version", "1.66"}, {"gpus", gpus}, {"assessment", {{"cards", json::array()}, {"authenticity", authenticity}}}};
}

TEST(PdfAuthenticitySection, OneCardWithItsChecks) {
  const json entry = {{"gpu_index", 0},
                      {"verified_against_reference", true},
                      {"conformance", "matches"},
                      {"checks",
                       {{{"feature", "memory_size"}, {"result", "agrees"}, {"source", "driver"}, {"reading", 23.99}, {"reference", 24}},
                        {{"feature", "sm_count"}, {"result", "new_word"}, {"source", "odd"}, {"reading", 84.5}, {"reference", 84}}}}};
  EXPECT_EQ(authenticityText(authRun({entry})),
            "SKU conformance SKU conformance: the readings checked match the reference spec for this model -- not a "
            "counterfeit test Memory size agrees this card: 23.99 GiB, reference: 24 GB (read from the driver) "
            "Streaming multiprocessors new_word this card: , reference: 84");
  EXPECT_EQ(authenticityText(authRun(json::array())), "");
}

// A row whose note is too long for the value's line keeps the note right of the value: the FP64
// rows read label, value and the note's start on one line, as pdftotext lays the page out.
TEST(PdfAuthenticitySection, ALongNoteStaysBesideItsValue) {
  const json entry = {{"gpu_index", 0},
                      {"verified_against_reference", true},
                      {"conformance", "matches"},
                      {"checks",
                       {{{"feature", "fp64_rate"}, {"result", "agrees"}, {"source", "measured"}, {"reading", 1.29}, {"reference", 1.29}},
                        {{"feature", "fp64_rate_per_clock"}, {"result", "agrees"}, {"source", "measured"}, {"reading", 4}, {"reference", 4}}}}};
  auto pdf = test::renderReport(authRun({entry}));
  ASSERT_TRUE(pdf.ok());
  std::stringstream text(test::pdfText(pdf.value()));
  int rows = 0;
  size_t value_column = std::string::npos;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("FP64 ", 0) != 0) continue;
    ++rows;
    EXPECT_NE(line.find("agrees"), std::string::npos) << line;
    EXPECT_NE(line.find("this card: "), std::string::npos) << line;
    value_column = line.find("agrees");
    std::string next;
    std::getline(text, next);
    // What follows on the next line (the label's or the note's rest) never starts under the value.
    const size_t start = next.find_first_not_of(' ');
    if (start != std::string::npos && start >= value_column) {
      EXPECT_GT(start, value_column + 6) << next;
    }
  }
  EXPECT_EQ(rows, 2);
}

TEST(PdfAuthenticitySection, VerdictsOfSeveralCards) {
  const json capped = {{"gpu_index", 0}, {"verified_against_reference", true}, {"verdict_capped", true}, {"conformance", "contradicts"}};
  const json older = {{"gpu_index", 1}, {"verified_against_reference", true}, {"status", "authentic"}};
  EXPECT_EQ(authenticityText(authRun({capped, older}, 2)),
            "SKU conformance GPU 0: SKU conformance: some readings differ from the reference spec for this model -- not "
            "a counterfeit test, and not yet validated on consumer cards GPU 1: not established");
  json same = capped;
  same["gpu_index"] = 1;
  same["checks"] = {{{"feature", "rt_block"}, {"result", "agrees"}, {"reading", 1}, {"reference", 128}}};
  EXPECT_EQ(authenticityText(authRun({capped, same}, 2)),
            "SKU conformance SKU conformance: some readings differ from the reference spec for this model -- not a "
            "counterfeit test, and not yet validated on consumer cards GPU 1 Ray-tracing block agrees this card: ray "
            "queries ran, reference: 128 RT cores");
}

// The memory class row sets a bus width against a memory type: each side shows the class it stands
// for, so the row compares like with like (a width with no class, or an unknown type, stays bare).
TEST(PdfAuthenticitySection, TheMemoryClassRowComparesClasses) {
  struct Case {
    json reading, reference;
    const char* result;
    const char* row;
  } cases[] = {
      {256, "GDDR6X", "agrees", "agrees this card: 256 bit (GDDR class), reference: GDDR6X (GDDR class)"},
      {5120, "GDDR6", "contradicts", "contradicts this card: 5120 bit (HBM class), reference: GDDR6 (GDDR class)"},
      {768, "HBM3", "not_judged", "this card: 768 bit, reference: HBM3 (HBM class)"},
      {384, "LPDDR5", "not_judged", "this card: 384 bit (GDDR class), reference: LPDDR5"},
  };
  for (const Case& c : cases) {
    const json entry = {{"gpu_index", 0},
                        {"verified_against_reference", true},
                        {"conformance", "matches"},
                        {"checks",
                         {{{"feature", "memory_class"}, {"result", c.result}, {"reading", c.reading},
                           {"reference", c.reference}}}}};
    const std::string text = authenticityText(authRun({entry}));
    EXPECT_NE(text.find(c.row), std::string::npos) << text;
  }
}

TEST(PdfAuthenticitySection, ValueTexts) {
  EXPECT_EQ(skuValueText("memory_class", {{"reading", 384}}, "reading"), "384 bit");
  EXPECT_EQ(skuValueText("fp64_rate", {{"reference", 1.29}}, "reference"), "1.3 TFLOP/s");
  EXPECT_EQ(skuValueText("sm_count", {{"reading", -3}}, "reading"), "-3");
  EXPECT_EQ(skuValueText("sm_count", {{"reading", "AD102"}}, "reading"), "AD102");
  EXPECT_EQ(skuValueText("sm_count", {{"reading", true}}, "reading"), "");
  EXPECT_EQ(skuValueText("sm_count", json::object(), "reading"), "");
}

}  // namespace
}  // namespace xk::pdf_authenticity_section_test
