#include "judge/assessment.h"

#include <exception>
#include <vector>

#include "hal/inventory/card_authenticity.h"
#include "judge/assessment_reader.h"
#include "judge/card/card_evidence.h"
#include "judge/card/card_outcome.h"
#include "judge/card/route_selection.h"
#include "judge/catalogs/check_proof.h"
#include "judge/run/fault_explanation.h"
#include "judge/run/not_evaluated.h"
#include "judge/run/peer_comparison.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "judge/run/run_state_headlines.h"

namespace xk {

namespace {

using nlohmann::json;

json fixedBox() {
  return {{"kind", "check"},
          {"exit_class", 3},
          {"load_mode", "unknown"},
          {"culprits", json::array()},
          {"host_findings", json::array()}};
}

json siblingsJson(const std::vector<SiblingRow>& rows) {
  json list = json::array();
  for (const SiblingRow& r : rows)
    list.push_back({{"module", r.module},
                    {"metric", r.metric},
                    {"gpu_index", r.gpu_index},
                    {"value", r.value},
                    {"peer_median", r.peer_median},
                    {"pct_from_median", r.pct_from_median},
                    {"peers", r.peers}});
  return list;
}

// The per-card half of the block: one entry per card and the box.
struct JudgedCards {
  json cards = json::array();
  json box;
};

JudgedCards judgeCards(const RunBreakdown& run);

json judge(const json& document) {
  const RunBreakdown run = breakDownRun(document);
  const AssessmentSummary summary = explainRun(run.run);
  json block = assessmentBlockOf(summary);
  // The summary's code is not this block's: the run's own marker flags decide it.
  block.erase("not_certifiable_code");
  if (const std::string code = notCertifiableCode(run.run); !code.empty()) block["not_certifiable_code"] = code;
  if (const std::set<std::string> signals = collectSignals(run.run); !signals.empty())
    block["signals"] = std::vector<std::string>(signals.begin(), signals.end());
  if (json caveats = collectNotEvaluated(run.run); !isEmptyJsonValue(caveats)) block["not_evaluated"] = std::move(caveats);
  if (const std::vector<SiblingRow> rows = compareSiblings(run.run); !rows.empty()) block["siblings"] = siblingsJson(rows);
  block["authenticity"] = assessAuthenticity(document, readCardMeasurements(document));
  JudgedCards judged;
  if (document.is_object()) {
    judged = judgeCards(run);
  } else {
    judged.box = fixedBox();
  }
  block["cards"] = std::move(judged.cards);
  block["box"] = std::move(judged.box);
  return block;
}

// The block of a document that is not a run, with what authenticity can still say.
json fallbackBlock(const json& document) {
  static const json kNotARun;
  json block = assessmentBlockOf(explainRun(kNotARun));
  try {
    block["authenticity"] = assessAuthenticity(document, readCardMeasurements(document));
  } catch (const std::exception&) {
    block["authenticity"] = assessAuthenticity(kNotARun, {});
  }
  block["cards"] = json::array();
  block["box"] = fixedBox();
  return block;
}

JudgedCards judgeCards(const RunBreakdown& run) {
  JudgedCards out;
  const ProofTables tables = defaultProofTables();
  bool any_ras = false, any_interrupted = false;
  std::vector<CardTldrFacts> tldr_facts;
  std::vector<JudgedCard> judged_cards;
  static const std::vector<VoidRecord> kNoVoids;
  for (size_t i = 0; i < run.cards.size() && i < run.views.size(); ++i) {
    const int32_t gpu = run.cards[i];
    const RunView& view = run.card_runs[i];
    const CardEvidence evidence = gatherCardEvidence(view, gpu, run.facts, tables);
    const auto voids = run.voids.voids_by_gpu.find(gpu);
    CardJudgement judged =
        selectRoute(view, gpu, run.facts, voids != run.voids.voids_by_gpu.end() ? voids->second : kNoVoids, evidence);
    out.cards.push_back(std::move(judged.card));
    tldr_facts.push_back(judged.tldr);
    judged_cards.push_back(std::move(judged.judged));
    any_ras = any_ras || judged.ras_flag;
    any_interrupted = any_interrupted || judged.interrupted;
  }
  const Box box = buildBox(run.run, judged_cards, run.facts, any_ras, any_interrupted);
  out.box = boxToJson(box);
  const RunHeaderFacts header = readRunHeader(run.facts, run.run);
  std::vector<TldrClauses> card_lines(tldr_facts.size());
  std::vector<FleetCard> fleet_cards;
  for (size_t i = 0; i < tldr_facts.size(); ++i) {
    tldr_facts[i].card = &judged_cards[i];
    card_lines[i] = buildCardTldr(tldr_facts[i], header);
    fleet_cards.push_back({&judged_cards[i], &card_lines[i], tldr_facts[i].inventory_entry, tldr_facts[i].burnin_entry});
  }
  TldrClauses fleet = buildTldr(fleet_cards, box, header);
  // The fleet's lines are built from the cards' own; only then are the cards' written.
  for (size_t i = 0; i < card_lines.size(); ++i) out.cards[i]["tldr"] = clausesToJson(std::move(card_lines[i]));
  if (!fleet.empty()) out.box["tldr"] = clausesToJson(std::move(fleet));
  return out;
}

}  // namespace

json assessRun(const json& document) {
  if (!document.is_object()) return {{"cards", json::array()}, {"box", fixedBox()}};
  JudgedCards judged = judgeCards(breakDownRun(document));
  return {{"cards", std::move(judged.cards)}, {"box", std::move(judged.box)}};
}

RunHeaderFacts readRunHeader(const RunFacts& facts, const RunView& run) {
  RunHeaderFacts header;
  for (int32_t card : facts.cards)
    if (card >= 0) ++header.card_count;
  header.in_container = facts.in_container;
  header.load_mode = facts.load_mode;
  header.profile = run.run.profile;
  header.command = run.run.command;
  return header;
}

json buildAssessment(const json& document) {
  try {
    if (holdsJudgementOutput(document)) return judge(withoutJudgementOutput(document));
    return judge(document);
  } catch (const std::exception&) {
    return fallbackBlock(document);
  }
}

}  // namespace xk
