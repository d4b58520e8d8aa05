#include "judge/catalogs/xid_catalog.h"

#include <gtest/gtest.h>

namespace xk::xid_catalog_test {
namespace {

TEST(XidCatalog, ListedUnlistedAndOutOfRangeNumbers) {
  struct Case {
    uint32_t xid;
    bool entry;
    const char* code;
    const char* text;
    RmaStatus level;
  };
  const Case cases[] = {
      {79, true, "xid_79", "the card fell off its link to the computer (slot, riser, power or card)", RmaStatus::monitor},
      {62, true, "xid_62", "PMU/GSP firmware fault (reset / power-cycle)", RmaStatus::monitor},
      {119, true, "xid_119", "PMU/GSP firmware fault (reset / power-cycle)", RmaStatus::monitor},
      {120, true, "xid_120", "PMU/GSP firmware fault (reset / power-cycle)", RmaStatus::monitor},
      {147, true, "xid_147", "NVLink error (reseat link; RMA if it persists)", RmaStatus::monitor},
      {48, true, "xid_48", "double-bit (uncorrectable) ECC error", RmaStatus::monitor},
      {182, true, "xid_182", "the card's PCIe reset failed (slot, riser, power or card)", RmaStatus::monitor},
      {1, false, "", "", RmaStatus::healthy},
      {13, false, "", "", RmaStatus::healthy},
      {31, false, "", "", RmaStatus::healthy},
      {43, false, "", "", RmaStatus::healthy},
      {184, false, "", "", RmaStatus::healthy},
      {185, true, "xid_185", "Xid 185, a code the NVIDIA catalog this version follows does not list", RmaStatus::healthy},
      {0, true, "xid_0", "Xid 0, a code the NVIDIA catalog this version follows does not list", RmaStatus::healthy},
      {4294967295u, true, "xid_4294967295",
       "Xid 4294967295, a code the NVIDIA catalog this version follows does not list", RmaStatus::healthy},
  };
  for (const Case& c : cases) {
    std::optional<XidEntry> e = xidDescription(c.xid);
    ASSERT_EQ(e.has_value(), c.entry) << c.xid;
    if (!e) continue;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->text, c.text) << c.xid;
    EXPECT_EQ(e->level, c.level) << c.xid;
  }
}

TEST(XidCatalog, ListsThirtySevenXids) {
  int listed = 0;
  for (uint32_t xid = 1; xid <= 184; ++xid) {
    std::optional<XidEntry> e = xidDescription(xid);
    if (!e) continue;
    ++listed;
    EXPECT_EQ(e->level, RmaStatus::monitor) << xid;
  }
  EXPECT_EQ(listed, 37);
}

}  // namespace
}  // namespace xk::xid_catalog_test
