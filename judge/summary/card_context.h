// What a card's summary is built from, and the questions every card body asks of its step list:
// the step entries of the card in run order, the faulty block, fault signs, the power-limit facts,
// the memory topology and the video-memory mismatch totals. Pure reads that never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/finding.h"
#include "judge/run/run_view.h"
#include "judge/summary/summary_lines.h"

namespace xk {

// One step result of the card: its module, stage and per-GPU entry (a pointer into the card's view
// of the run document; null only for the failing block step the engine named).
struct CardStepEntry {
  std::string module;
  std::string stage;
  const nlohmann::json* entry = nullptr;
  const EntryView* read = nullptr;  // the same entry as read
};

// Built once per card by the dispatch; refers to the engine's facts, which outlive it.
struct CardTldrContext {
  CardTldrContext(const CardTldrFacts& facts, const RunHeaderFacts& run);
  CardTldrContext(const CardTldrContext&) = delete;
  CardTldrContext& operator=(const CardTldrContext&) = delete;

  const CardTldrFacts& facts;
  const RunHeaderFacts& run;
  const JudgedCard& card;            // the card as judged
  const nlohmann::json& view;        // the card's view of the run document (null when none)
  const nlohmann::json* burnin;      // the card's burn-in entry, or null
  const nlohmann::json* gpu_record;  // the card's element of "gpus", or null
  std::optional<RunView> own_read;   // the view read here, when the facts bring no reading
  const RunView& read;               // the card's view as read
  EntryView burnin_read;             // the burn-in entry as read (an entry of no fields when none)
  CardView gpu_read;                 // the card's element of "gpus" as read (no fields when none)
  std::string outcome;
  std::string kind;
  std::vector<CardStepEntry> steps;
  CardStepEntry block;  // the failing block step the engine named (module empty when none)
};

// Every object in each module's "per_gpu", in order; a view without modules gives none.
std::vector<CardStepEntry> cardSteps(const RunView& view);

// The first step whose module and stage equal the finding's; null when the finding
// names no module or no step matches.
const CardStepEntry* findStep(const CardTldrContext& ctx, const Finding& finding);
// The first step, other than the memory, graphics and transfer steps, whose entry failed on its
// results; null when none.
const CardStepEntry* blockStep(const CardTldrContext& ctx);
// Some step failed on its results, or "gfx-verify" counted mismatching frames.
bool hasStepFaultSign(const CardTldrContext& ctx);
// The card's first observation of source "rule:", or null.
const Finding* firstRuleObservation(const CardTldrContext& ctx);
// The card's first "soak_shortened" finding of effect "incomplete", or null.
const Finding* shortenedLoadFinding(const CardTldrContext& ctx);
// Neither power-limit metric in the burn-in entry; without one, an idle record with members but
// no "power_limit_w".
bool noPowerLimitReading(const CardTldrContext& ctx);
// The card ran at its factory power limit, or has unified memory and no power-limit reading.
bool preferFactorySettings(const CardTldrContext& ctx);
// The card's memory is coherent with or unified with the host's.
bool hostSharedMemory(const CardTldrContext& ctx);
// The step phrase of the finding's module, or of the last step when it names none.
std::optional<nlohmann::json> stoppedStepPhrase(const CardTldrContext& ctx, const Finding& finding);

struct VramMismatchTotals {
  double warm = 0;
  double cold = 0;
  double unstaged = 0;
  double before_load = 0;  // loaded-stage sweeps that no load step ("burnin", "pulse") preceded
};
// The memory sweeps' mismatches by stage kind. A sweep of a stress or health stage is warm only when
// a load step of the card came before it in the run; the burn-in's own memory counts are warm.
VramMismatchTotals vramMismatchTotals(const CardTldrContext& ctx);

}  // namespace xk
