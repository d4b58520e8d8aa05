// The actions of the routes that explain a card by what happened to its run (a driver reset, a
// worker that died or was stopped, a step that could not measure), by the state of its links, or by
// what kept the run from certifying it. They follow the conventions of judge/route_actions.h, whose
// table lists them.
#pragma once

#include "judge/card/card_evidence.h"
#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"

namespace xk {

// "driver_reset" / not_tested.
void driverResetRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// "pcie_aer_history" / incomplete / tool, then the class's candidates.
void pcieRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// "fabric_retrained" / anomaly / unconfirmed with "n", the largest link-retraining rise of the card
// when above 0; then the class's candidates.
void fabricRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// The collective step ran: "fabric_history_unmeasured" / incomplete / tool; the observation
// "fabric_history"; the class's candidates.
void fabricHistoryRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// It did not: "fabric_not_loaded" / incomplete / scope; the same observation and candidates.
void fabricHistoryFallback(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// "xid_under_load" / anomaly / unconfirmed with "n", the card's peak critical Xid count (0 when none).
void xidUnderLoadRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// One finding per worker disposition (source "worker:" + disposition), or "crash" with the route's
// source when no worker ended badly; then the class's candidates.
void crashRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// "nothing_measured" / not_tested.
void inventoryOnlyFallback(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// "unchecked" / incomplete / scope.
void capabilityOnlyFallback(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// One finding per raised marker row, from its first raising entry (source "marker:" + flag).
void notCertifiableRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);
// One finding per step that could not measure, tied to its entry when one matches.
void couldNotRunRoute(const CardEvidence& evidence, const RunFacts& facts, CardFindings& card);

}  // namespace xk
