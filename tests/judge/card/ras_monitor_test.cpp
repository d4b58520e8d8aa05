/*
 * Checks how the findings recorded for a card in a run's JSON become the judge's own findings,
 * observations and candidates, and how the read state of the card's error cells is summed up.
 * monitor() and readStatus() wrap an inventory entry in a small run view, gather the evidence for
 * GPU 0 and return the result as JSON, so that tables can state whole expected values. Other tests
 * call rasFindingArgs and anyCellUnread directly. The argument test also holds the words stored
 * beside the arguments to the same values.
 */
#include "judge/card/ras_monitor.h"

#include <gtest/gtest.h>

namespace xk::ras_monitor_test {
namespace {

using nlohmann::json;

struct Monitored {
  bool flag;
  json findings;  // findingToJson of each, with "components" when set
  json observations;
  json candidates;
};

Monitored monitor(const json& inventory) {
  const json view = {{"gpus", {inventory}}, {"modules", json::array()}};
  const CardEvidence ev = gatherCardEvidence(readRunView(view), 0, RunFacts{}, defaultProofTables(), {});
  CardFindings card;
  // Braced members are initialised from left to right, so rasMonitor has filled card before
  // candidatesToJson reads it. With the candidates first, the list would be converted while still
  // empty.
  Monitored out{rasMonitor(ev, card), json::array(), json::array(), candidatesToJson(card.candidates)};
  for (const Finding& f : card.findings) {
    json item = findingToJson(f);
    if (!f.components.empty()) item["components"] = f.components;
    out.findings.push_back(std::move(item));
  }
  for (const Finding& f : card.observations) out.observations.push_back(findingToJson(f));
  return out;
}

// Status and findings are passed separately so that a row can let them disagree, as with an
// rma_eligible status and an empty list.
json rma(const char* status, json findings) {
  return {{"vendor", "NVIDIA"}, {"rma", {{"status", status}, {"findings", std::move(findings)}}}};
}

TEST(RasMonitor, FindingsFromTheRmaBlock) {
  struct Case {
    const char* name;
    json inventory;
    bool flag;
    json findings, observations, candidates;
  };
  // An empty array and not a default json, since null does not compare equal to the empty arrays
  // that monitor() returns.
  const json none = json::array();
  // The returned flag is true in the rows with an rma_eligible status and false in the others. An
  // unknown code follows its level: healthy gives an observation, monitor an incomplete finding,
  // rma_eligible a fault coded rma_status_unexplained. The source tells two such faults apart:
  // ras:mystery names the finding that was not understood, while ras:status means that no listed
  // finding accounted for the status, as when the elements have no text code.
  const Case cases[] = {
      {"an unexplained rma_eligible status", rma("rma_eligible", none), true,
       {{{"code", "rma_status_unexplained"}, {"effect", "fault"}, {"source", "ras:status"}}}, none, none},
      {"a remap failure explains the status", rma("rma_eligible", {{{"code", "row_remap_failure"}, {"level", "rma_eligible"}}}),
       true,
       {{{"code", "row_remap_failure"},
         {"effect", "fault"},
         {"source", "ras:row_remap_failure"},
         {"args", {{"flag", "row_remap_failure"}}},
         {"components", {"vram_cell"}}}},
       none, none},
      {"a link Xid is an anomaly with a candidate", rma("monitor", {{{"code", "xid_79"}, {"level", "monitor"}}}), false,
       {{{"code", "xid_79"},
         {"effect", "anomaly"},
         {"reason_class", "unconfirmed"},
         {"capped", "f1"},
         {"source", "ras:xid_79"},
         {"args", {{"code", 79}}}}},
       none, {{{"rank", 1}, {"source", "ras:xid_79"}, {"class", "pcie_link"}}}},
      {"a note Xid is an observation", rma("healthy", {{{"code", "xid_74"}, {"level", "healthy"}}}), false, none,
       {{{"code", "xid_74"}, {"effect", "observation"}, {"source", "ras:xid_74"}, {"args", {{"code", 74}}}}}, none},
      {"an unknown code at monitor level", rma("monitor", {{{"code", "mystery"}, {"level", "monitor"}}}), false,
       {{{"code", "ras_unknown"},
         {"effect", "incomplete"},
         {"reason_class", "unconfirmed"},
         {"source", "ras:mystery"},
         {"args", {{"ras", "mystery"}}}}},
       none, none},
      {"an unknown code at healthy level", rma("healthy", {{{"code", "mystery"}, {"level", "healthy"}}}), false, none,
       {{{"code", "ras_unknown"}, {"effect", "observation"}, {"source", "ras:mystery"}, {"args", {{"ras", "mystery"}}}}}, none},
      {"an unknown code at rma_eligible level", rma("rma_eligible", {{{"code", "mystery"}, {"level", "rma_eligible"}}}), true,
       {{{"code", "rma_status_unexplained"}, {"effect", "fault"}, {"source", "ras:mystery"}, {"args", {{"ras", "mystery"}}}}},
       none, none},
      {"an element without a code is skipped and explains nothing",
       rma("rma_eligible", {{{"level", "rma_eligible"}}, 5, {{"code", 7}, {"level", "rma_eligible"}}}), true,
       {{{"code", "rma_status_unexplained"}, {"effect", "fault"}, {"source", "ras:status"}}}, none, none},
      {"a history finding is no current evidence", rma("monitor", {{{"code", "ecc_uncorrected_lifetime"}, {"level", "monitor"}}}),
       false,
       {{{"code", "ecc_uncorrected_lifetime"},
         {"effect", "incomplete"},
         {"reason_class", "tool"},
         {"source", "ras:ecc_uncorrected_lifetime"}}},
       none, {{{"rank", 1}, {"source", "ras:ecc_uncorrected_lifetime"}, {"class", "vram_cell"}}}},
      {"one finding per code", rma("monitor", {{{"code", "xid_79"}, {"level", "monitor"}}, {{"code", "xid_79"}, {"level", "monitor"}}}),
       false,
       {{{"code", "xid_79"},
         {"effect", "anomaly"},
         {"reason_class", "unconfirmed"},
         {"capped", "f1"},
         {"source", "ras:xid_79"},
         {"args", {{"code", 79}}}}},
       none, {{{"rank", 1}, {"source", "ras:xid_79"}, {"class", "pcie_link"}}}},
      {"no rma block", json{{"vendor", "NVIDIA"}}, false, none, none, none},
  };
  for (const Case& c : cases) {
    const Monitored m = monitor(c.inventory);
    EXPECT_EQ(m.flag, c.flag) << c.name;
    EXPECT_EQ(m.findings, c.findings) << c.name;
    EXPECT_EQ(m.observations, c.observations) << c.name;
    EXPECT_EQ(m.candidates, c.candidates) << c.name;
  }
  // Evidence with no inventory entry at all, unlike the last row, which has an entry but no rma
  // block.
  CardEvidence without_entry;
  CardFindings card;
  EXPECT_FALSE(rasMonitor(without_entry, card));
  EXPECT_TRUE(card.findings.empty());
}

TEST(RasMonitor, FindingArguments) {
  struct Case {
    const char* code;
    json entry;
    json args;
  };
  // Counts in parts are summed: 60 + 4 = 64 and 3 + 1 + 0 = 4. The table with a text count and no
  // unreservable count keeps its form but gets no n. During-run counts do not fall back to the
  // aggregate. An Xid number may have a space before it and letters after it, so "xid_ 12abc"
  // gives 12; without digits, or with 99999999999, which exceeds 32 bits, there is no code.
  const Case cases[] = {
      {"retired_pages_over_limit", {{"vendor", "NVIDIA"}, {"retired_pages", {{"single_bit", 60}, {"double_bit", 4}}}},
       {{"limit", 64.0}, {"n", 64.0}, {"vendor", "NVIDIA"}}},
      {"retired_pages", {{"retired_pages", {{"single_bit", 40}}}}, {{"n", 40.0}}},
      {"retired_pages", {{"retired_pages", {{"reserved", 3}, {"pending_pages", 1}, {"unreservable", 0}}}},
       {{"form", "table"}, {"n", 4.0}}},
      {"retired_pages", {{"retired_pages", {{"reserved", 3}, {"pending_pages", "1"}}}}, {{"form", "table"}}},
      {"ecc_uncorrected_during_run", {{"ecc", {{"aggregate_uncorrected", 2}}}}, json::object()},
      {"ecc_uncorrected_during_run", {{"ecc", {{"during_run", {{"uncorrected", 1}, {"corrected", 5}}}}}}, {{"n", 1.0}}},
      {"ecc_corrected_during_run", {{"ecc", {{"during_run", {{"uncorrected", 1}, {"corrected", 5}}}}}}, {{"n", 5.0}}},
      {"ecc_uncorrected_lifetime", {{"ecc", {{"aggregate_uncorrected", 2}}}}, {{"n", 2.0}}},
      {"ecc_uncorrected_volatile", {{"ecc", {{"volatile_uncorrected", 3}}}}, {{"n", 3.0}}},
      {"row_remap_uncorrected", {{"remap", {{"uncorrected", 6}}}}, {{"n", 6.0}}},
      {"row_remap_banks_exhausted", {{"remap", {{"banks", {{"none", 3}}}}}}, {{"n", 3.0}}},
      {"sram_uncorrected", {{"sram_ecc", {{"aggregate_uncorrected", 9}}}}, {{"n", 9.0}}},
      {"sram_threshold", json::object(), {{"flag", "sram_threshold"}}},
      {"recovery_action", {{"recovery_action", "node_reboot"}}, {{"action", "node_reboot"}}},
      {"recovery_action", {{"recovery_action", ""}}, json::object()},
      {"repair_pending", {{"repair_pending", {{"channel", true}, {"tpc", "yes"}}}}, {{"channel", true}}},
      {"xid_48", json::object(), {{"code", 48}}},
      {"xid_ 12abc", json::object(), {{"code", 12}}},
      {"xid_-7", json::object(), {{"code", -7}}},
      {"xid_x", json::object(), json::object()},
      {"xid_99999999999", json::object(), json::object()},
      {"pcie_link_errors", {{"pcie", {{"non_fatal", 2}}}}, json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rasFindingArgs(c.code, c.entry), c.args) << c.code << " " << c.entry.dump();
    // The words the summary lines phrase travel with the arguments they are written in.
    Finding f;
    putRasFindingArgs(f, c.code, readCardView(c.entry));
    EXPECT_EQ(f.args, c.args) << c.code << " " << c.entry.dump();
    // value() throws on json that is not an object, so rows without arguments state
    // json::object(). The fallback then makes them expect an empty flag and no table form.
    EXPECT_EQ(f.words.flag, c.args.value("flag", "")) << c.code;
    EXPECT_EQ(f.words.table_form, c.args.value("form", "") == "table") << c.code << " " << c.entry.dump();
  }
  // Json numbers compare equal across integer and float storage, so 48 would match 48.0 in the
  // table above. This line pins the stored type.
  EXPECT_TRUE(rasFindingArgs("xid_48", json::object())["code"].is_number_integer());
}

// Keys in more replace those in base and new keys are added. base is a copy, so the shared usual
// cells stay unchanged for the next row.
json with(json base, const json& more) {
  base.update(more);
  return base;
}

json readStatus(json inventory, const char* schema, bool loaded, json host = json::object()) {
  json view = {{"schema_version", schema}, {"host", std::move(host)}, {"modules", json::array()}};
  // A null inventory gives a view with no gpus list, which is how a card without an inventory
  // entry is produced.
  if (!inventory.is_null()) view["gpus"] = {std::move(inventory)};
  RunFacts facts;
  // Without this the live field is not_loaded; with it, live gives the state of the recent_xids
  // cell, or not_recorded when there is none.
  if (loaded) facts.loaded_gpus = {0};
  const CardEvidence ev = gatherCardEvidence(readRunView(view), 0, facts, defaultProofTables(), {});
  return cellReadStatus(ev);
}

TEST(RasMonitor, CellReadStatus) {
  const auto nvidia = [](json caps) { return json{{"vendor", "NVIDIA"}, {"capabilities", std::move(caps)}}; };
  const json usual = {{"ecc", "collected"}, {"row_remap", "collected"}, {"retired_pages", "collected"}, {"sram_ecc", "not_supported"}};
  EXPECT_EQ(readStatus(nvidia(usual), "1.66", false),
            json({{"read", {"ecc", "row_remap", "retired_pages"}},
                  {"unread", json::array()},
                  {"absent", {"sram_ecc"}},
                  {"flags", "read"},
                  {"log", "not_recorded"},
                  {"live", "not_loaded"}}));
  struct Case {
    const char* name;
    json inventory;
    const char* schema;
    const char* flags;
  };
  // For NVIDIA the flags field depends on row_remap and retired_pages, which is why a stale ecc
  // cell still gives read. For AMD the schema's minor number decides whether there was a reader:
  // 56 gives no_reader, while 57 already has one. Version 2.0 is taken as minor 0 and so falls
  // below 57. Apple gives no_reader even with collected cells.
  const Case cases[] = {
      {"a reader cell denied", nvidia(with(usual, {{"row_remap", "permission_denied"}})), "1.66", "partly_unread"},
      {"no reader cell kept", nvidia(with(usual, {{"row_remap", "not_supported"}, {"retired_pages", "not_supported"}})), "1.66",
       "none_kept"},
      {"an unread cell this version does not read", nvidia(with(usual, {{"ecc", "stale"}})), "1.66", "read"},
      {"AMD before its reader", json{{"vendor", "AMD"}, {"capabilities", {{"retired_pages", "collected"}}}}, "1.56", "no_reader"},
      {"AMD with its reader", json{{"vendor", "AMD"}, {"capabilities", {{"retired_pages", "collected"}}}}, "1.66", "read"},
      {"AMD unread", json{{"vendor", "AMD"}, {"capabilities", {{"retired_pages", "unavailable"}}}}, "1.57", "partly_unread"},
      {"a major version 2 reads as minor 0", json{{"vendor", "AMD"}, {"capabilities", {{"retired_pages", "collected"}}}}, "2.0",
       "no_reader"},
      {"Apple has no reader", json{{"vendor", "apple"}, {"capabilities", usual}}, "1.66", "no_reader"},
  };
  for (const Case& c : cases) EXPECT_EQ(readStatus(c.inventory, c.schema, false)["flags"], c.flags) << c.name;

  // With no inventory entry the four cells are still listed, as not_recorded and in a fixed order,
  // and the log status comes from the host's kernel_log.
  const json bare = readStatus(nullptr, "1.66", true, {{"kernel_log", {{"status", "permission_denied"}}}});
  EXPECT_EQ(bare["unread"], json({{{"cell", "ecc"}, {"status", "not_recorded"}},
                                  {{"cell", "row_remap"}, {"status", "not_recorded"}},
                                  {{"cell", "sram_ecc"}, {"status", "not_recorded"}},
                                  {{"cell", "retired_pages"}, {"status", "not_recorded"}}}));
  EXPECT_EQ(bare["flags"], "no_reader");
  EXPECT_EQ(bare["log"], "permission_denied");
  EXPECT_EQ(bare["live"], "not_recorded");

  // The host again reports permission_denied, but the card's own xid_log cell takes precedence
  // over it.
  const json logged = readStatus(nvidia(with(usual, {{"xid_log", "collected"}, {"recent_xids", "collected"}})), "1.66", true,
                                 {{"kernel_log", {{"status", "permission_denied"}}}});
  EXPECT_EQ(logged["log"], "collected");
  EXPECT_EQ(logged["live"], "collected");
}

TEST(RasMonitor, AnyCellUnread) {
  // not_supported does not count as unread, but a cell missing from the map does, and so does one
  // marked estimated. With no cells asked for, the answer is false.
  EXPECT_FALSE(anyCellUnread({"ecc", "sram_ecc"}, {{"ecc", "collected"}, {"sram_ecc", "not_supported"}}));
  EXPECT_TRUE(anyCellUnread({"ecc", "sram_ecc"}, {{"ecc", "collected"}}));
  EXPECT_TRUE(anyCellUnread({"ecc"}, {{"ecc", "estimated"}}));
  EXPECT_FALSE(anyCellUnread({}, {}));
}

}  // namespace
}  // namespace xk::ras_monitor_test
