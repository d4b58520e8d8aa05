#include "judge/summary/summary_lines.h"

#include "judge/summary/card_context.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/fault_body.h"
#include "judge/summary/phrase_values.h"

namespace xk {

namespace {

// The bodies of the other outcomes write their word and a head that claims nothing more.
void wordAndHead(nlohmann::json& clauses, TldrRow word, TldrRow head) {
  addTldrClause(clauses, 1, word);
  addTldrClause(clauses, 1, head);
}

void certifiedHead(const CardTldrContext& ctx, nlohmann::json& clauses) {
  addTldrClause(clauses, 1, TldrRow::WordNoFaultsFound);
  ArgsBuilder head;
  putArg(head, "profile", profilePhrase(ctx.run.profile));
  addClauseOrAny(clauses, 1, TldrRow::HeadNoFaultsFound, head, TldrRow::HeadNoFaultsFoundAny);
}

}  // namespace

nlohmann::json buildCardTldr(const CardTldrFacts& facts, const RunHeaderFacts& header) {
  nlohmann::json clauses = nlohmann::json::array();
  if (!facts.card || !facts.card->is_object()) return clauses;
  const CardTldrContext ctx(facts, header);
  if (ctx.outcome == "fault")
    faultBody(ctx, clauses);
  else if (ctx.kind == "in_progress")
    wordAndHead(clauses, TldrRow::WordInProgress, TldrRow::HeadInProgress);
  else if (ctx.kind == "inventory")
    wordAndHead(clauses, TldrRow::WordInventory, TldrRow::HeadInventory);
  else if (ctx.kind == "measurement")
    wordAndHead(clauses, TldrRow::WordMeasurement, TldrRow::HeadMeasurementAny);
  else if (ctx.outcome == "not_tested")
    wordAndHead(clauses, TldrRow::WordNotTested, TldrRow::HeadNotTestedStepAny);
  else if (ctx.outcome == "certified" && !firstRuleObservation(ctx))
    certifiedHead(ctx, clauses);
  else
    wordAndHead(clauses, TldrRow::WordIncomplete, TldrRow::HeadIncompleteUnconfirmedAny);
  return clauses;
}

nlohmann::json buildTldr(const nlohmann::json& /*cards*/, const nlohmann::json& /*box*/,
                         const std::vector<const nlohmann::json*>& /*inventory_entries*/,
                         const std::vector<const nlohmann::json*>& /*burnin_entries*/,
                         const RunHeaderFacts& /*header*/) {
  return nlohmann::json::array();
}

}  // namespace xk
