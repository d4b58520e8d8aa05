#include "judge/catalogs/finding_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "judge/catalogs/xid_catalog.h"

namespace xk::finding_catalog_test {
namespace {

std::string rowText(const FindingCodeEntry* row) {
  if (row == nullptr) return "none";
  return std::string(row->effect) + "|" + row->reason_class + "|" + row->evidence + "|" +
         (row->current ? "current" : "-") + "|" + row->component + "|" + row->candidate;
}

TEST(FindingCatalog, LooksUpCodesExactly) {
  struct Case {
    const char* code;
    const char* row;
  };
  const Case cases[] = {
      {"ecc_uncorrected_during_run", "fault||run_count|current||vram_cell"},
      {"row_remap_failure", "fault||vendor_flag|current|vram_cell|"},
      {"retired_pages", "incomplete|tool|history|-||vram_cell"},
      {"retired_pages_over_limit", "fault||vendor_count|current|vram_cell|"},
      {"xid_79", "anomaly|unconfirmed|link|-||pcie_link"},
      {"xid_172", "incomplete|tool|history|-||gpu_core"},
      {"row_remap_pending", "not_tested||memory_pending|-||"},
      {"recovery_action", "observation||technician_note|-||"},
      {"pcie_link_errors", "observation||aer|-||"},
      {"xid_13", "none"},
      {"xid_200", "none"},
      {"ras_unknown", "none"},
      {"", "none"},
      {"xid_7", "none"},     // a prefix of "xid_74"
      {"XID_79", "none"},    // no case folding
      {"xid_79 ", "none"},   // no trimming
  };
  for (const Case& c : cases) EXPECT_EQ(rowText(lookupFindingCode(c.code)), c.row) << c.code;
}

TEST(FindingCatalog, HoldsEveryListedXidAndUniqueCodes) {
  EXPECT_EQ(findingCatalog().size(), 57u);
  std::set<std::string> codes;
  for (const FindingCodeEntry& row : findingCatalog()) EXPECT_TRUE(codes.insert(row.code).second) << row.code;
  for (uint32_t xid = 1; xid <= 184; ++xid) {
    std::optional<XidEntry> e = xidDescription(xid);
    if (e) {
      EXPECT_NE(lookupFindingCode(e->code), nullptr) << e->code;
    }
  }
  const FindingCodeEntry* first = lookupFindingCode("xid_74");
  EXPECT_EQ(first, lookupFindingCode("xid_74"));
}

}  // namespace
}  // namespace xk::finding_catalog_test
