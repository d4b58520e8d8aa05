#include "report/rma_signs.h"

#include <gtest/gtest.h>

#include "judge/stored_assessment.h"

namespace xk::rma_signs_test {
namespace {

using nlohmann::json;
using SignLines = std::vector<std::string>;

json ras(const char* flags, json read = json::array(), json unread = json::array(), const char* log = "") {
  json r = {{"flags", flags}, {"read", std::move(read)}, {"unread", std::move(unread)}};
  if (*log) r["log"] = log;
  return {{"ras", r}};
}

TEST(RmaSigns, WhereTheToolLookedWhenItFoundNone) {
  const json nvidia = {{"vendor", "NVIDIA"}};
  struct Case {
    json card;
    json gpu;
    SignLines lines;
  } cases[] = {
      {ras("read", {"retired_pages", "row_remap"}, json::array(), "collected"), nvidia,
       {"  rma signs   none found (read: retired_pages, row_remap, driver log)"}},
      {ras("partly_unread", json::array(), {{{"cell", "ecc"}, {"status", "permission_denied"}}}), nvidia,
       {"  rma signs   could not be read: ecc (permission denied)"}},
      {ras("partly_unread", {"ecc"}, {{{"cell", "row_remap"}, {"status", "odd"}}}, "not_recorded"), nvidia,
       {"  rma signs   none found in: ecc; not readable: row_remap (odd), driver log (not recorded)"}},
      {ras("none_kept", json::array(), json::array(), "not_supported"), nvidia, {"  rma signs   not kept by this card"}},
      {ras("no_reader"), {{"vendor", "aMd"}},
       {"  rma signs   not read by this version on AMD cards: the card's retired/bad-page record"}},
      {ras("no_reader", {"ecc"}), {{"vendor", "acme"}},
       {"  rma signs   none found in: ecc; not read by this version for this card's vendor"}},
      {json(), json(), {"  rma signs   not read by this version for this card's vendor"}},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRmaSignsOf(readStoredCard(c.card), c.gpu), c.lines) << c.card.dump();
}

TEST(RmaSigns, SignsFoundTakeTheCardsOwnDetails) {
  json card = ras("read", {"row_remap"}, {{{"cell", "sram_ecc"}, {"status", "not_recorded"}}});
  card["findings"] = {{{"code", "row_remap_failure"}, {"source", "ras:row_remap_failure"}},
                      {{"code", "row_remap_failure"}, {"source", "ras:row_remap_failure"}},
                      {{"code", "row_remap_failure"}, {"source", "ras:row_remap_failure"}},
                      {{"code", "rma_status_unexplained"}, {"source", "ras:status"}},
                      {{"code", "ecc_disabled"}, {"source", "ras:ecc_disabled"}},
                      {{"code", "vram"}, {"source", "route:vram"}}};
  card["observations"] = {{{"code", "ecc_disabled"}, {"source", "ras:ecc_disabled"}}};
  const json gpu = {{"vendor", "NVIDIA"},
                    {"rma", {{"findings", {{{"code", "row_remap_failure"}, {"detail", "first"}},
                                           {{"code", "row_remap_failure"}, {"detail", "second"}}}}}},
                    {"ecc", {{"counters_scope", "aggregate"}, {"aggregate_corrected", 12}, {"volatile_corrected", 5}}},
                    {"remap", {{"corrected", 3}}}};
  EXPECT_EQ(formatRmaSignsOf(readStoredCard(card), gpu),
            (SignLines{"  rma signs   found:", "    - [vendor flag] first", "    - [vendor flag] second",
                   "    - [vendor flag] row_remap_failure",
                   "    - [vendor flag] the card's RMA status is set and no finding behind it was recorded",
                   "    - [note] ecc_disabled", "    - [not readable] sram_ecc (not recorded)", "    - [note] ecc_disabled",
                   "    - [corrected] 12 error(s) the card's ECC corrected over its life; 3 row(s) remapped for "
                   "correctable errors (not graded)"}));
}

TEST(RmaSigns, CorrectedCounters) {
  EXPECT_EQ(eccCountersLine({{"ecc", {{"counters_scope", "volatile"}, {"aggregate_corrected", 12}, {"volatile_corrected", 5}}}}),
            "    - [corrected] 5 error(s) the card's ECC corrected since the driver loaded (not graded)");
  EXPECT_FALSE(eccCountersLine({{"ecc", {{"volatile_corrected", 5.0}}}}));
  EXPECT_FALSE(eccCountersLine({{"ecc", {{"volatile_corrected", -5}}}}));
  EXPECT_EQ(rmaSignLabel("aer"), "link");
  EXPECT_EQ(rmaSignLabel("memory_pending"), "pending");
  EXPECT_EQ(rmaSignLabel("unknown"), "note");
}

}  // namespace
}  // namespace xk::rma_signs_test
