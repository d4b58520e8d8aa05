// The bodies of a card's summary, one per kind of result. Each appends to the card's clause list
// (the outcome word first, then its head, evidence, actions and scope) and never fails.
#pragma once

#include <nlohmann/json.hpp>

#include "judge/summary/card_context.h"

namespace xk {

// Outcome "fault": the head, evidence, action and confidence of the one fault finding described.
void faultBody(const CardTldrContext& ctx, TldrClauses& clauses);
// Outcome "certified" without a rule observation: no faults found, the clean steps, the peak
// temperature, one side observation, no repair needed, and what was not checked.
void certifiedBody(const CardTldrContext& ctx, TldrClauses& clauses);
// A card that could not be confirmed as working: the reason, its observations, what to do before
// a repeat, and what was not checked.
void incompleteBody(const CardTldrContext& ctx, TldrClauses& clauses);
// Kind "measurement": what was measured, what was noticed, and that health was not checked.
void measurementBody(const CardTldrContext& ctx, TldrClauses& clauses);
// The card's reliability records as history notes (its findings too for an inventory card).
void inventoryLines(const CardTldrContext& ctx, TldrClauses& clauses, bool include_findings);
// Outcome "not_tested": the cause, the step, the next step, and when repeating cannot help, what
// was not checked.
void notTestedBody(const CardTldrContext& ctx, TldrClauses& clauses);

}  // namespace xk
