// The small operations the card bodies share: the family of a finding, which steps ran cleanly,
// which unconfirmed finding to describe, phrases of codes and counts, and a few recurring
// evidence clauses. None of them changes the assessment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vendor.h"
#include "judge/summary/card_context.h"
#include "judge/summary/clause_writers.h"

namespace xk {

// A "ras:" finding's evidence column in the finding-code catalog ("" when its code has no row);
// any other finding's code.
std::string findingKind(const Finding& finding);
// The vendor the GPU record names (unknown without one).
Vendor cardVendor(const CardTldrContext& ctx);
// No step of another module failed on its results.
bool onlyFailingStep(const CardTldrContext& ctx, const CardStepEntry& step);
// The metrics raise "gemm_exact_undecided_flag" or "soak_exact_incomplete_flag".
bool exactCheckUndecided(const EntryMetrics& metrics);
// The step measured, showed no wrong answer, left no exact check undecided, and passed (a warning
// is clean only for the card's burn-in entry).
bool stepRanClean(const CardStepEntry& step, const nlohmann::json* burnin_entry);
// The distinct modules that ran cleanly before the stop module (all of them when it is empty).
int countCleanStepsBefore(const RunView& view, const nlohmann::json* burnin_entry, const std::string& stop_module);
// The distinct names of the clean steps whose stage ran for their entry, in order.
std::vector<std::string> cleanStepNames(const std::vector<CardStepEntry>& steps, const nlohmann::json* burnin_entry);
// Appends a non-empty text not already in the list.
void appendUnique(std::vector<std::string>& list, const std::string& text);
// The card's observation of source "rule:power.window_miss_at_clock_ceiling", or null.
const Finding* clockCeilingObservation(const CardTldrContext& ctx);
// An unconfirmed finding other than the excluded one that has an observation phrase: a rule
// finding first; then a power collapse listed first (unless the excluded one is one), the first
// with a power-window phrase, or the first of all (not with no_plain_first).
const Finding* pickUnconfirmedFinding(const CardTldrContext& ctx, const Finding* excluded, bool no_plain_first);

// The row with {"code"} from the object's "code", else the fallback row without arguments.
nlohmann::json codePhrase(const nlohmann::json& object, TldrRow row, TldrRow fallback);
// The row with {"n"} from the object's "n", else the fallback row without arguments.
nlohmann::json countPhrase(const nlohmann::json& object, TldrRow row, TldrRow fallback);
// {"clk_max", "p_pct"} of "tldr.ev.power_at_clock_max" for a missed power window at the clock
// ceiling; absent otherwise.
std::optional<nlohmann::json> clockCeilingArgs(const CardTldrContext& ctx, const Finding& finding);
// The cell phrases of the unread cells whose status has the code (statusCode).
nlohmann::json unreadCellPhrases(const RasReadStatus& ras, int status);
// thermalObservation in the mode, else fanObservation.
std::optional<nlohmann::json> heatObservation(const CardTldrContext& ctx, int mode);

// "tldr.ev.before_stop" {n_ok} when steps ran cleanly before the finding's module.
void addBeforeStopLine(const CardTldrContext& ctx, TldrClauses& clauses, const Finding* finding);
// "tldr.ev.also" {obs} when the phrase is present.
void addAlso(TldrClauses& clauses, const std::optional<nlohmann::json>& observation);
// "tldr.ev.also" with the finding's observation, and "tldr.ev.timeout_causes" after a watchdog.
void addObservationLines(const CardTldrContext& ctx, TldrClauses& clauses, const Finding& finding);

}  // namespace xk
