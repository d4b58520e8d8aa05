#include "report/repair_history.h"

#include <gtest/gtest.h>

#include "records/specimen_history.h"

namespace xk::repair_history_test {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

json cardsRow(const std::string& run, const std::string& profile, const json& cards,
              const json& findings = json::array()) {
  json row = {{"run_id", run}, {"verdict", "Pass"}, {"cards", cards.is_array() ? cards : json::array({cards})},
              {"exact_findings", findings.is_array() ? findings : json::array({findings})}};
  if (!profile.empty()) row["profile"] = profile;
  return row;
}

json card(int gpu, const std::string& outcome, const json& more = json::object()) {
  json c = {{"gpu_index", gpu}, {"outcome", outcome}};
  c.update(more);
  return c;
}

// Chained as the store chains its rows.
std::vector<json> chained(std::vector<json> rows) {
  std::string prev;
  for (json& row : rows) {
    row["prev_hash"] = prev.empty() ? json(nullptr) : json(prev);
    row["row_hash"] = rowHash(row);
    prev = row["row_hash"];
  }
  return rows;
}

TEST(RepairHistory, VisitsRepairsAndRepeatedSignatures) {
  const json fault = card(0, "fault",
                          {{"word", "tldr.word.fault"}, {"components", {"vram"}}, {"reason_class", {"conditions", 3}}});
  const json sig = {{"gpu_index", 0}, {"check", "soak"}, {"signature", 4660u}};
  const std::vector<json> rows = chained({
      cardsRow("run-a", "diagnostic", {fault}, {sig}),
      cardsRow("run-b", "", {card(0, "certified", {{"kind", "x"}}), card(-1, "", {{"kind", "odd"}})}, {sig}),
      cardsRow("run-c", "diagnostic", {card(0, "certified", {{"word", "tldr.word.certified"}})}),
      cardsRow("run-c", "endurance", {card(0, "certified")}, {sig, {{"gpu_index", 1}, {"signature", -3}}}),
      {{"run_id", "old-1"}, {"verdict", "Pass"}, {"disposition", {{"verdict", "no-fault"}}}},
  });
  const std::string run_b = "run-b" + std::string(35, ' ');
  EXPECT_EQ(repairHistoryLines("S1", rows),
            (Lines{"Repair history for S1 -- 5 visits:",
                   "  1. run run-a                                    profile diagnostic",
                   "       GPU 0: FAULTY -- vram, conditions",
                   "  2. run " + run_b + " ",
                   "       GPU 0: certified",
                   "       GPU ?: odd",
                   "       -> GPU 0: exact FP16 finding beside the heater, signature 0x0000000001234 -- the same "
                   "signature was seen in run run-a",
                   "  3. run run-c                                    profile diagnostic",
                   "       GPU 0: CHECK PASSED",
                   "  4. run run-c                                    profile endurance",
                   "       GPU 0: certified",
                   "       -> GPU 0: exact FP16 finding beside the heater, signature 0x0000000001234 -- the same "
                   "signature was seen in runs run-a, run-b",
                   "  5. run old-1                                    verdict Pass         disposition no-fault  "
                   "(rules before 2026-10)"}));
}

TEST(RepairHistory, RepairsConfirmedUnderTheLaterVisit) {
  const std::vector<json> by_cards = chained({cardsRow("r1", "diagnostic", {card(0, "fault")}),
                                              cardsRow("r2", "diagnostic", {card(0, "certified")})});
  const Lines lines = repairHistoryLines("S", by_cards);
  EXPECT_EQ(lines.back(), "       -> repair confirmed (rules 2026-10)");
  const std::vector<json> older = chained({{{"run_id", "r1"}, {"verdict", "Fail"}},
                                           cardsRow("r2", "diagnostic", {card(0, "certified")})});
  EXPECT_EQ(repairHistoryLines("S", older).back(),
            "       -> REPAIR VERIFIED (the prior fault now passes)  (rules before 2026-10)");
}

TEST(RepairHistory, HeaderForms) {
  EXPECT_EQ(repairHistoryLines("S9", {}), Lines{"No repair history for specimen S9."});
  std::vector<json> one = chained({cardsRow("r1", "stress", {card(0, "certified")})});
  EXPECT_EQ(repairHistoryLines("S", one).front(), "Repair history for S -- 1 visit:");
  std::vector<json> three = chained({cardsRow("r1", "stress", {card(0, "certified")}),
                                     cardsRow("r2", "stress", {card(0, "certified")}),
                                     cardsRow("r3", "stress", {card(0, "certified")})});
  three.erase(three.begin() + 1);
  EXPECT_EQ(repairHistoryLines("S", three).front(), "Repair history for S -- 2 visits  [CHAIN BROKEN]:");
}

}  // namespace
}  // namespace xk::repair_history_test
