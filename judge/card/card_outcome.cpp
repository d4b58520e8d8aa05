#include "judge/card/card_outcome.h"

#include "core/module_readers.h"
#include "judge/run/run_readers.h"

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
  if (hasEffect(card, "fault")) return "fault";
  if (card.kind != "check") return std::nullopt;
  if (!voids.empty()) return "not_tested";
  if (hasEffect(card, "not_tested")) return "not_tested";
  if (!card.no_fault_routed) return "incomplete";
  if (hasEffect(card, "incomplete") || hasEffect(card, "anomaly")) return "incomplete";
  return "certified";
}

json buildBox(const RunView& run, const json& cards, const RunFacts& facts, bool any_ras, bool any_interrupted) {
  std::string kind, worst;
  bool any_outcome = false;
  static const json kNoCards = json::array();
  const json& card_list = cards.is_array() ? cards : kNoCards;
  for (const json& card : card_list) {
    const std::string card_kind = stringMember(card, "kind");
    if (card_kind == "check") {
      kind = "check";
    } else if (kind.empty()) {
      kind = card_kind;
    }
    if (hasMember(card, "outcome")) {
      const std::string outcome = stringMember(card, "outcome");
      if (!any_outcome || outcomeRank(outcome) > outcomeRank(worst)) worst = outcome;
      any_outcome = true;
    }
  }
  if (kind.empty()) kind = facts.in_progress ? "in_progress" : facts.nothing_ran ? "inventory" : "check";

  json box = json::object();
  box["kind"] = kind;
  if (any_outcome) box["outcome"] = worst;
  const bool faulty = any_ras || (any_outcome && worst == "fault");
  const std::optional<Status> verdict = parseStatus(facts.verdict);
  int exit_class = 3;
  if (faulty) {
    exit_class = 2;
  } else if (verdict && *verdict != Status::Inconclusive) {
    exit_class = static_cast<int>(*verdict);
  }
  box["exit_class"] = exit_class;
  box["load_mode"] = loadModeName(facts.load_mode);

  json culprits = json::array();
  if (any_outcome && (worst == "fault" || worst == "not_tested" || worst == "incomplete")) {
    for (const json& card : card_list) {
      if (hasMember(card, "outcome") && stringMember(card, "outcome") == worst) {
        culprits.push_back({{"gpu_index", card.contains("gpu_index") ? card["gpu_index"] : json(-1)}, {"outcome", worst}});
      }
    }
  }
  box["culprits"] = std::move(culprits);

  json host = json::array();
  if (any_interrupted || facts.worker_interrupted) host.push_back({{"code", "host_interrupted"}, {"source", "worker:interrupted"}});
  if (const std::optional<double> n = run.host.dirty_reboots_during_run; n && *n > 0) {
    host.push_back({{"code", "host_dirty_reboot"}, {"source", "host:os_event_log"}, {"args", {{"n", *n}}}});
  }
  box["host_findings"] = std::move(host);
  return box;
}

}  // namespace xk
