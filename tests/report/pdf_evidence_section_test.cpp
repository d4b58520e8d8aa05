// "What the tests actually saw", read back through pdftotext, and the NVLink tally.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/pdf_report.h"
#include "report/pdf_sections.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_evidence_section_test {
namespace {

using nlohmann::json;

std::string evidenceText(const json& doc) { return test::sectionOf(test::reportText(doc), "What the tests actually saw", {"System "}); }

TEST(PdfEvidenceSection, CardRecordsBeforeModuleRows) {
  const json doc = {
      {"schema_version", "1.66"},
      {"modules",
       {{{"module", "gemm"},
         {"per_gpu",
          {{{"gpu_index", 0}, {"status", "Pass"}, {"evidence", "planted fault seen"}, {"metrics", {{"gemm_injected_flag", 1}}}},
           {{"gpu_index", 1}, {"status", "Fail"}, {"evidence", ""}},
           {{"status", "Warning"}, {"evidence", "slow"}}}}}}},
      {"gpus",
       {{{"index", 0},
         {"ecc", {{"mode", "off"}, {"counters_scope", "aggregate"}, {"aggregate_corrected", 5}, {"aggregate_uncorrected", 1}}}},
        {{"index", 1},
         {"ecc", {{"mode", "on"}, {"counters_scope", "volatile"}, {"volatile_corrected", 3}, {"volatile_uncorrected", 0}}},
         {"nvlink", {{"links_total", 12}, {"recovery_errors", 4}, {"counted_links", {{"recovery", 10}}}}},
         {"rma", {{"findings", {{{"detail", "row remap pending"}}, 3}}}}}}}};
  EXPECT_EQ(evidenceText(doc),
            "What the tests actually saw The card's own record: GPU 0: Error correction is switched OFF on this card, so "
            "uncorrectable memory errors would not be counted at all -- every memory result on this page is weaker "
            "evidence than it looks. The card's own record: GPU 1: Memory errors the card has recorded since the driver "
            "was loaded: 3 corrected, 0 uncorrectable. This pair is cleared by a driver reload, so it is not the card's "
            "lifetime history. The card's own record: GPU 1: NVLink links dropped and had to retrain at least 4 time(s) "
            "over this card's life, counted over the 10 of 12 links whose counter this run could read. The remaining "
            "links refused the read, so the real total can only be higher. That counter is not cleared by a reboot, and "
            "this run did not load the fabric, so it says what happened -- not whether it is still happening. The "
            "card's own record: GPU 1: row remap pending GPU 0: gemm: planted fault seen GPU ?: gemm: slow");
}

// Error correction switched off is said once, from the sheet's language table, whether the card's
// mode, its own "ecc_disabled" finding or both say it.
TEST(PdfEvidenceSection, ErrorCorrectionOffIsSaidOnce) {
  const char* off = "Error correction is switched OFF on this card";
  const json finding = {{"code", "ecc_disabled"}, {"detail", "error correction is not active on this card"}};
  const json cards[] = {{{"index", 0}, {"ecc", {{"mode", "off"}}}, {"rma", {{"findings", {finding}}}}},
                        {{"index", 0}, {"rma", {{"findings", {finding}}}}},
                        {{"index", 0}, {"ecc", {{"mode", "off"}}}}};
  for (const json& card : cards) {
    const std::string text = evidenceText({{"schema_version", "1.66"}, {"gpus", {card}}});
    const size_t first = text.find(off);
    ASSERT_NE(first, std::string::npos) << card.dump() << "\n" << text;
    EXPECT_EQ(text.find(off, first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("not active"), std::string::npos) << text;
  }
}

TEST(PdfEvidenceSection, CountersOfOneCard) {
  struct Case {
    json card;
    std::string text;
  } cases[] = {
      {{{"ecc", {{"mode", "on"}, {"counters_scope", "aggregate"}, {"aggregate_corrected", 0}, {"aggregate_uncorrected", 0}}}},
       "What the tests actually saw The card's own record: The card's own lifetime memory-error counters read zero."},
      {{{"ecc", {{"mode", "on"}, {"volatile_corrected", 0}, {"volatile_uncorrected", 0}}}}, ""},
      {{{"remap", {{"banks", {{"none", 2}}}, {"failure", true}}}},
       "What the tests actually saw The card's own record: Memory rows remapped over this card's life: 0 from "
       "uncorrectable errors, 0 from correctable. The card's own record: 2 memory bank(s) have no spare rows left to "
       "remap into. The card's own record: The card's OWN firmware has set its row-remap FAILURE flag -- the "
       "manufacturer's RMA trigger, not the program's judgement."},
      {{{"nvlink", {{"links", {{{"recovery_errors", 0}}, {{"recovery_errors", 0}}}}}}},
       "What the tests actually saw The card's own record: No NVLink link has ever dropped and retrained on this card "
       "-- a lifetime count of zero, read from the card's own counters."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evidenceText({{"schema_version", "1.66"}, {"gpus", {c.card}}}), c.text) << c.card.dump();
  }
  const NvLinkRecoveryTally none = tallyNvLinkRecovery({{"nvlink", {{"links", {{{"state", "up"}}}}}}});
  EXPECT_TRUE(none.known);
  EXPECT_EQ(none.counted_links, 0);
  EXPECT_EQ(none.links_total, 1);
  EXPECT_FALSE(tallyNvLinkRecovery({{"nvlink", {{"links_total", 4}}}}).known);
}

}  // namespace
}  // namespace xk::pdf_evidence_section_test
