// Clause groups the bodies of cards that passed, passed with reservations or ended incomplete
// share: the steps line, the shortened-load lines, the repair candidates and what to try first,
// and the line of what the check did not cover.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/summary/card_context.h"
#include "judge/summary/clause_catalog.h"

namespace xk {

// The repair phrase of one candidate (its subject or class), or none.
std::optional<TldrRow> candidateForSubject(const CandidateEntry& candidate, bool in_container, bool power_brake_held,
                                           bool shared_memory);
// The card's candidates as repair phrases in their fixed order, at most max_items; absent for none.
std::optional<nlohmann::json> candidateList(const CardTldrContext& ctx, size_t max_items);

// At most one line-2 clause: compute evidence of a block step, the clean steps (three at most),
// the measured steps, or, with allow_none and no fault sign, that nothing was measured or that the
// checks found no errors.
void stepsLine(const CardTldrContext& ctx, TldrClauses& clauses, bool allow_none, bool list_clean,
               bool list_measured);
// The shortened load's observation (with_observation) and the advice not to shorten it again.
void addShortenedLoadLines(const CardTldrContext& ctx, TldrClauses& clauses, const Finding& finding,
                           bool with_observation);
// What to try first when the cause may be the card or the computer, naming up to limit candidates
// (0: none); inside a container, the factory settings outside it come first.
void candidateActions(const CardTldrContext& ctx, TldrClauses& clauses, size_t limit);

// The "tldr.item" phrases of what the check did not cover, in their fixed order.
std::vector<nlohmann::json> notCheckedItems(const CardTldrContext& ctx);
// "tldr.scope.not_checked" with the first three items and "n more" for the rest; nothing when
// there are none.
void addScopeLine(const CardTldrContext& ctx, TldrClauses& clauses);

}  // namespace xk
