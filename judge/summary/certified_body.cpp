#include "judge/run/run_readers.h"
#include "judge/summary/action_lines.h"
#include "judge/summary/card_bodies.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"

namespace xk {

void certifiedBody(const CardTldrContext& ctx, TldrClauses& clauses) {
  addTldrClause(clauses, 1, TldrRow::WordNoFaultsFound);
  ArgsBuilder head;
  putArg(head, "profile", profilePhrase(ctx.run.profile));
  addClauseOrAny(clauses, 1, TldrRow::HeadNoFaultsFound, head, TldrRow::HeadNoFaultsFoundAny);
  stepsLine(ctx, clauses, false, true, true);

  const EntryMetrics& metrics = ctx.burnin_read.metrics;
  const auto peak = metricValue(metrics, metric::edge_c_peak);
  const auto slowdown = metricValue(metrics, metric::slowdown_c);
  // Mode 1 tells heatObservation that the peak temperature clause is already written; 2 means it
  // is not.
  int mode = 2;
  if (ctx.burnin && peak && slowdown) {
    addTldrClause(clauses, 2, TldrRow::EvTempPeak, {{"t_peak", numberArg(*peak, "c", 0)}, {"t_slow", numberArg(*slowdown, "c", 0)}});
    mode = 1;
  }

  const size_t before = clauses.size();
  inventoryLines(ctx, clauses, false);
  std::optional<nlohmann::json> heat, link;
  if (clauses.size() == before) {
    heat = heatObservation(ctx, mode);
    if (!heat) link = pcieLinkObservation(ctx);
  }
  addAlso(clauses, heat);
  addAlso(clauses, link);
  if (!hasClauseOnLine(clauses, 2)) stepsLine(ctx, clauses, true, true, true);

  addTldrClause(clauses, 3, TldrRow::ActNoFaultsFound);
  if (heat) addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  if (link && !ctx.run.in_container && !isLaptopCard(ctx)) addTldrClause(clauses, 3, TldrRow::AdvicePcieLink);
  addScopeLine(ctx, clauses);
}

}  // namespace xk
