#include "judge/summary/summary_lines.h"

#include "judge/summary/card_context.h"
#include "judge/summary/card_bodies.h"
#include "judge/summary/clause_writers.h"

namespace xk {

TldrClauses buildCardTldr(const CardTldrFacts& facts, const RunHeaderFacts& header) {
  TldrClauses clauses;
  if (!facts.card) return clauses;
  const CardTldrContext ctx(facts, header);
  // A fault outranks every kind; the kinds outrank the other outcomes.
  if (ctx.outcome == "fault") {
    faultBody(ctx, clauses);
  } else if (ctx.kind == "in_progress") {
    addTldrClause(clauses, 1, TldrRow::WordInProgress);
    addTldrClause(clauses, 1, TldrRow::HeadInProgress);
  } else if (ctx.kind == "inventory") {
    addTldrClause(clauses, 1, TldrRow::WordInventory);
    addTldrClause(clauses, 1, TldrRow::HeadInventory);
    inventoryLines(ctx, clauses, true);
  } else if (ctx.kind == "measurement") {
    measurementBody(ctx, clauses);
  } else if (ctx.outcome == "not_tested") {
    notTestedBody(ctx, clauses);
  } else if (ctx.outcome == "certified" && !firstRuleObservation(ctx)) {
    certifiedBody(ctx, clauses);
  } else {
    // A certified card with a rule observation is summarised as unconfirmed.
    incompleteBody(ctx, clauses);
  }
  return clauses;
}

}  // namespace xk
