// The judgement of one card: its void records, the run-level findings that concern it, its
// reliability counters, the route of every fault class that fired for it (in the order they
// fired), the burn-in and power rules, then its outcome and its entry of the "cards" array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/card_evidence.h"
#include "judge/card/finding.h"
#include "judge/card/route_actions.h"
#include "judge/run/run_breakdown.h"

namespace xk {

using RouteGate = bool (*)(const CardEvidence&, const RunFacts&);

// One row of the route table: a route is named after its fault class. When the gate holds the
// action runs, otherwise the fallback (when there is one).
struct RouteRule {
  const char* name;
  RouteGate gate;
  RouteFn action;    // null: the route adds nothing when its gate holds
  RouteFn fallback;  // null: nothing runs when the gate fails
};

// The 24 routes in table order, built once.
const std::vector<RouteRule>& routeTable();

// The card's burn-in entry held its hardware power brake at least half the time, or some entry of
// the card raised the idle power-brake flag.
bool vrmGate(const CardEvidence& evidence, const RunFacts& facts);
// Nothing ran; or a measuring command that left this card without entries and without worker
// trouble.
bool inventoryGate(const CardEvidence& evidence, const RunFacts& facts);

// Kinds rank "check" 0, "measurement" 1, "in_progress" 2, "inventory" 3 (any other word 0); the
// kind is replaced only by a word of strictly higher rank.
void raiseCardKind(CardFindings& card, const std::string& word);
// The reason classes of the card's incomplete and anomaly findings, in the order "conditions",
// "bench", "unconfirmed", "scope", "tool", "borderline"; any other class is never listed.
std::vector<std::string> reasonClassesOf(const CardFindings& card);
// The card's summary facts (no card reference yet): its view, burn-in and inventory entries, heat
// provocation, and the block step when its failed block-step entries name exactly one step.
CardTldrFacts fillCardTldrFacts(const nlohmann::json& view, const CardEvidence& evidence);

struct CardJudgement {
  JudgedCard judged;         // the card as judged
  nlohmann::json card;       // its element of "cards", written from it
  bool ras_flag = false;     // current replacement-grade reliability evidence
  bool interrupted = false;  // a worker of the card was interrupted
  CardTldrFacts tldr;
};

// The judgement of the card `gpu_index` from its view, the run facts, its void records (in order)
// and its evidence. Changes none of its inputs.
CardJudgement selectRoute(const RunView& view, int32_t gpu_index, const RunFacts& facts,
                          const std::vector<VoidRecord>& voids, const CardEvidence& evidence);

}  // namespace xk
