/*
 * Appends the clauses of a card whose result is a measurement: word and head at number 1, evidence
 * at 2, actions at 3. Side observations are picked before the advice is written, because the
 * advice depends on which of them was found. A separate routine turns "ras:" elements into history
 * lines.
 */
#include "judge/run/run_readers.h"
#include "judge/summary/card_bodies.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"

namespace xk {

void measurementBody(const CardTldrContext& ctx, TldrClauses& clauses) {
  addTldrClause(clauses, 1, TldrRow::WordMeasurement);
  std::optional<nlohmann::json> mode;
  // The flag wins over the command name. With no flag and the command "collect" or "gui", mode
  // stays empty and the head falls back to its Any row.
  const auto skipped = ctx.burnin ? metricValue(ctx.burnin_read.metrics, metric::verify_skipped_flag) : std::nullopt;
  if (skipped && *skipped >= 1)
    mode = phraseArg(TldrRow::ModeMaxPower);
  else if (ctx.run.command != "collect" && ctx.run.command != "gui")
    mode = stepPhrase(ctx.run.command);
  ArgsBuilder head;
  putArg(head, "mode", mode);
  addClauseOrAny(clauses, 1, TldrRow::HeadMeasurement, head, TldrRow::HeadMeasurementAny);
  if (auto measured = stepListArg(measuredStepNames(ctx.steps)))
    addTldrClause(clauses, 2, TldrRow::EvMeasuredSteps, {{"steps", *measured}});

  std::optional<nlohmann::json> heat, link;
  // With a companion finding, heat and link both stay empty, so neither the cooling nor the link
  // advice below can appear.
  if (const Finding* companion = pickUnconfirmedFinding(ctx, nullptr, false)) {
    addObservationLines(ctx, clauses, *companion);
  } else {
    heat = heatObservation(ctx, 2);
    // The link is asked for only without heat, so at most one of the two is set.
    if (!heat) link = pcieLinkObservation(ctx);
    addAlso(clauses, heat);
    addAlso(clauses, link);
  }
  addTldrClause(clauses, 3, TldrRow::ActMeasurement);
  if (heat) addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  if (link && !ctx.run.in_container && !isLaptopCard(ctx)) addTldrClause(clauses, 3, TldrRow::AdvicePcieLink);
}

void inventoryLines(const CardTldrContext& ctx, TldrClauses& clauses, bool include_findings) {
  std::vector<const Finding*> elements;
  for (const Finding& o : ctx.card.observations) elements.push_back(&o);
  if (include_findings)
    for (const Finding& f : ctx.card.findings) elements.push_back(&f);
  // Observations come before findings; the pointers refer into ctx.card, so the card must not
  // change during the loop.
  for (const Finding* element : elements) {
    if (sourcePrefix(*element) != "ras:") continue;
    // "ras_unknown" has no history phrase and therefore reaches the second branch; other codes
    // without a phrase are skipped.
    if (auto phrase = historyPhrase(*element))
      addTldrClause(clauses, 2, TldrRow::EvHistoryNote, {{"what", *phrase}});
    else if (element->code == "ras_unknown")
      addAlso(clauses, phraseArg(TldrRow::ObsRasUnknown));
  }
}

}  // namespace xk
