// The summary lines of an assessment: a few short clauses per card and for the whole run. They are
// built after the box is complete; the driver stores a card's clauses as its "tldr" without
// inspecting them, and the run's as the box's "tldr" when not empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"

namespace xk {

// The run facts the summary lines need.
struct RunHeaderFacts {
  int32_t card_count = 0;  // cards of the run with an index of 0 or more
  bool in_container = false;
  LoadMode load_mode = LoadMode::unknown;
  std::string profile;  // run.profile, empty when not text
  std::string command;  // run.command, empty when not text
};

// One card's clauses; an empty array when facts.card is null.
nlohmann::json buildCardTldr(const CardTldrFacts& facts, const RunHeaderFacts& header);
// The run's clauses from the judged cards, the box, and the cards' inventory and burn-in entries
// (card order, null allowed).
nlohmann::json buildTldr(const nlohmann::json& cards, const nlohmann::json& box,
                         const std::vector<const nlohmann::json*>& inventory_entries,
                         const std::vector<const nlohmann::json*>& burnin_entries, const RunHeaderFacts& header);

}  // namespace xk
