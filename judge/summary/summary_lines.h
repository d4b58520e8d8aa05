// The summary lines of an assessment: a few short clauses per card and for the whole run. They are
// built after the box is complete; the driver writes a card's clauses (clausesToJson) as its
// "tldr" without inspecting them, and the run's as the box's "tldr" when there are any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/card_outcome.h"
#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"
#include "judge/summary/clause_writers.h"

namespace xk {

// The run facts the summary lines need.
struct RunHeaderFacts {
  int32_t card_count = 0;  // cards of the run with an index of 0 or more
  bool in_container = false;
  LoadMode load_mode = LoadMode::unknown;
  std::string profile;  // run.profile, empty when not text
  std::string command;  // run.command, empty when not text
};

// One card's clauses; none when facts.card is null.
TldrClauses buildCardTldr(const CardTldrFacts& facts, const RunHeaderFacts& header);
// One judged card as the run's summary sees it. Every pointer is non-owning.
struct FleetCard {
  const JudgedCard* card = nullptr;               // never null
  const TldrClauses* lines = nullptr;             // the card's own clauses (buildCardTldr), or null
  const nlohmann::json* inventory_entry = nullptr;  // the card's element of "gpus", or null
  const nlohmann::json* burnin_entry = nullptr;     // the card's burn-in entry, or null
};

// The run's clauses from the judged cards (in card order) and the box.
TldrClauses buildTldr(const std::vector<FleetCard>& cards, const Box& box, const RunHeaderFacts& header);

}  // namespace xk
