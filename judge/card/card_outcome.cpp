/*
 * Reduces a card's findings to one outcome word, and the judged cards with the run facts to a
 * single box. Each card's outcome must be set before buildBox, which reads it to find the worst
 * one and then the cards that share it.
 */
#include "judge/card/card_outcome.h"

#include "core/module_readers.h"

namespace xk {

using nlohmann::json;

namespace {

bool hasEffect(const CardFindings& card, const char* effect) {
  for (const Finding& f : card.findings) {
    if (f.effect == effect) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> cardOutcome(const CardFindings& card, const std::vector<VoidRecord>& voids) {
  // Tested before the card's kind and the voids, so a fault is reported even on a card that is not
  // a check card or has void records.
  if (hasEffect(card, "fault")) return "fault";
  if (card.kind != "check") return std::nullopt;
  if (!voids.empty()) return "not_tested";
  if (hasEffect(card, "not_tested")) return "not_tested";
  if (!card.no_fault_routed) return "incomplete";
  if (hasEffect(card, "incomplete") || hasEffect(card, "anomaly")) return "incomplete";
  return "certified";
}

Box buildBox(const RunView& run, const std::vector<JudgedCard>& cards, const RunFacts& facts, bool any_ras,
             bool any_interrupted) {
  Box box;
  std::string kind;
  for (const JudgedCard& card : cards) {
    if (card.kind == "check") {
      kind = "check";
    } else if (kind.empty()) {
      kind = card.kind;
    }
    // The strict comparison keeps the first of equally ranked outcomes.
    if (card.outcome && (!box.outcome || outcomeRank(*card.outcome) > outcomeRank(*box.outcome)))
      box.outcome = card.outcome;
  }
  // Reached only when no card supplied a kind; a run in progress takes precedence over one where
  // nothing ran.
  if (kind.empty()) kind = facts.in_progress ? "in_progress" : facts.nothing_ran ? "inventory" : "check";
  box.kind = kind;

  const bool faulty = any_ras || box.outcome == "fault";
  const std::optional<Status> verdict = parseStatus(facts.verdict);
  // A fault or any_ras beats the run's verdict. With any_ras and only certified cards, the exit
  // class is 2 while the culprits stay empty.
  if (faulty) {
    box.exit_class = 2;
  } else if (verdict && *verdict != Status::Inconclusive) {
    // The enum value becomes the exit class, so the numbering of Status matters here. An
    // inconclusive or unreadable verdict leaves the default of 3.
    box.exit_class = static_cast<int>(*verdict);
  }
  box.load_mode = facts.load_mode;

  if (box.outcome == "fault" || box.outcome == "not_tested" || box.outcome == "incomplete") {
    for (const JudgedCard& card : cards)
      if (card.outcome == box.outcome) box.culprits.push_back({card.gpu_index, *box.outcome});
  }

  if (any_interrupted || facts.worker_interrupted)
    box.host_findings.push_back({{"code", "host_interrupted"}, {"source", "worker:interrupted"}});
  if (const std::optional<double> n = run.host.dirty_reboots_during_run; n && *n > 0) {
    box.host_findings.push_back(
        {{"code", "host_dirty_reboot"}, {"source", "host:os_event_log"}, {"args", {{"n", *n}}}});
  }
  return box;
}

json boxToJson(const Box& box) {
  json out = json::object();
  out["kind"] = box.kind;
  // The key is left out when no card has an outcome; it is not written as null.
  if (box.outcome) out["outcome"] = *box.outcome;
  out["exit_class"] = box.exit_class;
  out["load_mode"] = loadModeName(box.load_mode);
  json culprits = json::array();
  for (const BoxCulprit& c : box.culprits) culprits.push_back({{"gpu_index", c.gpu_index}, {"outcome", c.outcome}});
  out["culprits"] = std::move(culprits);
  out["host_findings"] = box.host_findings;
  return out;
}

}  // namespace xk
